// The instruction sets a machine's inner loop is built for, in order of width, and the widest one
// this processor and its operating system run. Each machine asks once, when it is initialised,
// and keeps its answer: nothing is read from the environment.
#ifndef PELMOT_FRAME_INSTRUCTION_SETS_H
#define PELMOT_FRAME_INSTRUCTION_SETS_H

#include <stdint.h>

// The baseline is the build's own flags (SSE2 on x86); the others exist on x86 only.
enum InstructionSet : int32_t { kInstructionSetBaseline, kInstructionSetAvx2, kInstructionSetAvx512 };

// AVX2 (with FMA, which the wider builds may assume, though they never fuse) where the system
// saves the YMM registers; AVX-512 F, DQ, BW and VL where it also saves the mask registers and
// all of ZMM. Elsewhere, and on every processor that is not x86, the baseline.
int32_t widestInstructionSet();

#endif
