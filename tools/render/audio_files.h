// Audio in and out of the render: stereo frames of floats at 16-bit scale (full scale 32767),
// read from any file libsndfile reads and written through a temporary file beside the output.
#ifndef PELMOT_RENDER_AUDIO_FILES_H
#define PELMOT_RENDER_AUDIO_FILES_H

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

#include "source.h"

namespace pelmot::render {

// "16", "24" or "float".
SampleFormat parseSampleFormat(const std::string& name);
const char* sampleFormatName(SampleFormat format);

class FileSource : public Source {
public:
    // BadInput for a missing or unreadable file and for more than two channels.
    explicit FileSource(const std::string& path);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    int samplesPerSecond() const override { return info_.samplerate; }
    int64_t frames() const override { return info_.frames; }
    SampleFormat naturalFormat() const override;
    int64_t read(float* stereo, int64_t count) override;

private:
    std::string path_;
    SNDFILE* file_ = nullptr;
    SF_INFO info_{};
    bool floatSamples_ = false;  // read as floats (1.0 full scale), else as integers
    std::vector<int32_t> integers_;
    std::vector<float> floats_;
};

// A stereo output file that appears under its name only when commit() is called: until then the
// frames go into a fresh temporary file in the same folder, which is removed if the render fails.
class OutputFile {
public:
    // The container follows the suffix (WAV without one). BadInput for an unknown suffix, a
    // container that cannot hold the format, or a folder where the file cannot be created.
    OutputFile(const std::string& path, int samplesPerSecond, SampleFormat format);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Integer formats round and clip to their range; float is written as it is.
    void write(const float* stereo, int64_t count);
    void commit();

private:
    std::string path_, temporaryPath_;
    SampleFormat format_;
    SNDFILE* file_ = nullptr;
    std::vector<int32_t> integers_;
    std::vector<float> floats_;
};

// Whether both paths name one existing file (through links as well).
bool sameFile(const std::string& a, const std::string& b);

}  // namespace pelmot::render

#endif
