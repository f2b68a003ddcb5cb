// The delay's signal path through the built library: echoes, limiter, filters, activity, Reset
// and the handling of hostile input.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "tests/delay/delay.h"

namespace pelmot::testing {
namespace {

// The echo found in one frame is held in feedbackSampleL or feedbackSampleR and enters the line
// with the next frame, so each pass after the first takes D + 1 frames and echo k falls on frame k
// * D + (k - 1). For D = 7 that is 7, 15, 23. The right delay is 3 samples longer, so swapped
// channels would show up as echoes on the wrong frames.
TEST(DelayLineEchoes, ImpulseComesBackAfterDThen2DPlusOne) {
    struct Case {
        uint32_t length, feedBack;
        float factor;
    };
    // The factor is (feedBack - 64) / 64: 96 gives 0.5, 112 gives 0.75, and 32 gives -0.5, which
    // turns the sign of the echo at each pass.
    const Case cases[] = {{1, 96, 0.5f}, {2, 112, 0.75f}, {7, 32, -0.5f}, {100, 96, 0.5f}, {333, 112, 0.75f}};
    for (const Case& c : cases) {
        auto t = delayInSamples(c.length, c.length + 3, c.feedBack);
        const int32_t d = static_cast<int32_t>(c.length);
        const int32_t dR = d + 3;
        const int32_t frames = 3 * dR + 10;
        for (int32_t n = 0; n < frames; ++n) {
            const float in = n == 0 ? 1000.0f : 0.0f;
            t->frame(in, in);
            float expectL = 0.0f, expectR = 0.0f, echo = 1000.0f;
            // Forty passes are more than fit into a run: the shortest delay, D = 1, has its echoes
            // on frames 1, 3, 5 up to 21, which is 11 within its 22 frames. The positions rise
            // with k, so at most one k matches per channel.
            for (int k = 1; k <= 40; ++k) {
                echo *= c.factor;
                if (n == k * d + (k - 1)) expectL = echo;
                if (n == k * dR + (k - 1)) expectR = echo;
            }
            // Equality can be exact because the factors are short binary fractions: 1000 at 0.75
            // goes 750, 562.5, 421.875, and no echo reached within the run needs rounding. On the
            // frames between echoes the sample must be exactly 0.
            ASSERT_EQ(t->d().feedbackSampleL, expectL) << "D " << d << " frame " << n;
            ASSERT_EQ(t->d().feedbackSampleR, expectR) << "D " << dR << " frame " << n;
        }
    }
}

// With feedBack at 64 the factor is 0, so nothing comes back from the lines and the output is the
// dry term alone, whatever the lines hold.
TEST(DelayLineEchoes, NoFeedbackLeavesTheDryInputAlone) {
    // The seed is fixed so that a failure repeats. Standard libraries may map the generator to
    // floats differently, so the expected values are computed from the input and not stored as
    // constants.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-32768.0f, 32768.0f);
    for (uint32_t dry : {960u, 0u, 1280u, 777u}) {
        HostedDelay t;
        t.machine.setParameter(kFeedBack, 64);
        t.machine.setParameter(kDryLevel, static_cast<int32_t>(dry));
        t.machine.setParameter(kPreLevel, 1280);
        t.machine.tick();
        const float gain = t.d().dryGain;
        for (int block = 0; block < 4; ++block) {
            std::vector<float> frames(2 * 3000), input;
            for (float& x : frames) x = noise(random);
            input = frames;
            ASSERT_TRUE(t.work(frames));
            // The product of two floats is exact in double, so the cast is the one rounding and
            // the results can be compared for equality.
            for (size_t i = 0; i < frames.size(); ++i)
                ASSERT_EQ(frames[i], static_cast<float>(static_cast<double>(input[i]) * gain)) << i;
        }
    }
}

// One echo of magnitude x through a pre-gain of 1: the limiter's output enters the low-pass filter
// at rest, whose high output becomes x * K.
TEST(DelayLimiter, LevelsAndTheStrictTest) {
    struct Case {
        float in, limited;
    };
    // The expected levels are steps of 32767 / 30. A magnitude above 16 steps (17475.73) drops to
    // the highest step strictly below it: 25000 lies between 22 steps (24029.13) and 23 (25121.37)
    // and gives 24029.13. Because the test is strict, 32767 itself falls to 29 steps, while
    // 32767.5 gives the full 32767. Smaller magnitudes pass unchanged, and the sign is kept.
    const Case cases[] = {
        {40000.0f, 32767.0f},
        {-40000.0f, -32767.0f},
        {32767.0f, 31674.767578125f},
        {32767.5f, 32767.0f},
        {31674.0f, 30582.533203125f},
        {30000.0f, 29490.30078125f},
        {25000.0f, 24029.1328125f},
        {20000.0f, 19660.19921875f},
        {-20000.0f, -19660.19921875f},
        {18000.0f, 17475.732421875f},
        {17476.0f, 17475.732421875f},
        {17000.0f, 17000.0f},
        {-17475.0f, -17475.0f},
        {100.0f, 100.0f},
        {1e30f, 32767.0f},
    };
    for (const Case& left : cases) {
        // The right channel takes a full clamp, an untouched value and the strict edge in turn.
        // The picks are by index, so they must be adjusted if rows are added to or moved within
        // the table.
        for (const Case& right : {cases[0], cases[11], cases[2]}) {  // each channel on its own
            auto t = delayInSamples(1, 1, 96);                       // echo one frame later, times 0.5
            // Doubling the input cancels the factor of 0.5, and both are powers of two, so the
            // echo is exactly the value in the table.
            t->frame(2.0f * left.in, 2.0f * right.in);
            t->frame(0.0f, 0.0f);
            const DelayMachine& d = t->d();
            // The feedback sample is taken ahead of the limiter: an echo of 40000 stays 40000
            // here, and only the filter input is limited.
            ASSERT_EQ(d.feedbackSampleL, left.in);
            EXPECT_EQ(d.lpfStateL.high, static_cast<float>(static_cast<double>(left.limited) * kK)) << left.in;
            EXPECT_EQ(d.lpfStateR.high, static_cast<float>(static_cast<double>(right.limited) * kK)) << right.in;
        }
    }
}

// A low-pass coefficient of 0 keeps the filter's low output at 0, since each step adds the
// coefficient times the band to it. The high-pass then gets silence, so the output must equal the
// input bit by bit in value, even with strong feedback.
TEST(DelayFilters, LowPassZeroSilencesTheWet) {
    auto t = delayInSamples(5, 9, 120);
    t->tickRaw({{kLpf, 0}, {kHpf, 3000}, {kPreLevel, 1280}});
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-30000.0f, 30000.0f);
    std::vector<float> frames(2 * 2000), input;
    for (float& x : frames) x = noise(random);
    input = frames;
    ASSERT_TRUE(t->work(frames));
    // Without this check the test would also pass if the lines were simply empty.
    EXPECT_NE(t->d().feedbackSampleL, 0.0f);  // echoes circle in the lines
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i], input[i]) << i;
}

TEST(DelayFilters, HighPassZeroPassesTheLowPassOutput) {
    auto t = delayInSamples(3, 4, 100);
    t->tickRaw({{kLpf, 5000}, {kWetLevel, 1000}});
    // A reference to the live object, so the filter states read in the loop are those left by the
    // frame just processed.
    const DelayMachine& d = t->d();
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-30000.0f, 30000.0f);
    for (int n = 0; n < 3000; ++n) {
        const float inL = noise(random), inR = noise(random);
        auto [outL, outR] = t->frame(inL, inR);
        // With a high-pass coefficient of 0 its low and band never leave 0, so high = input - low
        // - band is the input itself, which is the low output of the low-pass.
        ASSERT_EQ(d.hpfStateL.high, d.lpfStateL.low) << n;
        ASSERT_EQ(d.hpfStateR.high, d.lpfStateR.low) << n;
        ASSERT_EQ(d.hpfStateL.low, 0.0f);
        ASSERT_EQ(d.hpfStateL.band, 0.0f);
        // The whole sum is formed in double and rounded to float once. Rounding the wet and dry
        // terms separately could differ in the last bit and fail the comparison.
        ASSERT_EQ(outL,
                  static_cast<float>(d.lpfStateL.low * 65534.0 * d.wetGain + inL * static_cast<double>(d.dryGain)));
        ASSERT_EQ(outR,
                  static_cast<float>(d.lpfStateR.low * 65534.0 * d.wetGain + inR * static_cast<double>(d.dryGain)));
    }
}

TEST(DelayFilters, CoefficientsDecayPerFrameUntilTheNextTick) {
    auto t = delayInSamples(10, 10, 96, Timing{44100, 5512});
    t->tickRaw({{kHpf, 1000}});
    const float lpf = t->d().lpfCoef, hpf = t->d().hpfCoef;
    std::vector<float> frames(2 * 5512, 1.0f);
    t->work(frames);
    float expectLpf = lpf, expectHpf = hpf;
    // The decay is replayed frame by frame with a cast each time, because the stored coefficient
    // is rounded to float after every step. A single power of 0.9999 would miss those roundings;
    // it serves only for the rough check below, where 0.9999 to the 5512th is about 0.576.
    for (int n = 0; n < 5512; ++n) {
        expectLpf = static_cast<float>(expectLpf * static_cast<double>(0.9999f));
        expectHpf = static_cast<float>(expectHpf * static_cast<double>(0.9999f));
    }
    EXPECT_EQ(t->d().lpfCoef, expectLpf);
    EXPECT_EQ(t->d().hpfCoef, expectHpf);
    EXPECT_NEAR(t->d().lpfCoef / lpf, 0.576, 0.001);
    // A Tick that brings no new values must still set both coefficients back to their full values.
    t->tickRaw({});
    EXPECT_EQ(t->d().lpfCoef, lpf);
    EXPECT_EQ(t->d().hpfCoef, hpf);
}

// Blocks without input run on until the echoes are gone: the block that brings silentCount to
// tailLength + 256 still answers true, the next one false.
TEST(DelayActivity, IdleAfterTheTail) {
    struct Case {
        uint32_t length, feedBack;
        int32_t block;
    };
    const Case cases[] = {{100, 64, 64}, {1000, 112, 1000}, {1, 96, 1}, {50, 100, 5000}, {700, 30, 333}};
    for (const Case& c : cases) {
        auto t = delayInSamples(c.length, c.length / 2 + 1, c.feedBack);
        t->tickRaw({});  // the tail of these values
        const int32_t tail = t->d().tailLength;
        ASSERT_GT(tail, 0);

        // The odd fill value reveals any write: a declined block has to leave the buffer as it
        // was.
        std::vector<float> untouched(2 * c.block, 123.0f);
        EXPECT_FALSE(t->work(untouched, kModeOutput)) << "starts idle";
        EXPECT_EQ(untouched, std::vector<float>(2 * c.block, 123.0f));

        std::vector<float> frames(2 * c.block, 500.0f);
        EXPECT_TRUE(t->work(frames, kProcess));
        EXPECT_FALSE(t->d().idle);
        int64_t silent = 0;
        // The count grows by whole blocks and may overshoot the bound. With a tail of 100 the
        // bound is 356, and blocks of 64 count 64, 128 and so on to 320, then 384: the sixth is
        // the last to answer true.
        while (silent < int64_t(tail) + 256) {
            std::fill(frames.begin(), frames.end(), 777.0f);
            ASSERT_TRUE(t->work(frames, kModeOutput)) << "silent " << silent << " tail " << tail;
            silent += c.block;
            EXPECT_EQ(t->d().silentCount, silent);
            EXPECT_NE(frames[0], 777.0f) << "the wet signal alone is written";
        }
        EXPECT_TRUE(t->d().idle);
        std::fill(frames.begin(), frames.end(), 777.0f);
        EXPECT_FALSE(t->work(frames, kModeOutput));
        EXPECT_EQ(frames, std::vector<float>(2 * c.block, 777.0f));
        // Input wakes it again.
        EXPECT_TRUE(t->work(frames, kModeInput));
        EXPECT_FALSE(t->d().idle);
        EXPECT_EQ(t->d().silentCount, 0);
    }
}

// A sound, then a Tick that brings a longer tail, then silence: the delay runs on into the new
// tail, so the echoes of the sound come. At the first Tick the tail before it is that of the
// constructor's zero delays.
TEST(DelayActivity, ATickThatLengthensTheTailKeepsTheEchoesOfWhatCameBefore) {
    struct Case {
        const char* what;
        bool firstTick;  // the sound comes right after the first Tick (with the defaults)
        // An initializer_list does not own its elements. They live as long as the cases array
        // because they are written directly in its initialiser; a Case returned from a function
        // would point to dead storage.
        std::initializer_list<std::pair<int, uint32_t>> before, after;  // lengths in samples
        // For the higher feedback this is the second echo, 2 * 2000 + 1, which a tail covering
        // just one pass would cut off.
        int32_t echo;  // frames after the sound's start that an echo comes back
    };
    const Case cases[] = {
        {"a hit in the first tick", true, {}, {}, 3 * 5292},
        {"a longer delay",
         false,
         {{kLengthL, 100}, {kLengthR, 100}, {kFeedBack, 64}},
         {{kLengthL, 5000}, {kLengthR, 5000}, {kFeedBack, 96}},
         5000},
        {"a higher feedback", false, {{kLengthL, 2000}, {kLengthR, 2000}, {kFeedBack, 64}}, {{kFeedBack, 127}}, 4001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostedDelay t(Timing{44100, 5292});
        t.machine.tick();
        if (!c.firstTick) {
            std::vector<std::pair<int, uint32_t>> fields = {{kLengthUnit, 2}};
            fields.insert(fields.end(), c.before.begin(), c.before.end());
            // Every field gets its no-value first, so that the Tick takes over only the fields
            // written after this loop.
            for (int i = 0; i < t.machine.parameterCount(); ++i)
                t.raw(i, static_cast<uint32_t>(t.machine.parameter(i).noValue));
            for (auto [index, value] : fields) t.raw(index, value);
            t.machine.object()->Tick();
            t.tickRaw({});  // the tail of these values
        }
        std::vector<float> hit(2 * 64, 1000.0f);
        ASSERT_TRUE(t.work(hit, kProcess));
        // The new values must arrive after the hit is in the lines; set earlier, they would
        // already be in force when the sound starts and the change of tail would go untested.
        if (!c.firstTick) t.tickRaw(c.after);
        float peak = 0.0f;
        std::vector<float> block(2 * 64);
        // The hit filled frames 0 to 63, so silence starts at 64. Only blocks that reach past the
        // expected echo count towards the peak: for 5000 these are the ones starting at 4992 and
        // 5056. Earlier echoes therefore cannot satisfy the test.
        for (int32_t at = 64; at < c.echo + 64; at += 64) {
            std::fill(block.begin(), block.end(), 0.0f);
            // Going idle before the echo leaves the peak at 0, which fails the check after the
            // loop.
            if (!t.work(block, kModeOutput)) break;
            if (at + 64 > c.echo)
                for (float x : block) peak = std::max(peak, std::fabs(x));
        }
        EXPECT_GT(peak, 100.0f) << "no echo " << c.echo << " frames after the sound";
    }
}

// Mode 0 changes nothing; any mode with bit 0 set counts as input, any other as none.
TEST(DelayActivity, ModeBits) {
    struct Case {
        int32_t mode;
        bool input;
    };
    // In two's complement -1 has bit 0 set, while -2 and INT32_MIN have it clear although they are
    // not zero. A test for a positive or nonzero mode would get these wrong.
    const Case cases[] = {{1, true},  {3, true},  {5, true},   {-1, true},        {INT32_MAX, true},
                          {2, false}, {4, false}, {-2, false}, {INT32_MIN, false}};
    for (bool active : {false, true}) {
        // Machines built here go through identical steps, so any two of them are twins and a
        // difference in later results comes from the mode alone.
        auto make = [active] {
            auto t = delayInSamples(20, 30, 100);
            std::vector<float> warm(2 * 64, 1000.0f);
            if (active) t->work(warm, kProcess);
            return t;
        };
        auto t = make();
        std::vector<unsigned char> before(sizeof(DelayMachine));
        // The bytes are compared with later bytes of the same object. Twins are compared field by
        // field instead, as padding or pointers may differ between two objects.
        std::memcpy(before.data(), static_cast<const void*>(t->machine.object()), before.size());
        std::vector<float> frames(2 * 64, 5.0f);
        EXPECT_FALSE(t->work(frames, 0));
        EXPECT_EQ(frames, std::vector<float>(frames.size(), 5.0f));
        EXPECT_EQ(std::memcmp(before.data(), static_cast<const void*>(t->machine.object()), before.size()), 0);

        for (const Case& c : cases) {
            // A new pair for each mode keeps the state left by one mode out of the next.
            auto u = make(), v = make();
            std::vector<float> a(2 * 64, 5.0f), b = a;
            const bool answer = u->work(a, c.mode);
            EXPECT_EQ(answer, v->work(b, c.input ? kModeInput : kModeOutput)) << c.mode;
            EXPECT_EQ(a, b) << c.mode;
            EXPECT_EQ(u->d().idle, v->d().idle);
            EXPECT_EQ(u->d().silentCount, v->d().silentCount);
            EXPECT_EQ(u->d().writePos, v->d().writePos);
            if (!c.input && !active) {
                EXPECT_FALSE(answer) << "an idle machine declines a block without input";
                EXPECT_EQ(a, std::vector<float>(a.size(), 5.0f));
            }
        }

        // Without input the buffer is never read: the output is that of silence.
        if (active) {
            // The warm-up of 64 frames is longer than the delay of 20, so echoes are already
            // sounding and the first output must be nonzero. One twin gets a buffer of 5s marked
            // as having no input, the other real zeros as input; equal output shows the 5s were
            // ignored.
            auto u = make(), v = make();
            std::vector<float> a(2 * 64, 5.0f), b(2 * 64, 0.0f);
            EXPECT_TRUE(u->work(a, kModeOutput));
            EXPECT_TRUE(v->work(b, kProcess));
            EXPECT_EQ(a, b);
            EXPECT_NE(a[0], 0.0f);
        }
    }
}

TEST(DelayActivity, NothingMovesWhileIdle) {
    auto t = delayInSamples(10, 10, 64);
    std::vector<float> frames(2 * 100, 300.0f);
    t->work(frames, kProcess);
    std::fill(frames.begin(), frames.end(), 0.0f);
    while (t->work(frames, kModeOutput)) {
    }
    std::vector<unsigned char> before(sizeof(DelayMachine));
    std::memcpy(before.data(), static_cast<const void*>(t->machine.object()), before.size());
    // Repeated calls would expose a counter or write position that creeps while the machine is
    // idle.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(t->work(frames, kModeOutput));
    EXPECT_EQ(std::memcmp(before.data(), static_cast<const void*>(t->machine.object()), before.size()), 0);
}

TEST(DelayCommands, ResetClearsOnlyTheLines) {
    auto t = delayInSamples(40, 60, 110);
    t->tickRaw({{kHpf, 200}, {kLpf, 3000}});
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-20000.0f, 20000.0f);
    std::vector<float> frames(2 * 500);
    for (float& x : frames) x = noise(random);
    t->work(frames, kProcess);
    DelayMachine& d = t->d();
    // These are copies by value, since d refers to the live object that the command acts on.
    const DelayMachine::SvfState lpfL = d.lpfStateL, hpfR = d.hpfStateR;
    const float fbL = d.feedbackSampleL, fbR = d.feedbackSampleR;
    const int32_t pos = d.writePos;
    // If the feedback samples were 0, the checks that they survive the command would prove
    // nothing.
    ASSERT_NE(fbL, 0.0f);
    ASSERT_NE(fbR, 0.0f);

    t->machine.runCommand(0);
    for (int32_t i = 0; i < DelayMachine::kLineLength; ++i) {
        // FAIL leaves the test at the first bad slot, where an EXPECT would print a line for each
        // slot of the ring.
        if (d.delayLineL[i] != 0.0f || d.delayLineR[i] != 0.0f) FAIL() << "slot " << i << " kept";
    }
    EXPECT_EQ(d.feedbackSampleL, fbL);
    EXPECT_EQ(d.feedbackSampleR, fbR);
    EXPECT_EQ(d.writePos, pos);
    EXPECT_EQ(d.lpfStateL.high, lpfL.high);
    EXPECT_EQ(d.lpfStateL.low, lpfL.low);
    EXPECT_EQ(d.hpfStateR.band, hpfR.band);
    EXPECT_FALSE(d.idle);

    // The next frame still writes the last feedback samples into the cleared lines.
    t->frame(10.0f, -10.0f);
    // The slot is the position saved before the frame, because the frame writes there and then
    // moves on. One feedback sample per channel thus outlives the command and can still echo.
    EXPECT_EQ(d.delayLineL[pos], 10.0f + fbL);
    EXPECT_EQ(d.delayLineR[pos], -10.0f + fbR);
}

TEST(DelayHooks, MonoWorkAndTheIgnoredHooksDoNothing) {
    auto t = delayInSamples(10, 10, 100);
    std::vector<float> frames(2 * 32, 400.0f);
    t->work(frames, kProcess);
    DelayMachine& d = t->d();
    std::vector<unsigned char> before(sizeof(DelayMachine));
    std::memcpy(before.data(), static_cast<const void*>(&d), before.size());
    std::fill(frames.begin(), frames.end(), 9.0f);
    // The machine was made active above, so the refusal is not due to idleness.
    EXPECT_FALSE(d.MonoWork(frames.data(), 32, kProcess));
    d.Hook20(5);
    d.Hook24(-5);
    EXPECT_EQ(d.Position18(3), -1);
    EXPECT_EQ(std::memcmp(before.data(), static_cast<const void*>(&d), before.size()), 0);
    EXPECT_EQ(frames, std::vector<float>(frames.size(), 9.0f));
}

// Block boundaries within a run of input change nothing, and two machines agree.
TEST(DelayProperties, BlockSizesDoNotMatter) {
    std::mt19937 random(13);
    std::uniform_real_distribution<float> noise(-40000.0f, 40000.0f);
    std::vector<float> input(2 * 20000);
    for (float& x : input) x = noise(random);
    // Each call builds a new machine with the same settings and works on its own copy of the
    // input, so the runs differ only in how the frames are cut.
    auto run = [&](std::vector<int32_t> sizes) {
        auto t = delayInSamples(333, 1234, 120);
        t->tickRaw({{kLpf, 6000}, {kHpf, 300}, {kPreLevel, 1100}});
        std::vector<float> out = input;
        size_t at = 0;
        for (size_t i = 0; at < out.size() / 2; ++i) {
            // The sizes repeat in a cycle and the last block is cut to what remains. The sizes
            // 4096, 7, 1, 256 add up to 4360 frames; after four rounds (17440) the next block
            // shrinks from 4096 to 2560.
            const int32_t n = std::min<int32_t>(sizes[i % sizes.size()], static_cast<int32_t>(out.size() / 2 - at));
            // EXPECT and not ASSERT: the latter returns without a value, which a lambda returning
            // a vector does not allow.
            EXPECT_TRUE(t->machine.work(out.data() + 2 * at, n, kProcess));
            at += n;
        }
        return out;
    };
    const std::vector<float> whole = run({20000});
    EXPECT_EQ(run({1}), whole);
    EXPECT_EQ(run({4096, 7, 1, 256}), whole);
    // Repeating the first run shows that the output does not depend on leftover or uninitialised
    // state.
    EXPECT_EQ(run({20000}), whole);
}

// A non-finite input sample goes into the line as 0 and passes the dry path as it is; the wet
// signal afterwards is that of a 0 in its place.
TEST(DelayMends, NonFiniteInputDoesNotPoisonTheMachine) {
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity()};
    std::mt19937 random(17);
    std::uniform_real_distribution<float> noise(-20000.0f, 20000.0f);
    std::vector<float> input(2 * 6000);
    for (float& x : input) x = noise(random);
    for (float b : bad) {
        auto poisoned = delayInSamples(50, 80, 120);
        auto clean = delayInSamples(50, 80, 120);
        std::vector<float> p = input, c = input;
        p[2 * 100] = b;
        // Samples are interleaved, so frame 100 lies at indexes 200 and 201. Both channels are
        // hit, and the twin gets 0 in the same places.
        p[2 * 100 + 1] = b;
        c[2 * 100] = 0.0f;
        c[2 * 100 + 1] = 0.0f;
        poisoned->work(p);
        clean->work(c);
        for (size_t i = 0; i < p.size(); ++i) {
            if (i / 2 == 100) {
                EXPECT_FALSE(std::isfinite(p[i])) << "the dry path passes the input as it is";
                continue;
            }
            // Comparing bits is stricter than comparing floats: it tells -0 from 0. A non-finite
            // value that reached a line or filter would show in later frames, as the states feed
            // into themselves.
            ASSERT_EQ(bitsOf(p[i]), bitsOf(c[i])) << "frame " << i / 2;
        }
        EXPECT_TRUE(std::isfinite(poisoned->d().lpfStateL.low));
        EXPECT_TRUE(std::isfinite(poisoned->d().feedbackSampleR));
    }
}

// Where the cutoff reaches the sample rate the filters would run off to infinity; held at 1.0 they
// stay bounded.
TEST(DelayMends, FiltersStayStableAtLowSampleRates) {
    // The coefficient is cutoff / rate, so 20000 Hz at 8000 would be 2.5 and has to be held at
    // 1.0. At 20000 it is exactly 1.0, and at 22050 it stays just below, about 0.907.
    for (int32_t rate : {8000, 11025, 16000, 20000, 22050}) {
        auto t = delayInSamples(30, 45, 120, Timing{rate, 1000});
        t->tickRaw({{kLpf, 20000}, {kHpf, 20000}, {kWetLevel, 1280}});
        std::mt19937 random(19);
        std::uniform_real_distribution<float> noise(-32767.0f, 32767.0f);
        float peak = 0.0f;
        for (int block = 0; block < 2 * rate / 1000; ++block) {
            // A Tick before each block restores the coefficients. Left to decay they would fall to
            // about 0.905 of their value within 1000 frames, and the filters would soon leave the
            // range under test.
            t->tickRaw({});
            std::vector<float> frames(2 * 1000);
            for (float& x : frames) x = noise(random);
            t->work(frames);
            for (float x : frames) {
                ASSERT_TRUE(std::isfinite(x)) << rate;
                peak = std::max(peak, std::fabs(x));
            }
        }
        // Limited to 32767 and 32 dB of wet level, plus the dry input, with some filter gain.
        EXPECT_LT(peak, 8.0f * 32767.0f * 39.82f) << rate;
    }
}

// Every field contents, timing, index, value, block size and mode: no undefined behaviour (the
// sanitizer build runs this), and what is derived stays within its range.
TEST(DelayMends, HostileValuesStayDefined) {
    const uint32_t words[] = {0, 1, 2, 3, 255, 256, 960, 1280, 10000, 20000, 20001, 32767, 65534, 65535};
    const uint32_t bytes[] = {0, 1, 2, 3, 4, 63, 64, 65, 127, 128, 129, 200, 254, 255};
    const Timing timings[] = {{44100, 5512},          {1, 1},     {INT32_MAX, INT32_MAX}, {44100, 0}, {-44100, -1},
                              {INT32_MIN, INT32_MIN}, {192000, 1}};
    std::mt19937 random(23);
    for (const Timing& timing : timings) {
        HostedDelay t(timing);
        t.machine.tick();
        // The machine is kept across the rounds, so each set of values meets the delays, tail and
        // filter states left by the sets before it.
        for (int round = 0; round < 40; ++round) {
            for (int p = 0; p < kDelayParameterCount; ++p) {
                // These two fields are one byte wide and the others two, so each draws from the
                // table that fits its width.
                const bool byte = p == kLengthUnit || p == kFeedBack;
                t.raw(p, byte ? bytes[random() % std::size(bytes)] : words[random() % std::size(words)]);
            }
            t.machine.object()->Tick();
            const DelayMachine& d = t.d();
            ASSERT_GE(d.targetDelayL, 1);
            ASSERT_LE(d.targetDelayL, 1048575);
            ASSERT_GE(d.targetDelayR, 1);
            ASSERT_LE(d.targetDelayR, 1048575);
            ASSERT_GE(d.tailLength, 0);
            ASSERT_FALSE(d.lpfCoef > 1.0f);
            ASSERT_FALSE(d.hpfCoef > 1.0f);
            const int32_t modes[] = {0, 1, 2, 3, -1, INT32_MIN, INT32_MAX, 4};
            // The length is 1 to 300 frames of two samples, so it is even and never zero.
            std::vector<float> frames(2 * (1 + random() % 300), 1.0f);
            t.machine.work(frames.data(), static_cast<int32_t>(frames.size() / 2), modes[random() % std::size(modes)]);
            ASSERT_GE(d.writePos, 0);
            ASSERT_LT(d.writePos, DelayMachine::kLineLength);
            ASSERT_GE(d.silentCount, 0);
            const int32_t values[] = {0, -1, 1, INT32_MIN, INT32_MAX, 960, 65535};
            for (int32_t parameter : {-1, 0, 1, 3, 4, 5, 8, 9, INT32_MIN, INT32_MAX}) {
                const char* text = t.machine.formatValue(parameter, values[random() % std::size(values)]);
                // A null answer is accepted for a parameter or value without text, and must not
                // reach strlen.
                if (text != nullptr) {
                    ASSERT_LT(std::strlen(text), 15u);
                }
            }
            // The cast gives negative command numbers for about half of the draws. Command 0 is
            // run separately because a 32-bit draw would hardly ever hit it.
            t.machine.runCommand(static_cast<int32_t>(random()));
            t.machine.runCommand(0);
        }
    }
}

}  // namespace
}  // namespace pelmot::testing
