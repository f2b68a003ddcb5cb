// Audio in and out of the render: stereo frames of floats at 16-bit scale (full scale 32767),
// read from any file libsndfile reads and written through a temporary file beside the output.
#ifndef PELMOT_RENDER_AUDIO_FILES_H
#define PELMOT_RENDER_AUDIO_FILES_H

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/render/source.h"
#include "output_paths.h"

namespace pelmot::render {

// "Ogg Vorbis" or "Opus" where the file name asks for a compressed container, else null.
const char* compressedSuffix(const std::string& path);

// "16", "24" or "float".
SampleFormat parseSampleFormat(const std::string& name);
const char* sampleFormatName(SampleFormat format);

class FileSource : public Source {
public:
    // BadInput for a missing or unreadable file, one that is neither a regular file nor a pipe,
    // and more than two channels.
    explicit FileSource(const std::string& path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    int samplesPerSecond() const override { return info_.samplerate; }
    int64_t frames() const override { return info_.frames; }
    SampleFormat naturalFormat() const override;
    // std::runtime_error, naming the frame, for a read error and for a file that ends before
    // its header said it would.
    int64_t read(float* stereo, int64_t count) override;

private:
    std::string path_;
    int64_t read_ = 0;
    int64_t promised_ = -1;  // frames the header promises, -1 where unknown
    bool cut_ = false;       // the data chunk claims more than the file holds
    SNDFILE* file_ = nullptr;
    SF_INFO info_{};
    bool floatSamples_ = false;  // read as floats (1.0 full scale), else as integers
    std::vector<int32_t> integers_;
    std::vector<float> floats_;
};

// The file libsndfile writes into, and the reason of the first write that failed.
struct OutputIo {
    int fd = -1;
    int error = 0;
};

// A stereo output file that appears under its name only when commit() is called: until then the
// frames go into a temporary file beside the target, which is removed if the render fails.
class OutputFile {
public:
    // The container follows the suffix: WAV without one, written as RF64 when `mostFrames` (-1:
    // not known) may pass 4 GiB. BadInput for an unknown suffix, a container that cannot hold
    // the format, and Opus at a rate its encoder does not take; std::runtime_error when the file cannot be created. A container whose size
    // fields cannot pass a limit stops the render before it is reached; `dataLimit` (bytes of
    // samples) sets a smaller one.
    OutputFile(const OutputTarget& target, int samplesPerSecond, SampleFormat format, int64_t mostFrames,
               uint64_t dataLimit = 0);
    // The constructor's BadInput cases, before anything is made: a render can be refused before
    // any machine is loaded.
    static void check(const OutputTarget& target, int samplesPerSecond, SampleFormat format);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // libsndfile's container the frames are written in (SF_FORMAT_RF64 for WAV).
    int container() const { return container_; }
    // "Ogg Vorbis" or "Opus" for a compressed container, else null.
    const char* compressed() const { return compressed_; }
    // Integer formats round and clip to their range; float is written as it is; a compressed
    // container gets floats clipped to full scale.
    // std::runtime_error when the file cannot take them.
    void write(const float* stereo, int64_t count);
    void commit();

private:
    std::string failure() const;

    std::string path_;
    const char* compressed_ = nullptr;
    OutputIo io_;
    SampleFormat format_;
    int container_ = 0;
    uint64_t frameBytes_ = 0, dataLimit_ = 0;
    int64_t frames_ = 0, frameLimit_ = 0;
    std::unique_ptr<TemporaryFile> temporary_;
    SNDFILE* file_ = nullptr;
    std::vector<int32_t> integers_;
    std::vector<float> floats_;
};

// A sample at 16-bit scale as libsndfile's 32-bit integer for a 16- or 24-bit file: rounded at
// the format's step, clipped to its range, NaN as 0.
int32_t integerSample(float sample, SampleFormat format);

}  // namespace pelmot::render

#endif
