#include "audio_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bad_input.h"

namespace pelmot::render {

namespace {

// libsndfile hands out integer samples scaled to 32 bits, so 65536 is one 16-bit step.
const double kIntegerStep = 65536.0;

bool isFloatEncoding(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
        case SF_FORMAT_VORBIS:
        case SF_FORMAT_OPUS:
        case SF_FORMAT_MPEG_LAYER_I:
        case SF_FORMAT_MPEG_LAYER_II:
        case SF_FORMAT_MPEG_LAYER_III:
            return true;
        default:
            return false;
    }
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The container for a file name, from libsndfile's own list of containers and their suffixes.
int containerFor(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return SF_FORMAT_WAV;
    std::string suffix = lower(path.substr(dot + 1));
    if (suffix == "aif") suffix = "aiff";
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    std::string known;
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info);
        if (info.extension == nullptr) continue;
        if (suffix == info.extension) return info.format;
        if ((" " + known + ",").find(std::string(" ") + info.extension + ",") == std::string::npos)
            known += std::string(known.empty() ? "" : ", ") + info.extension;
    }
    throw BadInput("unsupported output format: " + path + " has the suffix '." + suffix +
                   "', which is no audio file format known here (known suffixes: aif, " + known + ")");
}

int encodingFor(SampleFormat format) {
    switch (format) {
        case SampleFormat::Pcm16: return SF_FORMAT_PCM_16;
        case SampleFormat::Pcm24: return SF_FORMAT_PCM_24;
        case SampleFormat::Float: return SF_FORMAT_FLOAT;
    }
    return SF_FORMAT_PCM_16;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

SampleFormat parseSampleFormat(const std::string& name) {
    if (name == "16") return SampleFormat::Pcm16;
    if (name == "24") return SampleFormat::Pcm24;
    if (name == "float") return SampleFormat::Float;
    throw BadInput("unsupported sample format '" + name + "' (give 16, 24 or float)");
}

const char* sampleFormatName(SampleFormat format) {
    switch (format) {
        case SampleFormat::Pcm16: return "16-bit";
        case SampleFormat::Pcm24: return "24-bit";
        case SampleFormat::Float: return "float";
    }
    return "?";
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

FileSource::FileSource(const std::string& path) : path_(path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        throw BadInput("cannot read the input " + path + ": " + std::strerror(errno));
    if (S_ISDIR(status.st_mode)) throw BadInput("cannot read the input " + path + ": it is a folder");
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (file_ == nullptr)
        throw BadInput("cannot read the input " + path + ": not an audio file in a format libsndfile reads (" +
                       sf_strerror(nullptr) + ")");
    if (info_.channels < 1 || info_.channels > 2) {
        const int channels = info_.channels;
        sf_close(file_);
        file_ = nullptr;
        throw BadInput("the input " + path + " has " + std::to_string(channels) +
                       " channels; the machines take mono (played on both channels) or stereo");
    }
    floatSamples_ = isFloatEncoding(info_.format);
}

FileSource::~FileSource() {
    if (file_ != nullptr) sf_close(file_);
}

SampleFormat FileSource::naturalFormat() const {
    switch (info_.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_24: return SampleFormat::Pcm24;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE: return SampleFormat::Float;
        default: return floatSamples_ ? SampleFormat::Float : SampleFormat::Pcm16;
    }
}

int64_t FileSource::read(float* stereo, int64_t count) {
    const size_t samples = static_cast<size_t>(count) * static_cast<size_t>(info_.channels);
    sf_count_t got;
    if (floatSamples_) {
        floats_.resize(samples);
        got = sf_readf_float(file_, floats_.data(), count);
    } else {
        integers_.resize(samples);
        got = sf_readf_int(file_, integers_.data(), count);
    }
    for (sf_count_t frame = 0; frame < got; ++frame) {
        for (int channel = 0; channel < 2; ++channel) {
            // A mono file plays on both channels.
            const size_t from = static_cast<size_t>(frame * info_.channels + std::min(channel, info_.channels - 1));
            stereo[2 * frame + channel] = floatSamples_
                                              ? floats_[from] * kFullScale
                                              : static_cast<float>(integers_[from] / kIntegerStep);
        }
    }
    return got;
}

OutputFile::OutputFile(const std::string& path, int samplesPerSecond, SampleFormat format)
    : path_(path), format_(format) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        throw BadInput("cannot write the output " + path + ": it is a folder");
    SF_INFO info{};
    info.samplerate = samplesPerSecond;
    info.channels = 2;
    info.format = containerFor(path) | encodingFor(format);
    if (!sf_format_check(&info)) {
        SF_FORMAT_INFO container{};
        container.format = info.format & SF_FORMAT_TYPEMASK;
        sf_command(nullptr, SFC_GET_FORMAT_INFO, &container, sizeof container);
        throw BadInput(std::string("unsupported output format: a ") + (container.name ? container.name : "file of this kind") +
                       " file cannot hold " + sampleFormatName(format) + " samples (choose another --format or suffix)");
    }
    // mkstemp makes a name nobody else holds, in OUT's own folder so that rename() is atomic.
    std::string pattern = folderOf(path) + "/." + baseName(path) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) throw BadInput("cannot write the output " + path + ": " + std::strerror(errno));
    temporaryPath_ = name.data();
    // mkstemp creates the file for its owner alone; give it the mode a new file would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (file_ == nullptr) {
        close(fd);
        unlink(temporaryPath_.c_str());
        throw BadInput("cannot write the output " + path + ": " + sf_strerror(nullptr));
    }
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) {
        sf_close(file_);
        unlink(temporaryPath_.c_str());
    }
}

void OutputFile::write(const float* stereo, int64_t count) {
    const size_t samples = static_cast<size_t>(2 * count);
    sf_count_t written;
    if (format_ == SampleFormat::Float) {
        floats_.resize(samples);
        for (size_t i = 0; i < samples; ++i) floats_[i] = stereo[i] / kFullScale;
        written = sf_writef_float(file_, floats_.data(), count);
    } else {
        // Round at the format's own step and clip to its range, then scale to the 32 bits
        // libsndfile takes integers at: out-of-range samples clip, never wrap.
        const double steps = format_ == SampleFormat::Pcm16 ? 1.0 : 256.0;
        const double top = format_ == SampleFormat::Pcm16 ? 32767.0 : 8388607.0;
        const int shift = format_ == SampleFormat::Pcm16 ? 16 : 8;
        integers_.resize(samples);
        for (size_t i = 0; i < samples; ++i) {
            const double value = std::clamp(std::nearbyint(stereo[i] * steps), -top - 1.0, top);
            integers_[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(value)) << shift);
        }
        written = sf_writef_int(file_, integers_.data(), count);
    }
    if (written != count)
        throw std::runtime_error("writing " + path_ + " failed: " + sf_strerror(file_));
}

void OutputFile::commit() {
    const int status = sf_close(file_);
    file_ = nullptr;
    if (status != 0 || std::rename(temporaryPath_.c_str(), path_.c_str()) != 0) {
        const std::string why = status != 0 ? sf_error_number(status) : std::strerror(errno);
        unlink(temporaryPath_.c_str());
        throw std::runtime_error("writing " + path_ + " failed: " + why);
    }
}

}  // namespace pelmot::render
