// Flush-to-zero and denormals-are-zero for the span of one scope, for the audio path: a decaying
// tail would otherwise spend its last thousands of frames on subnormal floats, which x86 cores
// handle far more slowly than normal ones. Both modes change nothing but values below the
// smallest normal float (about 1.2e-38, some 670 dB below full scale). The caller's control and
// status word comes back as it was on every way out of the scope: the host's state is the host's.
#ifndef PELMOT_FRAME_DENORMAL_GUARD_H
#define PELMOT_FRAME_DENORMAL_GUARD_H

#include <stdint.h>

#if defined(__SSE__) || defined(__x86_64__) || defined(_M_IX86)
#define PELMOT_HAS_MXCSR 1
#else
#define PELMOT_HAS_MXCSR 0
#endif

class DenormalGuard {
public:
    // MXCSR bit 15 flushes subnormal results to zero, bit 6 reads subnormal operands as zero.
    static const uint32_t kFlushToZero = 0x8000u;
    static const uint32_t kDenormalsAreZero = 0x0040u;

#if PELMOT_HAS_MXCSR
    DenormalGuard() : saved_(__builtin_ia32_stmxcsr()) {
        __builtin_ia32_ldmxcsr(saved_ | kFlushToZero | kDenormalsAreZero);
    }
    ~DenormalGuard() { __builtin_ia32_ldmxcsr(saved_); }
#else
    DenormalGuard() {}
    ~DenormalGuard() {}
#endif
    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;

private:
#if PELMOT_HAS_MXCSR
    uint32_t saved_;
#endif
};

#endif
