// Long seeded sessions through the built library beside the plain model: random parameter values
// (sentinels and values outside the declared ranges among them), sample rates, tick lengths, block
// sizes, modes and Resets. Every output bit, every answer and every derived field must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <random>
#include <utility>

#include "tests/delay/delay.h"
#include "tests/delay/reference_delay.h"
#include "tests/expected_records.h"

namespace pelmot::testing {
namespace {

using reference::DelayValues;

// Equal bits, or both NaN (whose sign and payload the hardware picks).
bool sameSample(float a, float b) { return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b)); }

// Drives the built machine and the plain model through one random session and compares them after
// every tick and block. All choices and samples come from the one generator, so a seed replays its
// session; adding, removing or reordering a draw changes everything drawn after it.
class Session {
public:
    explicit Session(uint32_t seed) : random_(seed) {}

    // Both sides must get the same first tick before anything is compared. Then, of 100 draws, 12
    // are ticks, 2 are Resets and 86 are blocks of work.
    void run(int events) {
        timing_ = randomTiming();
        HostedDelay t(timing_);
        model_.tick(firstValues(), timing_.samplesPerSecond, timing_.samplesPerTick);
        t.machine.tick();
        compareFields(t, "first tick");
        for (int event = 0; event < events; ++event) {
            const int kind = pick(100);
            if (kind < 12) {
                // The timing changes only right before a tick. The model takes rate and tick
                // length as arguments of its tick, so a change at any other moment would not reach
                // it until the next one.
                if (pick(4) == 0) {
                    timing_ = randomTiming();
                    t.machine.setTiming(timing_);
                }
                tick(t);
            } else if (kind < 14) {
                // The model's reset clears the two delay lines and nothing else: write position,
                // filter states and idle state carry on. A difference shows in the blocks that
                // follow.
                t.machine.runCommand(0);
                model_.reset();
            } else {
                work(t, event);
            }
            // A fatal assertion leaves only the helper it stands in, so the loop has to stop
            // itself here; otherwise every later event would fail as well.
            if (::testing::Test::HasFatalFailure()) return;
        }
    }

    int idleTransitions = 0;
    // Counts every block answered with false: those an idle machine declines and those in mode 0.
    int declined = 0;
    int boundaryBlocks = 0;

private:
    // Gives 0 to n - 1; n must be above 0.
    int pick(int n) { return static_cast<int>(random_() % static_cast<uint32_t>(n)); }

    Timing randomTiming() {
        const int32_t rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000};
        Timing timing;
        switch (pick(10)) {
            case 0:
                timing.samplesPerSecond = 1000 + pick(400000);
                break;
            case 1:
                // From 2^24 + 1 upwards a float no longer holds every integer. The model divides
                // the low-pass cutoff by the integer rate and the high-pass cutoff by the rate
                // stored as a float, so only rates like these tell the two divisions apart.
                timing.samplesPerSecond = 16777217 + pick(1000000);
                break;  // beyond a float's integers
            default:
                timing.samplesPerSecond = rates[pick(10)];
                break;
        }
        switch (pick(6)) {
            case 0:
                timing.samplesPerTick = 1 + pick(64);
                break;
            case 1:
                timing.samplesPerTick = 1 + pick(200000);
                break;
            case 2:
                // With 1048577 samples per tick, a length of a single tick already passes the
                // longest delay and is clamped to 1048575. With INT32_MAX, a length of 3 ticks
                // gives 6442450941, which needs the 64-bit product.
                timing.samplesPerTick = pick(50) == 0 ? INT32_MAX : 1048577;
                break;
            default:
                timing.samplesPerTick = 500 + pick(12000);
                break;
        }
        return timing;
    }

    // The defaults that the stand-in's first tick carries.
    static DelayValues firstValues() {
        auto value = [](const char* name) {
            return expected::kDelayRecords.parameters[expected::kDelayRecords.indexOf(name)].defaultValue;
        };
        DelayValues v;
        v.preLevel = static_cast<uint16_t>(value("PreLevel"));
        v.lengthL = static_cast<uint16_t>(value("L:DelayLength"));
        v.lengthR = static_cast<uint16_t>(value("R:DelayLength"));
        v.unit = static_cast<uint8_t>(value("LengthUnit"));
        v.feedBack = static_cast<uint8_t>(value("FeedBack"));
        v.lpf = static_cast<uint16_t>(value("LPF"));
        v.hpf = static_cast<uint16_t>(value("HPF"));
        v.dryLevel = static_cast<uint16_t>(value("DryLevel"));
        v.wetLevel = static_cast<uint16_t>(value("WetLevel"));
        return v;
    }

    // A third of the draws are 65535, which leaves the gain as it was. The others are mostly 0 to
    // 1280, one in ten 1281 to 1980. A level of 960 is a gain of 1; 1980 is 102 dB, a gain of
    // about 126000.
    uint16_t level() {
        if (pick(3) == 0) return 65535;
        return static_cast<uint16_t>(pick(10) == 0 ? 1281 + pick(700) : pick(1281));
    }
    // The widest draw ends at 65534, so the sentinel comes only from the first line. It can give
    // 0, which the conversion raises to one sample.
    uint16_t length() {
        if (pick(3) == 0) return 65535;
        switch (pick(5)) {
            case 0:
                return static_cast<uint16_t>(pick(65535));
            case 1:
                return static_cast<uint16_t>(1 + pick(10000));
            default:
                return static_cast<uint16_t>(1 + pick(300));
        }
    }
    // Cutoffs above the sample rate are drawn too: 20000 at a rate of 8000 would give 2.5, and the
    // coefficient is held at 1.
    uint16_t cutoff() {
        if (pick(3) == 0) return 65535;
        return static_cast<uint16_t>(pick(8) == 0 ? pick(65535) : pick(20001));
    }

    // The valid units, from the records: a unit added there is drawn here too.
    static int unitCount() {
        const expected::Machine& delay = expected::kDelayRecords;
        return delay.parameters[delay.indexOf("LengthUnit")].maxValue + 1;
    }

    void tick(HostedDelay& t) {
        DelayValues v;
        v.preLevel = level();
        v.lengthL = length();
        v.lengthR = length();
        // One in six of the units actually set is anything from 0 to 254. The model treats each
        // unit other than 0, 1 and 2 as 256ths of a tick.
        v.unit = static_cast<uint8_t>(pick(3) == 0 ? 255 : (pick(6) == 0 ? pick(255) : pick(unitCount())));
        // Short tails often enough to see idle transitions: feedback near 64 or small delays.
        v.feedBack = static_cast<uint8_t>(pick(3) == 0 ? 255 : (pick(8) == 0 ? pick(255) : 40 + pick(50)));
        v.lpf = cutoff();
        v.hpf = cutoff();
        v.dryLevel = level();
        v.wetLevel = level();
        const std::pair<int, uint32_t> fields[] = {
            {kPreLevel, v.preLevel}, {kLengthL, v.lengthL},   {kLengthR, v.lengthR},
            {kLengthUnit, v.unit},   {kFeedBack, v.feedBack}, {kLpf, v.lpf},
            {kHpf, v.hpf},           {kDryLevel, v.dryLevel}, {kWetLevel, v.wetLevel},
        };
        static_assert(std::size(fields) == kDelayParameterCount, "every field written");
        for (auto [index, value] : fields) t.raw(index, value);
        t.machine.object()->Tick();
        model_.tick(v, timing_.samplesPerSecond, timing_.samplesPerTick);
        compareFields(t, "tick");
    }

    int32_t blockSize() {
        switch (pick(4)) {
            case 0:
                return 1 + pick(8);
            case 1:
                return 1 + pick(4096);
            default:
                return 1 + pick(600);
        }
    }

    void work(HostedDelay& t, int event) {
        int32_t count = blockSize();
        int32_t mode;
        // Out of 20: 9 blocks with input and output, 6 output only, 2 input only, 1 in mode 0 and
        // 2 with 32 random bits. For those the model looks only at bit 0 and at whether the mode
        // is zero.
        const int m = pick(20);
        if (m < 9)
            mode = kProcess;
        else if (m < 15)
            mode = kModeOutput;  // long stretches without input let the machine go idle
        else if (m < 17)
            mode = kModeInput;
        else if (m < 18)
            mode = 0;
        else
            mode = static_cast<int32_t>(random_());
        // Now and then a block without input that ends exactly where the tail runs out, or a
        // frame before: going idle a frame early or late shows in the fields compared after it.
        if ((mode & 1) == 0 && mode != 0 && !model_.idle && pick(3) == 0) {
            // The frames left until silentCount reaches tailLength + 256. With a tail of 1000 and
            // 1156 silent frames, 100 are left: a block of 100 goes idle, one of 99 does not. A
            // tick may have shortened the tail, so the result can be zero or negative, and then
            // the block keeps its random size.
            const long long left = static_cast<long long>(model_.tailLength) + 256 - model_.silentCount;
            if (left >= 1 && left <= 8192) {
                count = static_cast<int32_t>(std::max<long long>(1, left - pick(2)));
                ++boundaryBlocks;
            }
        }

        std::vector<float> frames(2 * static_cast<size_t>(count));
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        // The limiter's highest level is 32767, so the larger scale drives many echoes into it.
        const float scale = pick(4) == 0 ? 80000.0f : 20000.0f;
        for (float& x : frames) {
            // About one sample in 2000 is NaN and one in 2000 infinite. The model writes 0 into
            // the line for them but mixes the raw sample into the dry output, hence the comparison
            // that accepts any NaN for a NaN.
            const int r = pick(2000);
            if (r == 0)
                x = std::numeric_limits<float>::quiet_NaN();
            else if (r == 1)
                x = pick(2) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
            else
                x = noise(random_) * scale;
        }
        // Both sides work in place, so the model needs its own copy made before the machine runs.
        // When a block is declined the copy still holds the input, and the comparison below then
        // demands that the machine left its buffer untouched.
        std::vector<float> expected = frames;
        const bool wasIdle = model_.idle;
        const bool answer = t.machine.work(frames.data(), count, mode);
        const bool expectedAnswer = model_.work(expected.data(), count, mode);
        ASSERT_EQ(answer, expectedAnswer) << "event " << event << " mode " << mode << " count " << count;
        for (size_t i = 0; i < frames.size(); ++i)
            ASSERT_TRUE(sameSample(frames[i], expected[i]))
                << "event " << event << " sample " << i << ": " << frames[i] << " vs " << expected[i];
        if (!wasIdle && model_.idle) ++idleTransitions;
        if (!answer) ++declined;
        compareFields(t, "work");
    }

    // The filters are represented by the right high-pass output, the last value of the right
    // channel's chain.
    void compareFields(HostedDelay& t, const char* after) {
        const DelayMachine& d = t.d();
        ASSERT_EQ(d.targetDelayL, model_.target[0]) << after;
        ASSERT_EQ(d.targetDelayR, model_.target[1]) << after;
        ASSERT_EQ(d.lengthUnit, model_.unit) << after;
        ASSERT_EQ(d.tailLength, model_.tailLength) << after;
        ASSERT_EQ(d.idle, model_.idle) << after;
        ASSERT_EQ(d.silentCount, model_.silentCount) << after;
        ASSERT_EQ(d.writePos, model_.writePos) << after;
        ASSERT_EQ(bitsOf(d.feedback), bitsOf(model_.feedback)) << after;
        ASSERT_TRUE(sameSample(d.lpfCoef, model_.lpfCoef)) << after;
        ASSERT_TRUE(sameSample(d.hpfCoef, model_.hpfCoef)) << after;
        ASSERT_TRUE(sameSample(d.feedbackSampleL, model_.fbSample[0])) << after;
        ASSERT_TRUE(sameSample(d.feedbackSampleR, model_.fbSample[1])) << after;
        ASSERT_TRUE(sameSample(d.hpfStateR.high, model_.hpf[1][0])) << after;
        ASSERT_EQ(bitsOf(d.preGain), bitsOf(model_.preGain)) << after;
        ASSERT_EQ(bitsOf(d.dryGain), bitsOf(model_.dryGain)) << after;
        ASSERT_EQ(bitsOf(d.wetGain), bitsOf(model_.wetGain)) << after;
    }

    std::mt19937 random_;
    // The timing last given to the machine; each model tick must use the same one.
    Timing timing_;
    reference::Delay model_;
};

TEST(DelayReference, LongRandomSessionsAgreeBitForBit) {
    int idleTransitions = 0, declined = 0, boundaryBlocks = 0;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Session session(seed);
        session.run(800);
        // Each seed starts a new machine, model and generator, so the seed in the trace is enough
        // to replay a failing session alone.
        if (HasFatalFailure()) return;
        idleTransitions += session.idleTransitions;
        declined += session.declined;
        boundaryBlocks += session.boundaryBlocks;
    }
    // The sessions are only worth their time if they cross into idle and back.
    RecordProperty("idleTransitions", idleTransitions);
    EXPECT_GT(idleTransitions, 10) << declined;
    EXPECT_GT(declined, 10);
    EXPECT_GT(boundaryBlocks, 10);
}

}  // namespace
}  // namespace pelmot::testing
