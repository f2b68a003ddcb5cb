/*
 * Draws the waveforms before and after a render as one SVG picture, and decides whether an
 * existing file may give way to it. Samples go into a WaveSummary, which keeps only the minima and
 * maxima of fixed-size buckets; writePlot then asks it for the extremes behind each pixel column
 * and joins them into one polygon per lane. The whole text is built in memory and written to a
 * TemporaryFile, which the caller gets back uncommitted. checkPlotTarget accepts an existing file
 * only by the mark that writePlot puts at its start, so the two must agree on it.
 */
#include "plot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "host/render/bad_input.h"
#include "host/utf8.h"

namespace pelmot::render {

namespace {

const int kColumns = 1200;  // pixel columns of the waveform lanes
const int kLaneHeight = 110;
const int kLaneGap = 14;
const int kLeft = 80, kTop = 40;
// The sample value that reaches a lane's edge: samples are floats on the scale of 16-bit audio,
// not -1 to 1.
const double kFullScale = 32768.0;
// The first line of every plot: what marks a file as one that may be drawn over.
const char kPlotMark[] = "<!-- plot drawn by pelmot-render -->";

std::string lowerCase(std::string text) {
    // tolower is undefined for negative values other than EOF, which a plain char above 0x7F can
    // be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Character data for the picture. XML 1.0 has no way to write most control characters, not even
// as references, so they become U+FFFD, like bytes that are no UTF-8.
std::string xml(const std::string& text) {
    std::string out;
    for (char c : validUtf8(text)) {
        // Without the cast, the bytes of a multi-byte character would be negative where char is
        // signed and count as control characters. Line breaks are replaced as well; only the tab
        // passes.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
            out += "\xEF\xBF\xBD";
            continue;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// A step of 1, 2 or 5 times a power of ten that gives about ten marks over the length.
double axisStep(double seconds) {
    // The lower bound keeps the logarithm finite for a length of zero. For 7 s, rough is 0.7 and
    // power 0.1; 0.1, 0.2 and 0.5 are all too small, so the step becomes 1 s, with marks from 0 to
    // 7.
    const double rough = std::max(seconds, 1e-3) / 10.0;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (double factor : {1.0, 2.0, 5.0})
        if (factor * power >= rough) return factor * power;
    return 10.0 * power;
}

std::string secondsLabel(double seconds, double step) {
    char text[32];
    // Just enough decimals to tell neighbouring marks apart: a step of 0.5 gets one, 0.02 gets
    // two.
    const int decimals = step >= 1.0 ? 0 : step >= 0.1 ? 1 : step >= 0.01 ? 2 : 3;
    std::snprintf(text, sizeof text, "%.*f s", decimals, seconds);
    return text;
}

// One lane: the band between the column minima and maxima, as a closed polygon.
std::string lane(const WaveSummary& wave, int channel, int64_t totalFrames, int top) {
    const double middle = top + kLaneHeight / 2.0;
    const double scale = kLaneHeight / 2.0 / kFullScale;
    std::string upper, lower;
    for (int column = 0; column < kColumns; ++column) {
        // Multiplying before dividing makes each column start where the last one ended: of 2400
        // frames, column 3 covers 6 and 7. With fewer frames than columns, several columns show
        // the same frame, hence at least one frame each.
        const int64_t first = totalFrames * column / kColumns;
        const int64_t end = std::max(first + 1, totalFrames * (column + 1) / kColumns);
        // The lanes share the longer wave's time scale, so a shorter one ends early and leaves the
        // rest of its lane blank. This also keeps extremes() from being asked for a bucket that
        // doesn't exist.
        if (first >= wave.frames()) break;
        const WaveSummary::Extremes e = wave.extremes(first, std::min(end, wave.frames()));
        // Louder samples are cut off at the lane's edge instead of running into the next lane.
        const double high = std::clamp(static_cast<double>(e.high[channel]), -kFullScale, kFullScale);
        const double low = std::clamp(static_cast<double>(e.low[channel]), -kFullScale, kFullScale);
        // Half a pixel either way, so that silence still draws a line.
        const std::string x = number(kLeft + column + 0.5);
        // SVG's y grows downwards, so high values are subtracted. In the top lane, with its middle
        // at 95, a high of 16384 gives 95 - 27.5 - 0.5 = 67.
        upper += x + "," + number(middle - high * scale - 0.5) + " ";
        // Prepending makes the lower edge run from right to left, so that it carries on where the
        // upper edge ends and the outline doesn't cross itself.
        lower = x + "," + number(middle - low * scale + 0.5) + " " + lower;
    }
    if (upper.empty()) return "";
    return "<polygon points=\"" + upper + lower + "\"/>\n";
}

}  // namespace

// Takes interleaved left and right samples in blocks of any size: frames_ carries on between
// calls, so a bucket can be filled by several of them. Each bucket starts from its own first
// frame, which spares it an artificial starting value.
void WaveSummary::add(const float* stereo, int64_t count) {
    for (int64_t i = 0; i < count; ++i, ++frames_) {
        if (frames_ % kBucketFrames == 0)
            buckets_.push_back({{stereo[2 * i], stereo[2 * i + 1]}, {stereo[2 * i], stereo[2 * i + 1]}});
        Extremes& b = buckets_.back();
        for (int c = 0; c < 2; ++c) {
            b.low[c] = std::min(b.low[c], stereo[2 * i + c]);
            b.high[c] = std::max(b.high[c], stereo[2 * i + c]);
        }
    }
}

// Widens the range to whole buckets, the start rounded down and the end up, so a peak is never
// missed but may also show in a neighbouring column. `first` must lie within the frames added so
// far, or at() throws.
WaveSummary::Extremes WaveSummary::extremes(int64_t first, int64_t end) const {
    const size_t from = static_cast<size_t>(first / kBucketFrames);
    const size_t to = std::max(from + 1, static_cast<size_t>((end + kBucketFrames - 1) / kBucketFrames));
    Extremes e = buckets_.at(from);
    for (size_t b = from + 1; b < to && b < buckets_.size(); ++b) {
        for (int c = 0; c < 2; ++c) {
            e.low[c] = std::min(e.low[c], buckets_[b].low[c]);
            e.high[c] = std::max(e.high[c], buckets_[b].high[c]);
        }
    }
    return e;
}

std::unique_ptr<TemporaryFile> writePlot(const OutputTarget& target, const std::string& title, const WaveSummary& input,
                                         const WaveSummary& output, int samplesPerSecond) {
    // At least one frame, so that two empty waves don't lead to a division by zero in the time
    // axis.
    const int64_t total = std::max<int64_t>({input.frames(), output.frames(), 1});
    const double seconds = static_cast<double>(total) / samplesPerSecond;
    const int lanes = 4;
    const int axisTop = kTop + lanes * (kLaneHeight + kLaneGap);
    const int width = kLeft + kColumns + 30, height = axisTop + 50;

    // The mark has to be the very first bytes, as checkPlotTarget compares the start of the file
    // with it.
    std::string svg = std::string(kPlotMark) + "\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
                      std::to_string(width) + " " + std::to_string(height) +
                      "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"" + std::to_string(kLeft) + "\" y=\"24\" font-size=\"15\">" + xml(title) + "</text>\n";

    const struct {
        const WaveSummary* wave;
        int channel;
        const char* name;
        const char* colour;
    } rows[lanes] = {{&input, 0, "input L", "#4a7ab8"},
                     {&input, 1, "input R", "#4a7ab8"},
                     {&output, 0, "output L", "#c0562f"},
                     {&output, 1, "output R", "#c0562f"}};
    for (int row = 0; row < lanes; ++row) {
        const int top = kTop + row * (kLaneHeight + kLaneGap);
        const std::string middle = std::to_string(top + kLaneHeight / 2);
        svg += "<rect x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(top) + "\" width=\"" +
               std::to_string(kColumns) + "\" height=\"" + std::to_string(kLaneHeight) +
               "\" fill=\"#f6f6f6\" stroke=\"#ccc\"/>\n";
        svg += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + middle + "\" x2=\"" +
               std::to_string(kLeft + kColumns) + "\" y2=\"" + middle + "\" stroke=\"#ddd\"/>\n";
        svg += "<text x=\"8\" y=\"" + std::to_string(top + kLaneHeight / 2 + 4) + "\">" + rows[row].name + "</text>\n";
        svg += "<g fill=\"" + std::string(rows[row].colour) + "\" stroke=\"none\">\n" +
               lane(*rows[row].wave, rows[row].channel, total, top) + "</g>\n";
    }

    const double step = axisStep(seconds);
    svg += "<g stroke=\"#888\">\n";
    std::string labels;
    // The small allowance keeps a last mark that rounding puts just past the end. Marks are
    // multiplied out, not summed, so errors don't build up.
    for (int mark = 0; mark * step <= seconds + 1e-9; ++mark) {
        const double at = mark * step;
        const std::string x = number(kLeft + at / seconds * kColumns);
        svg += "<line x1=\"" + x + "\" y1=\"" + std::to_string(axisTop - kLaneGap) + "\" x2=\"" + x + "\" y2=\"" +
               std::to_string(axisTop - kLaneGap + 6) + "\"/>\n";
        // Collected apart and added after the group, whose stroke would otherwise outline the
        // letters too.
        labels += "<text x=\"" + x + "\" y=\"" + std::to_string(axisTop + 8) + "\" text-anchor=\"middle\">" +
                  secondsLabel(at, step) + "</text>\n";
    }
    svg += "</g>\n" + labels;
    svg += "<text x=\"" + std::to_string(kLeft + kColumns) + "\" y=\"" + std::to_string(axisTop + 30) +
           "\" text-anchor=\"end\">time in seconds; each lane spans full scale</text>\n</svg>\n";

    // Like the audio, the picture appears under its name only once complete, and after it.
    auto file = std::make_unique<TemporaryFile>(target);
    const char* data = svg.data();
    for (size_t left = svg.size(); left > 0;) {
        const ssize_t written = ::write(file->fd(), data, left);
        if (written < 0 && errno == EINTR) continue;
        // A write that takes nothing is reported as a full disk instead of being tried forever.
        // The exception destroys the temporary file, and the target stays as it was.
        if (written <= 0)
            throw std::runtime_error("writing the plot " + target.given +
                                     " failed: " + std::strerror(written < 0 ? errno : ENOSPC));
        data += written;
        left -= static_cast<size_t>(written);
    }
    // Not yet under the target's name: that takes the caller's commit(), and dropping the pointer
    // discards the picture.
    return file;
}

void checkPlotTarget(const OutputTarget& target) {
    const std::string name = std::filesystem::path(target.given).filename().string();
    // Five characters at least, so a bare ".svg" is refused while "a.svg" and "A.SVG" pass. The
    // name as typed counts, not that of a file it links to.
    if (name.size() < 5 || lowerCase(name.substr(name.size() - 4)) != ".svg")
        throw BadInput("the plot " + target.given + " is no .svg name; the plot is an SVG picture (FILE.svg)");
    if (!target.exists) return;
    // Only a picture this tool drew is replaced: anything else at that name is someone's file.
    const int fd = open(target.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Without the terminating zero, which writePlot doesn't write either.
    std::string start(sizeof kPlotMark - 1, '\0');
    ssize_t got = -1;
    if (fd >= 0) {
        got = ::read(fd, start.data(), start.size());
        close(fd);
    }
    // A file that can't be opened or read, or is shorter than the mark, even an empty one, is
    // refused like a foreign one.
    if (got != static_cast<ssize_t>(start.size()) || start != kPlotMark)
        throw BadInput("not replacing the plot " + target.given +
                       ": it is no plot that pelmot-render drew; remove it or choose another name");
}

}  // namespace pelmot::render
