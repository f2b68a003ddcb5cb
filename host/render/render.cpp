#include "render.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pelmot::render {

Render::Render(Chain& chain, Automation& automation, Source& source, RenderSettings settings, BlockSink sink)
    : chain_(chain),
      automation_(automation),
      source_(source),
      settings_(settings),
      sink_(std::move(sink)),
      buffer_(2 * static_cast<size_t>(std::min(settings.blockFrames, settings.samplesPerTick))) {}

RenderResult Render::run(const std::function<void(const RenderResult&)>& progress) {
    while (runTick()) {
        if (progress) progress(result_);
    }
    return result_;
}

// One tick: the tick's changes, a Tick on every machine (each parameter that did not change
// carries its no-value), then the tick's frames in blocks. A block ends early where the input
// ends, so that every later block is one without input. False once the render is over.
bool Render::runTick() {
    automation_.apply(result_.ticks, chain_);
    for (auto& machine : chain_) machine->tick();
    ++result_.ticks;
    for (int64_t left = settings_.samplesPerTick; left > 0;) {
        int32_t count = static_cast<int32_t>(std::min<int64_t>(left, settings_.blockFrames));
        const bool withInput = !inputOver_;
        if (withInput) {
            const int64_t got = source_.read(buffer_.data(), count);
            if (got < count) inputOver_ = true;
            if (got == 0) continue;
            count = static_cast<int32_t>(got);
        } else {
            count = static_cast<int32_t>(std::min<int64_t>(count, settings_.tailLimit - result_.tailFrames));
            if (count == 0) return false;
            std::fill(buffer_.begin(), buffer_.begin() + 2 * count, 0.0f);
        }
        const bool output = runBlock(buffer_.data(), count, withInput);
        if (!withInput && !output) return false;
        for (int32_t i = 0; i < 2 * count; ++i) result_.peak = std::max(result_.peak, std::fabs(buffer_[i]));
        sink_(buffer_.data(), count);
        (withInput ? result_.inputFrames : result_.tailFrames) += count;
        left -= count;
    }
    return !inputOver_ || result_.tailFrames < settings_.tailLimit;
}

// One block through the chain. Each machine is told whether the buffer holds input (bit 0) and
// that its output is wanted (bit 1); one that answers false has produced silence, and the next
// machine gets a block without input. True when any machine had output.
bool Render::runBlock(float* stereo, int32_t count, bool withInput) {
    bool holdsSignal = withInput;
    bool anyOutput = false;
    for (auto& machine : chain_) {
        const int32_t mode = (holdsSignal ? kModeInput : 0) | kModeOutput;
        holdsSignal = machine->work(stereo, count, mode);
        anyOutput = anyOutput || holdsSignal;
        if (!holdsSignal) std::fill(stereo, stereo + 2 * count, 0.0f);
    }
    return anyOutput;
}

}  // namespace pelmot::render
