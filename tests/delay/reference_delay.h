// A plain model of the stereo delay, one frame and one channel step at a time, kept apart from the
// machine's code: the tests run it beside the built library and demand the same bits.
//
// Every stored value is a float; everything between two stores is double. Channels are array
// indexes here, the filter states plain triples, the limiter the 15-step scan over both channels.
// The stores of the work go through guardedFloat, which gives x86's float on every processor.
#ifndef PELMOT_TESTS_DELAY_REFERENCE_DELAY_H
#define PELMOT_TESTS_DELAY_REFERENCE_DELAY_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "frame/denormal_guard.h"

namespace pelmot::reference {

// The raw contents of the nine parameter fields at a tick, each in its own width.
struct DelayValues {
    uint16_t preLevel = 65535;
    uint16_t lengthL = 65535;
    uint16_t lengthR = 65535;
    uint8_t unit = 255;
    uint8_t feedBack = 255;
    uint16_t lpf = 65535;
    uint16_t hpf = 65535;
    uint16_t dryLevel = 65535;
    uint16_t wetLevel = 65535;
};

class Delay {
public:
    static constexpr int32_t kSize = 1048576;

    enum { kHigh, kLow, kBand };

    Delay() : line{std::vector<float>(kSize, 0.0f), std::vector<float>(kSize, 0.0f)} {}

    // Numbers of samples for a length, in 64 bits, clamped to 1..1048575.
    static int32_t convert(uint32_t value, int32_t unit, int32_t samplesPerSecond, int32_t samplesPerTick) {
        long long samples;
        if (unit == 0) {
            samples = (long long)value * samplesPerTick;
        } else if (unit == 1) {
            samples = (long long)value * samplesPerSecond / 1000;
        } else if (unit == 2) {
            samples = value;
        } else {
            samples = (long long)std::floor((double)((long long)value * samplesPerTick) / 256.0);
        }
        if (samples < 1) samples = 1;
        if (samples >= 1048576) samples = 1048575;
        return (int32_t)samples;
    }

    static float gain(uint32_t value) {
        double exponent = ((double)value - (double)960.0f) * (double)0.1f;
        exponent = exponent * (double)0.05f;
        return (float)std::pow(10.0, exponent);
    }

    static int32_t tail(int32_t m, float f) {
        const double ln = std::log(std::fabs((double)f));
        const double q = std::log(std::pow(2.0, -15.0)) / ln;
        const double p = q * (double)m;
        if (!std::isfinite(q) || !std::isfinite(p)) return 0;
        const double t = std::trunc(p);
        if (t < -4e18 || t > 4e18) return t < 0 ? 0 : std::numeric_limits<int32_t>::max();
        const long long total = (long long)m + (long long)t;
        if (total <= 0) return 0;
        if (total > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
        return (int32_t)total;
    }

    void tick(const DelayValues& v, int32_t samplesPerSecond, int32_t samplesPerTick) {
        const int32_t before = tail(std::max(target[0], target[1]), feedback);
        if (v.unit != 255) {
            unit = v.unit;
            for (int c = 0; c < 2; ++c) target[c] = convert(lengthValue[c], unit, samplesPerSecond, samplesPerTick);
        }
        const uint16_t lengths[2] = {v.lengthL, v.lengthR};
        for (int c = 0; c < 2; ++c) {
            if (lengths[c] != 65535) {
                lengthValue[c] = lengths[c];
                target[c] = convert(lengthValue[c], unit, samplesPerSecond, samplesPerTick);
            }
        }
        if (v.feedBack != 255) feedback = (float)(((double)v.feedBack - 64.0) * (double)0.015625f);
        // The tail of the new values when it is the longer one.
        tailLength = std::max(before, tail(std::max(target[0], target[1]), feedback));
        if (v.lpf != 65535) lpfCutoff = (float)v.lpf;
        if (v.hpf != 65535) hpfCutoff = (float)v.hpf;
        sampleRate = (float)samplesPerSecond;
        lpfCoef = (float)std::min((double)lpfCutoff / (double)samplesPerSecond, 1.0);
        hpfCoef = (float)std::min((double)hpfCutoff / (double)sampleRate, 1.0);
        if (v.preLevel != 65535) preGain = gain(v.preLevel);
        if (v.dryLevel != 65535) dryGain = gain(v.dryLevel);
        if (v.wetLevel != 65535) wetGain = gain(v.wetLevel);
    }

    void reset() {
        for (auto& l : line) std::fill(l.begin(), l.end(), 0.0f);
    }

    static void limit(double x[2]) {
        bool done[2] = {false, false};
        for (int i = 0; i <= 14 && !(done[0] && done[1]); ++i) {
            const double e = (1.0 - (double)i * (double)0.033333335f) * (double)32767.0f;
            for (int c = 0; c < 2; ++c) {
                if (done[c] || !(e < std::fabs(x[c]))) continue;
                const float stored = (float)e;
                x[c] = x[c] > 0 ? (double)stored : -(double)stored;
                done[c] = true;
            }
        }
    }

    static void filter(float s[3], double in, float f) {
        s[kHigh] = guardedFloat(in - (double)s[kLow] - (double)s[kBand]);
        s[kBand] = guardedFloat((double)s[kBand] + (double)f * (double)s[kHigh]);
        s[kLow] = guardedFloat((double)s[kLow] + (double)f * (double)s[kBand]);
    }

    // For the span of its work the machine reads and writes subnormal floats as zero (values
    // below the smallest normal float, about 1.2e-38); the model computes under the same modes.
    bool work(float* frames, int32_t count, int32_t mode) {
        const DenormalGuard flushSubnormals;
        if (mode == 0) return false;
        const bool input = (mode & 1) != 0;
        if (input) {
            idle = false;
            silentCount = 0;
        } else {
            if (idle) return false;
            const long long s = (long long)silentCount + count;
            silentCount = (int32_t)std::min<long long>(s, std::numeric_limits<int32_t>::max());
            if (s >= (long long)tailLength + 256) idle = true;
        }
        const double k = (double)(1.0f / 65534.0f);
        for (int32_t n = 0; n < count; ++n) {
            float in[2] = {0.0f, 0.0f};
            if (input) {
                in[0] = frames[2 * (size_t)n];
                in[1] = frames[2 * (size_t)n + 1];
            }
            for (int c = 0; c < 2; ++c) {
                const float written = std::isfinite(in[c]) ? in[c] : 0.0f;
                line[c][writePos] = guardedFloat((double)written + (double)fbSample[c]);
            }
            writePos = writePos == 0 ? kSize - 1 : writePos - 1;
            double x[2];
            for (int c = 0; c < 2; ++c) {
                const float back = line[c][(writePos + target[c] + 1) % kSize];
                fbSample[c] = guardedFloat((double)back * (double)feedback);
                x[c] = (double)fbSample[c] * (double)preGain;
            }
            limit(x);
            for (int c = 0; c < 2; ++c) {
                filter(lpf[c], x[c] * k, lpfCoef);
                filter(hpf[c], (double)lpf[c][kLow], hpfCoef);
            }
            lpfCoef = guardedFloat((double)lpfCoef * (double)0.9999f);
            hpfCoef = guardedFloat((double)hpfCoef * (double)0.9999f);
            for (int c = 0; c < 2; ++c) {
                const double out = (double)hpf[c][kHigh] * 65534.0 * (double)wetGain + (double)in[c] * (double)dryGain;
                frames[2 * (size_t)n + c] = guardedFloat(out);
            }
        }
        return true;
    }

    std::vector<float> line[2];
    uint16_t lengthValue[2] = {0, 0};
    int32_t target[2] = {0, 0};
    float feedback = 0.0f;
    float fbSample[2] = {0.0f, 0.0f};
    int32_t writePos = 0;
    int32_t unit = 0;
    bool idle = true;
    int32_t silentCount = 0;
    int32_t tailLength = 0;
    float lpfCutoff = 0.0f, hpfCutoff = 0.0f, sampleRate = 22050.0f;
    float lpfCoef = 0.0f, hpfCoef = 0.0f;
    float lpf[2][3] = {}, hpf[2][3] = {};
    float preGain = 0.0f, dryGain = 0.0f, wetGain = 0.0f;
};

}  // namespace pelmot::reference

#endif
