// The widest build of a machine's inner loop that this processor runs, from the instruction sets
// that the compiler's own runtime reports (which also asks the system what it saves): the answer
// the machines' own cpuid and xgetbv reading must give.
#ifndef PELMOT_TESTS_INSTRUCTION_SETS_H
#define PELMOT_TESTS_INSTRUCTION_SETS_H

#include <stdint.h>

#include "frame/instruction_sets.h"

namespace pelmot::testing {

inline int32_t widestSupported() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw"))
        return kInstructionSetAvx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return kInstructionSetAvx2;
#endif
    return kInstructionSetBaseline;
}

}  // namespace pelmot::testing

#endif
