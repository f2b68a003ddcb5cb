// Running a chain of machines over a source as the host drives them: a Tick on every machine at
// every tick boundary, then the tick's frames in blocks that never cross the next boundary, and
// after the input a tail of blocks without input until no machine has output left.
#ifndef PELMOT_RENDER_RENDER_H
#define PELMOT_RENDER_RENDER_H

#include <functional>

#include "automation.h"
#include "source.h"

namespace pelmot::render {

struct RenderSettings {
    int32_t samplesPerTick;
    int32_t blockFrames;
    int64_t tailLimit;  // most frames of tail; 0 ends the render with the input
};

struct RenderResult {
    int64_t inputFrames = 0;
    int64_t tailFrames = 0;
    int64_t ticks = 0;
    float peak = 0.0f;  // largest magnitude written, at 16-bit scale
};

// What the render hands each finished block to: the output file, the plot, the progress line.
using BlockSink = std::function<void(const float* stereo, int32_t count)>;

class Render {
public:
    Render(Chain& chain, Automation& automation, Source& source, RenderSettings settings, BlockSink sink);

    // Renders to the end, calling `progress` after every tick.
    RenderResult run(const std::function<void(const RenderResult&)>& progress);

private:
    bool runTick();
    bool runBlock(float* stereo, int32_t count, bool withInput);

    Chain& chain_;
    Automation& automation_;
    Source& source_;
    RenderSettings settings_;
    BlockSink sink_;
    std::vector<float> buffer_;
    bool inputOver_ = false;
    RenderResult result_;
};

}  // namespace pelmot::render

#endif
