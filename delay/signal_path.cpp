// The baseline build of the block loop, the choice of a path, and the call of the chosen one.
#include "signal_path.h"

#include "signal_path_loop.h"

namespace delay_path {

void runBaseline(PathState& state, float* samples, int32_t count, bool hasInput) {
    runBlock(state, samples, count, hasInput);
}

#if defined(__x86_64__) || defined(__i386__)

namespace {

struct Registers {
    uint32_t eax, ebx, ecx, edx;
};

Registers cpuid(uint32_t leaf, uint32_t subleaf) {
    Registers r;
    __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

// The register state that the operating system saves and restores: XCR0, which xgetbv reads
// only where cpuid reports OSXSAVE.
uint64_t savedState() {
    uint32_t low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (uint64_t(high) << 32) | low;
}

bool has(uint32_t word, int bit) { return ((word >> bit) & 1u) != 0; }

}  // namespace

int32_t widestPath() {
    const uint32_t lastLeaf = cpuid(0, 0).eax;
    if (lastLeaf < 7) return kPathBaseline;
    const Registers features = cpuid(1, 0);
    // Leaf 1 ECX: FMA 12 (the wider builds may assume it, though they never fuse), OSXSAVE 27,
    // AVX 28.
    if (!has(features.ecx, 27) || !has(features.ecx, 28) || !has(features.ecx, 12)) return kPathBaseline;
    const uint64_t state = savedState();
    // XCR0: SSE state (bit 1) and the upper halves of the YMM registers (bit 2).
    if ((state & 0x6u) != 0x6u) return kPathBaseline;
    const Registers extended = cpuid(7, 0);
    // Leaf 7 EBX: AVX2 5; AVX-512 F 16, DQ 17, BW 30, VL 31.
    if (!has(extended.ebx, 5)) return kPathBaseline;
    const bool avx512 =
        has(extended.ebx, 16) && has(extended.ebx, 17) && has(extended.ebx, 30) && has(extended.ebx, 31);
    // XCR0 bits 5 to 7: the mask registers, the upper halves of ZMM0-15 and ZMM16-31.
    if (avx512 && (state & 0xE0u) == 0xE0u) return kPathAvx512;
    return kPathAvx2;
}

void run(int32_t path, PathState& state, float* samples, int32_t count, bool hasInput) {
    switch (path) {
        case kPathAvx512:
            runAvx512(state, samples, count, hasInput);
            break;
        case kPathAvx2:
            runAvx2(state, samples, count, hasInput);
            break;
        default:
            runBaseline(state, samples, count, hasInput);
            break;
    }
}

#else

int32_t widestPath() { return kPathBaseline; }

void run(int32_t, PathState& state, float* samples, int32_t count, bool hasInput) {
    runBaseline(state, samples, count, hasInput);
}

#endif

}  // namespace delay_path
