// The baseline build of the sample loop, the choice of a path, and the call of the chosen one.
#include "drive_path.h"

#include "../frame/instruction_sets.h"
#include "drive_path_loop.h"

namespace drive_path {

void runBaseline(float* samples, size_t n, const BlockValues& values) { driveSamples(samples, n, values); }

static_assert(int32_t(kPathAvx2) == kInstructionSetAvx2 && int32_t(kPathAvx512) == kInstructionSetAvx512,
              "the paths in the order of the frame's instruction sets");

int32_t widestPath() { return widestInstructionSet(); }

#if (defined(__x86_64__) || defined(__i386__)) && !defined(__EMSCRIPTEN__)

void run(int32_t path, float* samples, size_t n, const BlockValues& values) {
    switch (path) {
        case kPathAvx512:
            runAvx512(samples, n, values);
            break;
        case kPathAvx2:
            runAvx2(samples, n, values);
            break;
        default:
            runBaseline(samples, n, values);
            break;
    }
}

#else

void run(int32_t, float* samples, size_t n, const BlockValues& values) { runBaseline(samples, n, values); }

#endif

}  // namespace drive_path
