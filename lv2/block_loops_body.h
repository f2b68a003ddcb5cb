// The block loops, included by the source of each path (block_loops*.cpp), each compiled for its
// own instruction set. Internal linkage, so that no copy built for a wider set can stand in for
// the baseline's in another object file. No branch in a loop: the silence test gathers the
// exponent bits, so that each loop vectorises. The interleaved frames and the kept input are the
// plug-in's own buffers, which no host buffer overlaps (__restrict): the loops need no test of
// the pointers before they start.
#ifndef PELMOT_LV2_BLOCK_LOOPS_BODY_H
#define PELMOT_LV2_BLOCK_LOOPS_BODY_H

#include "block_loops.h"
#include "samples.h"

namespace pelmot::lv2::block_loops {
namespace {

template <bool kKeepInput>
bool takeFrames(const float* left, const float* right, int32_t count, float* __restrict frames,
                float* __restrict input) {
    uint32_t heard = 0;
    for (int32_t i = 0; i < count; ++i) {
        heard |= heardBits(left[i]) | heardBits(right[i]);
        const float l = flushed(left[i]), r = flushed(right[i]);
        if constexpr (kKeepInput) {
            input[2 * i] = l;
            input[2 * i + 1] = r;
        }
        frames[2 * i] = l * kFullScale;
        frames[2 * i + 1] = r * kFullScale;
    }
    return heard != 0;
}

bool take(const float* left, const float* right, int32_t count, float* frames) {
    return takeFrames<false>(left, right, count, frames, nullptr);
}

bool takeKeepingInput(const float* left, const float* right, int32_t count, float* frames, float* input) {
    return takeFrames<true>(left, right, count, frames, input);
}

void give(const float* __restrict frames, int32_t count, float* left, float* right) {
    for (int32_t i = 0; i < count; ++i) {
        left[i] = fromMachineScale(frames[2 * i]);
        right[i] = fromMachineScale(frames[2 * i + 1]);
    }
}

void scale(float* __restrict samples, int32_t n) {
    for (int32_t i = 0; i < n; ++i) samples[i] = fromMachineScale(samples[i]);
}

constexpr Loops kLoops = {take, takeKeepingInput, give, scale};

}  // namespace
}  // namespace pelmot::lv2::block_loops

#endif
