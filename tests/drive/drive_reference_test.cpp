// pelmot Brumex against a plain model of the drive, over long seeded random runs: parameter
// changes with and without sentinels (out-of-range raw values included), every kind of mode,
// block sizes from 1 frame up, unaligned buffers, and samples on and around the threshold. The
// one-path test programs run them on the library built for their path (PELMOT_DRIVE_LIBRARY).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "drive/drive_machine.h"
#include "host/machine.h"
#include "tests/bits.h"
#include "tests/expected_records.h"
#include "tests/plugins.h"

namespace pelmot {
namespace {

using testing::bitsOf;

const expected::Machine& kRecords = expected::kDriveRecords;
const int kThreshold = kRecords.indexOf("Threshold");
const int kDrive = kRecords.indexOf("Drive");
const int kAmount = kRecords.indexOf("Amount");

std::shared_ptr<Library> driveLibrary() {
#if defined(PELMOT_DRIVE_LIBRARY)
    static std::shared_ptr<Library> library = Library::open(PELMOT_DRIVE_LIBRARY);
#else
    static std::shared_ptr<Library> library = testing::openPlugin("pelmot Brumex");
#endif
    return library;
}

// A NaN of either sign, quiet or signalling, with a payload: the loop must hand on what the plain
// form makes of it, to the bit.
float nanWithPayload(uint32_t payload, bool negative, bool quiet) {
    const uint32_t bits = (negative ? 0x80000000u : 0u) | 0x7F800000u | (quiet ? 0x00400000u : 0u) |
                          (payload & 0x003FFFFFu) | (quiet ? 0u : 1u);
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The raw contents of the parameter fields at a tick, by name; each field left out carries its
// no-value.
struct DriveValues {
    static constexpr uint16_t kUnchanged = 65535;
    uint16_t threshold = kUnchanged;
    uint16_t drive = kUnchanged;
    uint16_t amount = kUnchanged;

    uint16_t& operator[](int index) { return index == kThreshold ? threshold : index == kDrive ? drive : amount; }

    // The first tick's: every default.
    static DriveValues defaults() {
        DriveValues v;
        for (int i = 0; i < kRecords.parameterCount; ++i) v[i] = uint16_t(kRecords.parameters[i].defaultValue);
        return v;
    }
};

// The drive in its plain form, one frame and one channel at a time.
class ReferenceDrive {
public:
    void tick(const DriveValues& v) {
        if (v.threshold != DriveValues::kUnchanged) {
            const double exponent = (double(v.threshold) - 640.0) * double(0.1f) * double(0.05f);
            level_ = float(std::pow(10.0, exponent) * double(32767.0f));
        }
        if (v.drive != DriveValues::kUnchanged) drive_ = float(v.drive);
        if (v.amount != DriveValues::kUnchanged) amount_ = float(v.amount);
    }

    bool work(float* frames, int32_t count, int32_t mode) {
        if (mode == 0 || mode == 2) return false;
        if (mode == 1) return true;
        const double a = double(float(1.0 / 65535.0));
        const double d = double(float(1.0 / 32767.0));
        const double gain = (1.0 - double(amount_) * a) * (1.0 - double(drive_) * d);
        const float size = float(double(drive_) * double(amount_) * a);
        for (int32_t frame = 0; frame < count; ++frame) {
            for (int channel = 0; channel < 2; ++channel) {
                float& sample = frames[2 * frame + channel];
                const float step = sample < 0.0f ? -size : size;
                double out = gain * double(sample);
                if (level_ < std::fabs(sample)) out = out + double(step);
                sample = float(out);
            }
        }
        return true;
    }

    float level() const { return level_; }

private:
    float level_ = 0.0f, drive_ = 0.0f, amount_ = 0.0f;
};

class Run {
public:
    explicit Run(uint32_t seed) : random_(seed) {}

    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
    double uniform(double from, double to) { return std::uniform_real_distribution<double>(from, to)(random_); }

    int32_t value(const ParameterInfo& p) {
        switch (below(4)) {
            case 0:
                return p.minValue;
            case 1:
                return p.maxValue;
            default:
                return std::uniform_int_distribution<int32_t>(p.minValue, p.maxValue)(random_);
        }
    }

    int32_t mode() {
        static const int32_t kOthers[] = {0, 1, 2, 4, 5, 7, -1, INT32_MIN, INT32_MAX, 0x103};
        return chance(0.7) ? (kModeInput | kModeOutput) : kOthers[below(sizeof kOthers / sizeof kOthers[0])];
    }

    int32_t frames() {
        if (chance(0.1)) return 1;
        if (chance(0.05)) return 4096;
        return int32_t(1 + below(300));
    }

    // Mostly audio, with the samples a drive is easy to get wrong on mixed in.
    float sample(float level) {
        const float sign = chance(0.5) ? 1.0f : -1.0f;
        switch (below(13)) {
            case 0:
                return sign * level;
            case 1:
                return sign * std::nextafter(level, INFINITY);
            case 2:
                return sign * std::nextafter(level, 0.0f);
            case 3:
                return sign * 0.0f;
            case 4:
                return sign * float(uniform(0.0, 1e-38));
            case 5:
                return sign * float(uniform(0.0, 2.0 * level));
            case 6:
                return chance(0.5) ? sign * INFINITY : sign * 1e30f;
            case 7:
                return nanWithPayload(uint32_t(random_()), sign < 0.0f, chance(0.5));
            default:
                return float(uniform(-40000.0, 40000.0));
        }
    }

private:
    std::mt19937 random_;
};

void driveAgainstReference(uint32_t seed, int blocks) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Run run(seed);
    Machine machine(driveLibrary());
    auto& object = *static_cast<DriveMachine*>(machine.object());
    ReferenceDrive reference;
    machine.tick();  // the first tick carries the defaults
    reference.tick(DriveValues::defaults());

    std::vector<float> buffer, expected;
    const float guard = 12345.678f;
    for (int block = 0; block < blocks; ++block) {
        if (run.chance(0.3)) {
            DriveValues raw;
            if (run.chance(0.1)) {
                // Whatever the host leaves in the block, sentinel and out-of-range values included.
                for (int i = 0; i < kRecords.parameterCount; ++i) {
                    raw[i] = run.chance(0.3) ? DriveValues::kUnchanged : uint16_t(run.below(65536));
                    machine.writeParameterRaw(i, raw[i]);
                }
                machine.object()->Tick();
            } else {
                for (int i = 0; i < kRecords.parameterCount; ++i) {
                    if (run.chance(0.5)) {
                        const int32_t value = run.value(machine.parameter(i));
                        machine.setParameter(i, value);
                        raw[i] = uint16_t(value);
                    }
                }
                machine.tick();
            }
            reference.tick(raw);
            ASSERT_EQ(bitsOf(object.thresholdLevel), bitsOf(reference.level())) << "block " << block;
        }

        const int32_t frames = run.frames();
        const int32_t mode = run.mode();
        const size_t offset = run.below(4);  // the vector loop's unaligned starts
        buffer.assign(offset + 2 * size_t(frames) + 4, guard);
        for (size_t i = 0; i < 2 * size_t(frames); ++i) buffer[offset + i] = run.sample(reference.level());
        expected = buffer;

        const bool result = machine.work(buffer.data() + offset, frames, mode);
        ASSERT_EQ(result, reference.work(expected.data() + offset, frames, mode)) << "block " << block;
        for (size_t i = 0; i < buffer.size(); ++i) {
            ASSERT_EQ(bitsOf(buffer[i]), bitsOf(expected[i]))
                << "block " << block << ", mode " << mode << ", index " << i << " of " << buffer.size() << ": "
                << buffer[i] << " instead of " << expected[i];
        }
    }
}

TEST(DriveReference, MatchesToTheBitOverLongRandomRuns) {
    for (uint32_t seed : {1u, 20240611u, 0xB00Fu}) driveAgainstReference(seed, 3000);
}

// Every block length from 1 to 40 frames (each path's wide loop, its narrower remainder and its
// last single samples) at every start within 64 bytes, on noise around the threshold, with the
// buffer's neighbours untouched.
TEST(DriveReference, EveryBlockShape) {
    pelmot::Run run(26);  // not the test fixture's Run()
    Machine machine(driveLibrary());
    ReferenceDrive reference;
    DriveValues v = DriveValues::defaults();
    v.threshold = 560;
    v.drive = 20000;
    v.amount = 9000;
    for (int i = 0; i < kRecords.parameterCount; ++i) machine.setParameter(i, v[i]);
    machine.tick();
    reference.tick(v);
    const float guard = -777.25f;
    for (int32_t frames = 1; frames <= 40; ++frames) {
        for (size_t offset = 0; offset < 16; ++offset) {
            std::vector<float> buffer(offset + 2 * size_t(frames) + 16, guard);
            for (size_t i = 0; i < 2 * size_t(frames); ++i) buffer[offset + i] = run.sample(reference.level());
            std::vector<float> expected = buffer;
            ASSERT_TRUE(machine.work(buffer.data() + offset, frames, kModeInput | kModeOutput));
            reference.work(expected.data() + offset, frames, kModeInput | kModeOutput);
            for (size_t i = 0; i < buffer.size(); ++i) {
                ASSERT_EQ(bitsOf(buffer[i]), bitsOf(expected[i]))
                    << frames << " frames from float " << offset << ", index " << i << ": " << buffer[i]
                    << " instead of " << expected[i];
            }
        }
    }
}

// Every Threshold value in range, each at its own level and the floats next to it.
TEST(DriveReference, EveryThresholdValue) {
    Machine machine(driveLibrary());
    auto& object = *static_cast<DriveMachine*>(machine.object());
    ReferenceDrive reference;
    machine.tick();
    reference.tick(DriveValues::defaults());
    const expected::Parameter& record = kRecords.parameters[kThreshold];
    for (int32_t threshold = record.minValue; threshold <= record.maxValue; ++threshold) {
        machine.setParameter(kThreshold, threshold);
        machine.tick();
        DriveValues v;
        v.threshold = uint16_t(threshold);
        reference.tick(v);
        const float level = reference.level();
        ASSERT_EQ(bitsOf(object.thresholdLevel), bitsOf(level)) << threshold;
        std::vector<float> buffer = {level,
                                     -level,
                                     std::nextafter(level, INFINITY),
                                     -std::nextafter(level, INFINITY),
                                     std::nextafter(level, 0.0f),
                                     -std::nextafter(level, 0.0f)};
        std::vector<float> expected = buffer;
        ASSERT_TRUE(machine.work(buffer.data(), 3, kModeInput | kModeOutput));
        reference.work(expected.data(), 3, kModeInput | kModeOutput);
        for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(bitsOf(buffer[i]), bitsOf(expected[i])) << threshold;
    }
}

}  // namespace
}  // namespace pelmot
