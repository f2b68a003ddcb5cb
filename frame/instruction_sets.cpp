// cpuid and xgetbv by inline assembly: the 32-bit Windows runtime has no compiler library to ask.
#include "instruction_sets.h"

#if (defined(__x86_64__) || defined(__i386__)) && !defined(__EMSCRIPTEN__)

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

int32_t widestInstructionSet() {
    const uint32_t lastLeaf = cpuid(0, 0).eax;
    if (lastLeaf < 7) return kInstructionSetBaseline;
    const Registers features = cpuid(1, 0);
    // Leaf 1 ECX: FMA 12, OSXSAVE 27, AVX 28.
    if (!has(features.ecx, 27) || !has(features.ecx, 28) || !has(features.ecx, 12)) return kInstructionSetBaseline;
    const uint64_t state = savedState();
    // XCR0: SSE state (bit 1) and the upper halves of the YMM registers (bit 2).
    if ((state & 0x6u) != 0x6u) return kInstructionSetBaseline;
    const Registers extended = cpuid(7, 0);
    // Leaf 7 EBX: AVX2 5; AVX-512 F 16, DQ 17, BW 30, VL 31.
    if (!has(extended.ebx, 5)) return kInstructionSetBaseline;
    const bool avx512 =
        has(extended.ebx, 16) && has(extended.ebx, 17) && has(extended.ebx, 30) && has(extended.ebx, 31);
    // XCR0 bits 5 to 7: the mask registers, the upper halves of ZMM0-15 and ZMM16-31.
    if (avx512 && (state & 0xE0u) == 0xE0u) return kInstructionSetAvx512;
    return kInstructionSetAvx2;
}

#else

int32_t widestInstructionSet() { return kInstructionSetBaseline; }

#endif
