// The built-in input: a few seconds of plucked notes, generated, so that a render needs no file.
#ifndef PELMOT_RENDER_DEMO_H
#define PELMOT_RENDER_DEMO_H

#include <cstddef>
#include <vector>

#include "source.h"

namespace pelmot::render {

class DemoSource : public Source {
public:
    DemoSource();
    int samplesPerSecond() const override { return kRate; }
    int64_t frames() const override { return static_cast<int64_t>(samples_.size() / 2); }
    SampleFormat naturalFormat() const override { return SampleFormat::Pcm16; }
    int64_t read(float* stereo, int64_t count) override;

    static const int kRate = 44100;

private:
    std::vector<float> samples_;
    size_t position_ = 0;
};

}  // namespace pelmot::render

#endif
