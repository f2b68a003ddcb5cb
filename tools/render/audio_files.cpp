#include "audio_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/render/bad_input.h"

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

int encodingFor(SampleFormat format) {
    switch (format) {
        case SampleFormat::Pcm16:
            return SF_FORMAT_PCM_16;
        case SampleFormat::Pcm24:
            return SF_FORMAT_PCM_24;
        case SampleFormat::Float:
            return SF_FORMAT_FLOAT;
    }
    return SF_FORMAT_PCM_16;
}

// What libsndfile takes for the container at 44.1 kHz in stereo: the first of our formats it
// can hold, or 0.
int encodingIn(int container) {
    for (SampleFormat format : {SampleFormat::Pcm16, SampleFormat::Pcm24, SampleFormat::Float}) {
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = container | encodingFor(format);
        if (sf_format_check(&info)) return encodingFor(format);
    }
    return 0;
}

// Compressed containers, which take their own encoding whatever the sample format.
struct Compressed {
    const char* suffix;
    int format;
    const char* name;
};
const Compressed kCompressed[] = {{"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis"},
                                  {"oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "Ogg Vorbis"},
                                  {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, "Opus"}};

// The rates libsndfile's Opus encoder takes; there is no resampler here.
const int kOpusRates[] = {8000, 12000, 16000, 24000, 48000};

std::string suffixOf(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : lower(name.substr(dot + 1));
}

// The container (and, for a compressed one, its encoding) for a file name, from libsndfile's
// own list of containers and their suffixes. The suffix is what follows the file name's last
// dot, also for a name that starts with one (".flac" is a FLAC file). SD2 is left out: it keeps
// its header in a resource fork, which libsndfile cannot write here.
int containerFor(const std::string& path) {
    std::string suffix = suffixOf(path);
    if (std::filesystem::path(path).filename().string().find('.') == std::string::npos) return SF_FORMAT_WAV;
    if (suffix == "aif") suffix = "aiff";
    for (const Compressed& c : kCompressed)
        if (suffix == c.suffix) return c.format;
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    std::vector<std::string> known = {"aif"};
    for (const Compressed& c : kCompressed) known.push_back(c.suffix);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO info{};
        info.format = i;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info);
        if (info.extension == nullptr || info.format == SF_FORMAT_SD2 || encodingIn(info.format) == 0) continue;
        if (suffix == info.extension) return info.format;
        known.push_back(info.extension);
    }
    std::sort(known.begin(), known.end());
    known.erase(std::unique(known.begin(), known.end()), known.end());
    std::string list;
    for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
    throw BadInput("unsupported output format: " + path + " has the suffix '." + excerpt(suffix) +
                   "', which is no audio file format written here (writable suffixes: " + list + ")");
}

const Compressed* compressedFor(int format) {
    for (const Compressed& c : kCompressed)
        if (c.format == format) return &c;
    return nullptr;
}

// libsndfile writes through these, so that the first failing write's reason is kept: some
// containers (FLAC) drop it, or a short write at close, on the way back.
sf_count_t ioLength(void* user) {
    struct stat status;
    return fstat(static_cast<OutputIo*>(user)->fd, &status) == 0 ? status.st_size : -1;
}

sf_count_t ioSeek(sf_count_t offset, int whence, void* user) {
    return lseek(static_cast<OutputIo*>(user)->fd, offset, whence);
}

sf_count_t ioRead(void* data, sf_count_t count, void* user) {
    auto* io = static_cast<OutputIo*>(user);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(io->fd, static_cast<char*>(data) + done, static_cast<size_t>(count - done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += got;
    }
    return done;
}

sf_count_t ioWrite(const void* data, sf_count_t count, void* user) {
    auto* io = static_cast<OutputIo*>(user);
    sf_count_t done = 0;
    while (done < count) {
        const ssize_t put = ::write(io->fd, static_cast<const char*>(data) + done, static_cast<size_t>(count - done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (io->error == 0) io->error = put < 0 ? errno : ENOSPC;
            break;
        }
        done += put;
    }
    return done;
}

sf_count_t ioTell(void* user) { return lseek(static_cast<OutputIo*>(user)->fd, 0, SEEK_CUR); }

SF_VIRTUAL_IO kOutputIo = {ioLength, ioSeek, ioRead, ioWrite, ioTell};

}  // namespace

const char* compressedSuffix(const std::string& path) {
    const std::string suffix = suffixOf(path);
    for (const Compressed& c : kCompressed)
        if (suffix == c.suffix) return c.name;
    return nullptr;
}

SampleFormat parseSampleFormat(const std::string& name) {
    if (name == "16") return SampleFormat::Pcm16;
    if (name == "24") return SampleFormat::Pcm24;
    if (name == "float") return SampleFormat::Float;
    throw BadInput("unsupported sample format '" + name + "' (give 16, 24 or float)");
}

const char* sampleFormatName(SampleFormat format) {
    switch (format) {
        case SampleFormat::Pcm16:
            return "16-bit";
        case SampleFormat::Pcm24:
            return "24-bit";
        case SampleFormat::Float:
            return "float";
    }
    return "?";
}

namespace {

std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string reason() { return lowerFirst(std::strerror(errno)); }

// libsndfile fixes a data chunk that claims more than the file holds, and says so in its log:
// a file cut short reads as a shorter one unless that note is heeded.
bool dataChunkCut(SNDFILE* file) {
    std::string log(8192, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    for (size_t start = 0; start < log.size() && log[start] != '\0';) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        if ((line.rfind("data :", 0) == 0 || line.rfind("SSND :", 0) == 0) &&
            line.find("(should be") != std::string::npos)
            return true;
        start = end + 1;
    }
    return false;
}

// The largest data a container's size fields can describe, 0 for no limit worth checking.
uint64_t dataLimitOf(int container) {
    switch (container) {
        case SF_FORMAT_RF64:
        case SF_FORMAT_W64:
        case SF_FORMAT_CAF:
        case SF_FORMAT_RAW:
        case SF_FORMAT_OGG:
        case SF_FORMAT_MPEG:
        case SF_FORMAT_FLAC:  // its limit is one of frames, checked on its own
            return 0;
        default:
            // 32-bit chunk sizes, with room left for the headers around the data.
            return 0xFFFFFFFFull - 65536;
    }
}

// FLAC counts the frames of a stream in 36 bits.
const int64_t kFlacFrames = int64_t{1} << 36;

}  // namespace

FileSource::FileSource(const std::string& path) : path_(path) {
    const std::string name = "the input " + path;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw BadInput("cannot read " + name + ": " + reason());
    struct stat status;
    if (fstat(fd, &status) != 0 || !(S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
        close(fd);
        throw BadInput("cannot read " + name + ": " +
                       (S_ISDIR(status.st_mode) ? "it is a folder" : "it is neither a regular file nor a pipe"));
    }
    file_ = sf_open_fd(fd, SFM_READ, &info_, SF_TRUE);
    if (file_ == nullptr)
        throw BadInput("cannot read " + name + ": not an audio file in a format libsndfile reads (" +
                       sf_strerror(nullptr) + ")");
    if (info_.channels < 1 || info_.channels > 2) {
        const int channels = info_.channels;
        sf_close(file_);
        file_ = nullptr;
        throw BadInput("the input " + path + " has " + std::to_string(channels) +
                       " channels; the machines take mono (played on both channels) or stereo");
    }
    // A pipe's length is not known beforehand.
    promised_ = S_ISREG(status.st_mode) && info_.frames > 0 && info_.frames < SF_COUNT_MAX ? info_.frames : -1;
    cut_ = S_ISREG(status.st_mode) && dataChunkCut(file_);
    floatSamples_ = isFloatEncoding(info_.format);
}

FileSource::~FileSource() {
    if (file_ != nullptr) sf_close(file_);
}

SampleFormat FileSource::naturalFormat() const {
    switch (info_.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_24:
            return SampleFormat::Pcm24;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
            return SampleFormat::Float;
        default:
            return floatSamples_ ? SampleFormat::Float : SampleFormat::Pcm16;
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
            stereo[2 * frame + channel] =
                floatSamples_ ? floats_[from] * kFullScale : static_cast<float>(integers_[from] / kIntegerStep);
        }
    }
    read_ += got;
    if (got < count) {
        // A render of the first part of a damaged file is no render of the file.
        const std::string at = "reading the input " + path_ + " stopped at frame " + std::to_string(read_);
        if (sf_error(file_) != SF_ERR_NO_ERROR) throw std::runtime_error(at + ": " + sf_strerror(file_));
        if (cut_) throw std::runtime_error(at + ": the file is shorter than its header says (cut off?)");
        if (promised_ >= 0 && read_ < promised_)
            throw std::runtime_error(at + " of the " + std::to_string(promised_) +
                                     " its header promises (cut off or damaged?)");
    }
    return got;
}

void OutputFile::check(const OutputTarget& target, int samplesPerSecond, SampleFormat format) {
    SF_INFO info{};
    info.samplerate = samplesPerSecond;
    info.channels = 2;
    const int chosen = containerFor(target.path);
    const Compressed* compressed = compressedFor(chosen);
    const int container = chosen & SF_FORMAT_TYPEMASK;
    info.format = compressed ? chosen : container | encodingFor(format);
    if (compressed && (chosen & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS &&
        std::find(std::begin(kOpusRates), std::end(kOpusRates), samplesPerSecond) == std::end(kOpusRates))
        throw BadInput("unsupported output format: Opus is written at 8, 12, 16, 24 or 48 kHz, and the input is at " +
                       std::to_string(samplesPerSecond) +
                       " Hz (there is no resampler here; write .ogg for Ogg Vorbis, or FLAC)");
    if (!sf_format_check(&info)) {
        SF_FORMAT_INFO name{};
        name.format = container;
        sf_command(nullptr, SFC_GET_FORMAT_INFO, &name, sizeof name);
        throw BadInput(std::string("unsupported output format: a ") + (name.name ? name.name : "file of this kind") +
                       " file cannot hold " +
                       (compressed ? std::string("audio") : std::string(sampleFormatName(format)) + " samples") +
                       " at " + std::to_string(samplesPerSecond) + " Hz in stereo (choose another --format or suffix)");
    }
}

OutputFile::OutputFile(const OutputTarget& target, int samplesPerSecond, SampleFormat format, int64_t mostFrames,
                       uint64_t dataLimit)
    : path_(target.given), format_(format) {
    check(target, samplesPerSecond, format);
    SF_INFO info{};
    info.samplerate = samplesPerSecond;
    info.channels = 2;
    const int chosen = containerFor(target.path);
    const Compressed* compressed = compressedFor(chosen);
    container_ = chosen & SF_FORMAT_TYPEMASK;
    info.format = compressed ? chosen : container_ | encodingFor(format);
    if (compressed) compressed_ = compressed->name;
    frameBytes_ = format == SampleFormat::Pcm16 ? 4 : format == SampleFormat::Pcm24 ? 6 : 8;
    // A WAV file that may pass 4 GiB is written as RF64, which libsndfile turns back into a WAV
    // file (WAVE_FORMAT_EXTENSIBLE) at the end when it stayed below: the sizes never wrap round.
    // A name that asks for RF64 gets RF64.
    const bool mayShrink = container_ == SF_FORMAT_WAV;
    if (container_ == SF_FORMAT_WAV &&
        (mostFrames < 0 || static_cast<uint64_t>(mostFrames) * frameBytes_ > dataLimitOf(SF_FORMAT_WAV))) {
        container_ = SF_FORMAT_RF64;
        info.format = container_ | encodingFor(format);
    }
    dataLimit_ = dataLimit != 0 ? dataLimit : dataLimitOf(container_);
    frameLimit_ = container_ == SF_FORMAT_FLAC ? kFlacFrames : 0;
    temporary_ = std::make_unique<TemporaryFile>(target);
    io_.fd = temporary_->fd();
    file_ = sf_open_virtual(&kOutputIo, SFM_WRITE, &info, &io_);
    if (file_ == nullptr)
        throw std::runtime_error("cannot write the output " + path_ + ": " +
                                 (io_.error ? lowerFirst(std::strerror(io_.error)) : sf_strerror(nullptr)));
    if (container_ == SF_FORMAT_RF64 && mayShrink) sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) sf_close(file_);
}

std::string OutputFile::failure() const {
    if (io_.error != 0) return std::strerror(io_.error);
    if (sf_error(file_) != SF_ERR_NO_ERROR) return sf_strerror(file_);
    return reason();
}

void OutputFile::write(const float* stereo, int64_t count) {
    // Stop before a container's size fields would overflow: a file that cannot describe its own
    // length reads back as a shorter one.
    if ((dataLimit_ != 0 && static_cast<uint64_t>(frames_ + count) * frameBytes_ > dataLimit_) ||
        (frameLimit_ != 0 && frames_ + count > frameLimit_)) {
        SF_FORMAT_INFO container{};
        container.format = container_;
        sf_command(nullptr, SFC_GET_FORMAT_INFO, &container, sizeof container);
        throw std::runtime_error("writing " + path_ + " failed: the render outgrows what a " +
                                 (container.name ? container.name : "file of this kind") + " file can hold (" +
                                 std::to_string(frames_) + " frames); write WAV, W64 or CAF instead");
    }
    const size_t samples = static_cast<size_t>(2 * count);
    sf_count_t written;
    if (format_ == SampleFormat::Float && compressed_ == nullptr) {
        floats_.resize(samples);
        for (size_t i = 0; i < samples; ++i) floats_[i] = stereo[i] / kFullScale;
        written = sf_writef_float(file_, floats_.data(), count);
    } else if (compressed_ != nullptr) {
        // An encoder takes no NaN or infinity: as in integer output, NaN is silence and an
        // infinity full scale.
        floats_.resize(samples);
        for (size_t i = 0; i < samples; ++i)
            floats_[i] = std::isnan(stereo[i]) ? 0.0f : std::clamp(stereo[i] / kFullScale, -1.0f, 1.0f);
        written = sf_writef_float(file_, floats_.data(), count);
    } else {
        integers_.resize(samples);
        for (size_t i = 0; i < samples; ++i) integers_[i] = integerSample(stereo[i], format_);
        written = sf_writef_int(file_, integers_.data(), count);
    }
    if (written != count || io_.error != 0) throw std::runtime_error("writing " + path_ + " failed: " + failure());
    frames_ += count;
}

void OutputFile::commit() {
    const int status = sf_close(file_);
    file_ = nullptr;
    if (io_.error != 0) throw std::runtime_error("writing " + path_ + " failed: " + std::strerror(io_.error));
    if (status != 0) throw std::runtime_error("writing " + path_ + " failed: " + sf_error_number(status));
    temporary_->commit();
}

int32_t integerSample(float sample, SampleFormat format) {
    // NaN has no nearest integer: it goes out as silence.
    if (std::isnan(sample)) return 0;
    // Round at the format's own step and clip to its range, then scale to the 32 bits
    // libsndfile takes integers at: out-of-range samples clip, never wrap.
    const double steps = format == SampleFormat::Pcm16 ? 1.0 : 256.0;
    const double top = format == SampleFormat::Pcm16 ? 32767.0 : 8388607.0;
    const int shift = format == SampleFormat::Pcm16 ? 16 : 8;
    const double value = std::clamp(std::nearbyint(static_cast<double>(sample) * steps), -top - 1.0, top);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int32_t>(value)) << shift);
}

}  // namespace pelmot::render
