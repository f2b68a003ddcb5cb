// The build of the block loop that a machine takes, against the instruction sets the processor
// reports through the compiler's own runtime (which also asks the system what it saves). Every
// other test in the program runs on that path; the one-path programs run them on each path.
#include <gtest/gtest.h>

#include <random>

#include "delay/signal_path.h"
#include "tests/delay/delay.h"
#include "tests/delay/reference_delay.h"
#include "tests/instruction_sets.h"

namespace pelmot::testing {
namespace {

TEST(DelayPath, ChosenOnceAtInitialisation) {
    const int32_t widest = widestSupported();
    HostedDelay t;
    const int32_t chosen = t.d().signalPath;
#if defined(PELMOT_DELAY_PATH)
    // A one-path library takes its path, or the widest below it where the processor lacks it.
    if (PELMOT_DELAY_PATH > widest) {
        EXPECT_EQ(chosen, widest);
        GTEST_SKIP() << "this processor does not run the " << delay_path::kPathNames[PELMOT_DELAY_PATH]
                     << " path; the tests here ran on " << delay_path::kPathNames[widest];
    }
    EXPECT_EQ(chosen, PELMOT_DELAY_PATH);
#else
    EXPECT_EQ(chosen, widest);
#endif
    // Work and Tick leave the choice alone.
    std::vector<float> frames(512, 1000.0f);
    t.machine.tick();
    t.work(frames);
    EXPECT_EQ(t.d().signalPath, chosen);
}

// The loop takes two frames at a time only where both delays are 2 frames or more, and only
// while two more frames follow; every other frame goes one at a time. Delays at and beside that
// boundary, the longest delay, and every block length up to 9 frames and beyond, each beside the
// plain model: loud noise (the limiter at work) with a NaN now and then, feedback near 1.
TEST(DelayPath, ShortDelaysAndEveryBlockShapeAsThePlainModel) {
    struct Lengths {
        uint16_t unit, left, right;
    };
    const Lengths cases[] = {
        {2, 1, 1}, {2, 1, 2}, {2, 2, 1}, {2, 2, 2},     {2, 3, 2},
        {2, 2, 3}, {2, 4, 4}, {2, 7, 5}, {2, 300, 301}, {0, 200, 200}};  // 200 ticks: the longest delay, 1048575 frames
    const int32_t blockLengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 64, 255, 256, 1000};
    std::mt19937 random(14);
    std::uniform_real_distribution<float> noise(-60000.0f, 60000.0f);
    for (const Lengths& lengths : cases) {
        SCOPED_TRACE("lengths " + std::to_string(lengths.left) + " and " + std::to_string(lengths.right) + " in unit " +
                     std::to_string(lengths.unit));
        HostedDelay t;
        reference::Delay model;
        reference::DelayValues first;
        first.preLevel = 960;
        first.lengthL = 3;
        first.lengthR = 4;
        first.unit = 0;
        first.feedBack = 96;
        first.lpf = 20000;
        first.hpf = 0;
        first.dryLevel = 960;
        first.wetLevel = 960;
        const Timing timing;
        t.machine.tick();
        model.tick(first, timing.samplesPerSecond, timing.samplesPerTick);
        reference::DelayValues v;
        v.preLevel = 1100;
        v.lengthL = lengths.left;
        v.lengthR = lengths.right;
        v.unit = static_cast<uint8_t>(lengths.unit);
        v.feedBack = 126;
        v.lpf = 9000;
        v.hpf = 150;
        t.tickRaw({{kPreLevel, v.preLevel},
                   {kLengthL, v.lengthL},
                   {kLengthR, v.lengthR},
                   {kLengthUnit, v.unit},
                   {kFeedBack, v.feedBack},
                   {kLpf, v.lpf},
                   {kHpf, v.hpf}});
        model.tick(v, timing.samplesPerSecond, timing.samplesPerTick);
        for (int round = 0; round < 3; ++round) {
            for (const int32_t count : blockLengths) {
                std::vector<float> frames(2 * static_cast<size_t>(count));
                for (float& x : frames)
                    x = random() % 500 == 0 ? std::numeric_limits<float>::quiet_NaN() : noise(random);
                std::vector<float> expected = frames;
                const int32_t mode = round == 2 ? 2 : 3;  // the last round without input
                ASSERT_EQ(t.work(frames, mode), model.work(expected.data(), count, mode));
                for (size_t i = 0; i < frames.size(); ++i) {
                    ASSERT_TRUE(bitsOf(frames[i]) == bitsOf(expected[i]) ||
                                (std::isnan(frames[i]) && std::isnan(expected[i])))
                        << "round " << round << ", block of " << count << ", sample " << i << ": " << frames[i]
                        << " where the model gives " << expected[i];
                }
                ASSERT_EQ(t.d().writePos, model.writePos);
                ASSERT_EQ(bitsOf(t.d().feedbackSampleL), bitsOf(model.fbSample[0]));
                ASSERT_EQ(bitsOf(t.d().feedbackSampleR), bitsOf(model.fbSample[1]));
                ASSERT_EQ(bitsOf(t.d().lpfCoef), bitsOf(model.lpfCoef));
                ASSERT_EQ(bitsOf(t.d().hpfCoef), bitsOf(model.hpfCoef));
                ASSERT_EQ(bitsOf(t.d().lpfStateL.low), bitsOf(model.lpf[0][1]));
                ASSERT_EQ(bitsOf(t.d().hpfStateR.band), bitsOf(model.hpf[1][2]));
            }
        }
    }
}

}  // namespace
}  // namespace pelmot::testing
