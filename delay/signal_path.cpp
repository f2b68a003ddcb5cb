// The baseline build of the block loop, the choice of a path, and the call of the chosen one.
#include "signal_path.h"

#include "../frame/instruction_sets.h"
#include "signal_path_loop.h"

namespace delay_path {

void runBaseline(DelayMachine& machine, float* samples, int32_t count, bool hasInput) {
    // The first frame is run before count is looked at, so a count of 0 would still write two
    // floats to samples.
    runBlock(machine, samples, count, hasInput);
}

// Lets widestPath return the instruction set's number unconverted, for run to switch on as a Path.
static_assert(int32_t(kPathAvx2) == kInstructionSetAvx2 && int32_t(kPathAvx512) == kInstructionSetAvx512,
              "the paths in the order of the frame's instruction sets");

int32_t widestPath() { return widestInstructionSet(); }

#if defined(__x86_64__) || defined(__i386__)

// The processor is not checked here: a path above widestPath() would reach instructions it cannot
// execute.
void run(int32_t path, DelayMachine& machine, float* samples, int32_t count, bool hasInput) {
    switch (path) {
        case kPathAvx512:
            runAvx512(machine, samples, count, hasInput);
            break;
        case kPathAvx2:
            runAvx2(machine, samples, count, hasInput);
            break;
        // Takes kPathBaseline and every number that names neither AVX path.
        default:
            runBaseline(machine, samples, count, hasInput);
            break;
    }
}

#else

void run(int32_t, DelayMachine& machine, float* samples, int32_t count, bool hasInput) {
    runBaseline(machine, samples, count, hasInput);
}

#endif

}  // namespace delay_path
