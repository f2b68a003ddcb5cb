// Where a render's frames come from, apart from any file library, so that the in-page render
// (web/) builds the same render on it.
#ifndef PELMOT_RENDER_SOURCE_H
#define PELMOT_RENDER_SOURCE_H

#include <cstdint>

namespace pelmot::render {

// 16-bit scale: a float or double file's 1.0 and a 16-bit file's largest value.
const float kFullScale = 32767.0f;

enum class SampleFormat { Pcm16, Pcm24, Float };

class Source {
public:
    virtual ~Source() = default;
    virtual int samplesPerSecond() const = 0;
    // The number of frames, as far as known beforehand (for the progress line).
    virtual int64_t frames() const = 0;
    // The output's sample format unless one is asked for.
    virtual SampleFormat naturalFormat() const = 0;
    // Up to `count` frames, interleaved left and right; fewer only at the end.
    virtual int64_t read(float* stereo, int64_t count) = 0;
};

}  // namespace pelmot::render

#endif
