// The delay's signal path over one block, built once for every instruction set it runs on: the
// baseline (SSE2 on x86), and on x86 also AVX2 and AVX-512. Each build runs the very same source
// (signal_path_loop.h), so every one of them computes the same bits. The AVX builds take two
// frames at a time up to their wet signals in 256-bit registers; beyond that the wider sets give
// the compiler three-operand forms and, with AVX-512 in 64-bit code, 32 vector registers.
#ifndef PELMOT_DELAY_SIGNAL_PATH_H
#define PELMOT_DELAY_SIGNAL_PATH_H

#include <stdint.h>

#include "lanes.h"
#include "svf.h"

class DelayMachine;

namespace delay_path {

// Every delay line holds 2^20 samples and is indexed modulo 2^20.
constexpr int32_t kLineMask = (1 << 20) - 1;

// A block's working copy of the machine's signal path fields, both channels in lanes; every lane
// of a stored field holds a float's value.
struct PathState {
    float* lineL;
    float* lineR;
    int32_t delayL;
    int32_t delayR;
    int32_t pos;
    FloatLanes feedback;  // in lanes 0 and 1, as are all the float lanes here
    Pair fbSample;
    CoefLanes
        coef;  // lpfCoef of the next low-pass step in lanes 0 and 1, hpfCoef of the next high-pass step in 2 and 3
    Pair pre;
    Pair dry;
    Pair wet;
    SvfPair lowPass;
    SvfPair highPass;
};

// The builds of the block loop, in order of width. A machine takes one of them when it is
// initialised and keeps it.
enum Path : int32_t { kPathBaseline, kPathAvx2, kPathAvx512, kPathCount };

// Their names, as the one-path libraries of the tests and benchmarks carry them.
constexpr const char* kPathNames[kPathCount] = {"baseline", "avx2", "avx512"};

// The widest path that this processor and its operating system run: the instruction sets as
// cpuid reports them, and the register state that XCR0 says the system saves on a switch.
int32_t widestPath();

// The frames of one block through the build of a path, from the machine's fields and back into
// them. count is at least 1. A path that this build of the library lacks (AVX on a processor that
// is not x86) runs the baseline.
void run(int32_t path, DelayMachine& machine, float* samples, int32_t count, bool hasInput);

void runBaseline(DelayMachine& machine, float* samples, int32_t count, bool hasInput);
void runAvx2(DelayMachine& machine, float* samples, int32_t count, bool hasInput);
void runAvx512(DelayMachine& machine, float* samples, int32_t count, bool hasInput);

}  // namespace delay_path

#endif
