// The baseline build of the block loops, the choice of a path, and the threshold they share.
#include "block_loops.h"

#include <cfloat>
#include <cmath>

#include "block_loops_body.h"
#include "frame/instruction_sets.h"

namespace pelmot::lv2 {

namespace {

uint32_t smallestScaledBits() {
    float x = FLT_MIN * kFullScale;
    while (x / kFullScale >= FLT_MIN) x = std::nextafter(x, 0.0f);
    while (x / kFullScale < FLT_MIN) x = std::nextafter(x, 1.0f);
    return bitsOf(x);
}

}  // namespace

const uint32_t kSmallestScaledBits = smallestScaledBits();

namespace block_loops {

static_assert(int32_t(kPathAvx2) == kInstructionSetAvx2 && int32_t(kPathAvx512) == kInstructionSetAvx512,
              "the paths in the order of the frame's instruction sets");

int32_t widestPath() { return widestInstructionSet(); }

#if (defined(__x86_64__) || defined(__i386__)) && !defined(__EMSCRIPTEN__)

const Loops& loopsFor(int32_t path) {
    switch (path) {
        case kPathAvx512:
            return loopsAvx512();
        case kPathAvx2:
            return loopsAvx2();
        default:
            return kLoops;
    }
}

#else

const Loops& loopsFor(int32_t) { return kLoops; }

#endif

}  // namespace block_loops
}  // namespace pelmot::lv2
