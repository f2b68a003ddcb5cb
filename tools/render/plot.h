// An SVG picture of the input and output waveforms: one lane per channel, the smallest and
// largest sample of each pixel column filled between, and a time axis in seconds.
#ifndef PELMOT_RENDER_PLOT_H
#define PELMOT_RENDER_PLOT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output_paths.h"

namespace pelmot::render {

// The extremes of a signal in buckets of a few frames, kept while the render runs so that the
// picture needs neither the whole input nor the whole output in memory.
class WaveSummary {
public:
    static const int64_t kBucketFrames = 16;
    void add(const float* stereo, int64_t count);
    int64_t frames() const { return frames_; }

    struct Extremes {
        float low[2], high[2];
    };
    // The extremes of the frames from `first` up to but not including `end`.
    Extremes extremes(int64_t first, int64_t end) const;

private:
    std::vector<Extremes> buckets_;
    int64_t frames_ = 0;
};

// BadInput unless the target is a .svg name, free or holding a plot that this tool drew.
void checkPlotTarget(const OutputTarget& target);

// The picture in a temporary file, complete; commit() puts it in place. std::runtime_error
// when the file cannot be written.
std::unique_ptr<TemporaryFile> writePlot(const OutputTarget& target, const std::string& title, const WaveSummary& input,
                                         const WaveSummary& output, int samplesPerSecond);

}  // namespace pelmot::render

#endif
