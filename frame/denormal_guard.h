// Flush-to-zero for the span of one scope, for the audio path: a decaying tail would otherwise
// spend its last thousands of frames on subnormal floats, which x86 cores handle far more slowly
// than normal ones. It changes nothing but values below the smallest normal float (about 1.2e-38,
// some 670 dB below full scale). The caller's control and status words come back as they were on
// every way out of the scope: the host's state is the host's. What each processor gets:
// - x86 (SSE): MXCSR's flush-to-zero and denormals-are-zero. A result is tiny when it lies below
//   the smallest normal float after rounding.
// - AArch64: FPCR's FZ, which reads subnormal operands as zero and flushes subnormal results, for
//   floats and doubles alike, as the two x86 modes do; but a result is tiny when it lies below the
//   smallest normal float before rounding. A result that rounds up to FLT_MIN is FLT_MIN on x86
//   and 0 here, so the stores of the audio path go through guardedFloat, which gives x86's float.
// - Anything else (the page's WebAssembly): nothing; subnormals are computed in full.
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
    // FPCR bit 24 does both on AArch64.
    static const uint64_t kFpcrFlushToZero = uint64_t(1) << 24;
    // The smallest magnitude that rounds to FLT_MIN (2^-126): half a step of a float below it.
    static constexpr double kRoundsToSmallestNormal = 0x1p-126 - 0x1p-151;
    static constexpr double kSmallestNormal = 0x1p-126;

#if PELMOT_HAS_MXCSR
    DenormalGuard() : saved_(__builtin_ia32_stmxcsr()) {
        __builtin_ia32_ldmxcsr(saved_ | kFlushToZero | kDenormalsAreZero);
    }
    ~DenormalGuard() { __builtin_ia32_ldmxcsr(saved_); }
#elif defined(__aarch64__)
    // The flags that the scope's arithmetic raises in FPSR go with it, as they do with MXCSR.
    DenormalGuard() : savedControl_(fpcr()), savedStatus_(fpsr()) { setFpcr(savedControl_ | kFpcrFlushToZero); }
    ~DenormalGuard() {
        setFpcr(savedControl_);
        setFpsr(savedStatus_);
    }
    static uint64_t fpcr() {
        uint64_t value;
        __asm__ __volatile__("mrs %0, fpcr" : "=r"(value)::"memory");
        return value;
    }
    static uint64_t fpsr() {
        uint64_t value;
        __asm__ __volatile__("mrs %0, fpsr" : "=r"(value)::"memory");
        return value;
    }
    static void setFpcr(uint64_t value) { __asm__ __volatile__("msr fpcr, %0" ::"r"(value) : "memory"); }
    static void setFpsr(uint64_t value) { __asm__ __volatile__("msr fpsr, %0" ::"r"(value) : "memory"); }
#else
    DenormalGuard() {}
    ~DenormalGuard() {}
#endif
    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;

private:
#if PELMOT_HAS_MXCSR
    uint32_t saved_;
#elif defined(__aarch64__)
    uint64_t savedControl_;
    uint64_t savedStatus_;
#endif
};

// x rounded to a float as a store under the guard rounds it on x86, on every processor.
inline float guardedFloat(double x) {
#if defined(__aarch64__)
    const double magnitude = __builtin_fabs(x);
    if (magnitude >= DenormalGuard::kRoundsToSmallestNormal && magnitude < DenormalGuard::kSmallestNormal)
        x = x < 0.0 ? -DenormalGuard::kSmallestNormal : DenormalGuard::kSmallestNormal;
#endif
    return static_cast<float>(x);
}

#endif
