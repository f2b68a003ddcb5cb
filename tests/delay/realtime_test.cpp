// What the delay's fast signal path must keep: the limiter's every boundary as the plain scan
// gives it, subnormal floats flushed for the span of the work only, and the caller's
// floating-point control and status word given back as it was.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/delay/delay.h"
#include "tests/delay/reference_delay.h"

namespace pelmot::testing {
namespace {

// Echoes of exactly x (left) and y (right) through a pre-gain of 1 into the filters at rest: the
// low-pass filter's high output is the limiter's output times K.
void expectLimitedAsTheScan(float x, float y) {
    auto t = delayInSamples(1, 1, 96);  // the echo one frame later, times 0.5
    t->frame(2.0f * x, 2.0f * y);
    t->frame(0.0f, 0.0f);
    const DelayMachine& d = t->d();
    ASSERT_EQ(d.feedbackSampleL, x);
    ASSERT_EQ(d.feedbackSampleR, y);
    double limited[2] = {x, y};
    reference::Delay::limit(limited);
    EXPECT_EQ(bitsOf(d.lpfStateL.high), bitsOf(static_cast<float>(limited[0] * kK))) << x;
    EXPECT_EQ(bitsOf(d.lpfStateR.high), bitsOf(static_cast<float>(limited[1] * kK))) << y;
}

// The floats nearest each level and a few steps on both sides of it, with either sign, in either
// channel: where the level's index would be worked out wrongly, if anywhere.
TEST(DelayLimiter, EveryLevelBoundaryAsTheScanGivesIt) {
    for (int i = 0; i < 15; ++i) {
        const double level = (1.0 - i * static_cast<double>(0.033333335f)) * static_cast<double>(32767.0f);
        const float nearest = static_cast<float>(level);
        float below = nearest, above = nearest;
        for (int step = 0; step < 4; ++step) {
            below = std::nextafter(below, 0.0f);
            above = std::nextafter(above, 1e9f);
        }
        for (float x = below; x <= above; x = std::nextafter(x, 1e9f)) {
            SCOPED_TRACE(i);
            expectLimitedAsTheScan(x, -x);
            expectLimitedAsTheScan(-x, x);
            if (HasFailure()) return;
        }
        for (float offset : {-0.5f, 0.5f, -0.001f, 0.001f})
            expectLimitedAsTheScan(nearest + offset, -(nearest - offset));
    }
}

TEST(DelayLimiter, RandomMagnitudesAsTheScanGivesThem) {
    std::mt19937 random(88);
    std::uniform_real_distribution<float> magnitude(16000.0f, 36000.0f);
    for (int n = 0; n < 400 && !HasFailure(); ++n) {
        const float x = magnitude(random), y = magnitude(random);
        expectLimitedAsTheScan(n % 2 ? x : -x, n % 3 ? y : -y);
    }
    for (float huge : {1e30f, -1e30f, 1e38f, 65534.0f, 33859.0f, -33860.0f}) expectLimitedAsTheScan(huge, 0.0f);
}

#if defined(__SSE__) || defined(__x86_64__)

using Word = uint32_t;
Word controlWord() { return __builtin_ia32_stmxcsr(); }
void setControlWord(Word word) { __builtin_ia32_ldmxcsr(word); }

// Each caller's word, exceptions masked: the default, the flush modes already set, each rounding
// mode, and sticky status flags already raised, which must stay raised and no others appear.
const Word kCallerWords[] = {0x1F80, 0x9FC0, 0x9F80, 0x1FC0, 0x3F80, 0x5F80, 0x7F80, 0x1FBF, 0x1FA1};

#elif defined(__aarch64__)

// FPCR in the low half, FPSR in the high half.
using Word = uint64_t;
Word controlWord() { return DenormalGuard::fpcr() | DenormalGuard::fpsr() << 32; }
void setControlWord(Word word) {
    DenormalGuard::setFpcr(word & 0xFFFFFFFFu);
    DenormalGuard::setFpsr(word >> 32);
}

// Each caller's words: the default, FZ already set, each rounding mode, default NaNs, and sticky
// flags already raised in FPSR (every exception and input-denormal), which must stay raised and no
// others appear.
const Word kCallerWords[] = {
    0, 1u << 24, 1u << 22, 2u << 22, 3u << 22, 1u << 25, (1u << 24) | (1u << 25), 0x9Full << 32, 0x10ull << 32};

#endif

#if defined(__SSE__) || defined(__x86_64__) || defined(__aarch64__)

// Sets the caller's word for the span of one case and puts the test's own back afterwards.
class CallerWord {
public:
    explicit CallerWord(Word word) : saved_(controlWord()) { setControlWord(word); }
    ~CallerWord() { setControlWord(saved_); }

private:
    Word saved_;
};

TEST(DelayFloatingPointState, CallerWordComesBackFromEveryKindOfBlock) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> noise(-40000.0f, 40000.0f);
    for (Word word : kCallerWords) {
        auto t = delayInSamples(3, 700, 127);
        std::vector<float> block(2 * 256);
        struct Step {
            int32_t mode;
            bool input;
            const char* what;
        };
        const Step steps[] = {{3, true, "input"},
                              {2, false, "tail"},
                              {0, false, "mode 0"},
                              {1, true, "mode 1"},
                              {3, true, "input again"}};
        for (const Step& step : steps) {
            for (float& x : block) x = step.input ? noise(random) : 0.0f;
            Word after;
            {
                CallerWord caller(word);
                t->machine.work(block.data(), 256, step.mode);
                after = controlWord();
            }
            EXPECT_EQ(after, word) << std::hex << word << " after " << step.what;
        }
        // An idle machine declines at once, and gives the word back too.
        HostedDelay idle;
        idle.machine.tick();
        Word after;
        {
            CallerWord caller(word);
            EXPECT_FALSE(idle.machine.work(block.data(), 256, kModeOutput));
            after = controlWord();
        }
        EXPECT_EQ(after, word) << std::hex << word << " after an idle block";
    }
}

// Only what lies below the smallest normal float changes: an input sample there reads as 0, a
// result there becomes 0; the smallest normal float itself passes.
TEST(DelayFloatingPointState, SubnormalsFlushedInTheWork) {
    struct Case {
        float in;
        float dryOut;  // with no feedback and the dry level at 0 dB, the output is the input
    };
    const Case cases[] = {{FLT_MIN, FLT_MIN},         {-FLT_MIN, -FLT_MIN}, {FLT_MIN / 2.0f, 0.0f},
                          {-FLT_MIN / 1024.0f, 0.0f}, {FLT_TRUE_MIN, 0.0f}, {3.0f * FLT_MIN, 3.0f * FLT_MIN}};
    for (const Case& c : cases) {
        auto t = delayInSamples(1, 1, 64);
        auto [left, right] = t->frame(c.in, -c.in);
        EXPECT_EQ(left, c.dryOut) << c.in;
        EXPECT_EQ(right, -c.dryOut) << c.in;
    }
    // An echo of half the smallest normal float would be subnormal; twice that is normal.
    struct Echo {
        float in, echo;
    };
    for (const Echo& e : {Echo{FLT_MIN, 0.0f}, Echo{2.0f * FLT_MIN, FLT_MIN}, Echo{-FLT_MIN * 1.5f, 0.0f}}) {
        auto t = delayInSamples(1, 1, 96);  // times 0.5
        t->frame(e.in, e.in);
        t->frame(0.0f, 0.0f);
        EXPECT_EQ(t->d().feedbackSampleL, e.echo) << e.in;
    }
    // The caller's own arithmetic still has its subnormals afterwards.
    volatile float smallest = FLT_MIN;
    EXPECT_GT(smallest / 4.0f, 0.0f);
}

// A result within half a float step below FLT_MIN rounds up to it: x86 takes a result as tiny
// after rounding and keeps FLT_MIN, AArch64 before rounding and flushes it to 0. Every store of
// the signal path gives x86's float on both; a result just below that half step becomes 0.
TEST(DelayFloatingPointState, AResultThatRoundsUpToTheSmallestNormalFloatIsKept) {
    const double half = DenormalGuard::kRoundsToSmallestNormal;
    {
        // The processor's own conversion, which guardedFloat mends where it differs from x86's.
        volatile double atHalf = half;
        volatile float plain;
        {
            const DenormalGuard guard;
            plain = static_cast<float>(atHalf);
        }
#if defined(__aarch64__)
        EXPECT_EQ(bitsOf(plain), 0u);
#else
        EXPECT_EQ(bitsOf(plain), 0x00800000u);
#endif
        struct Conversion {
            double x;
            uint32_t bits;
        };
        const Conversion conversions[] = {{0x1p-126, 0x00800000u},
                                          {half, 0x00800000u},
                                          {std::nextafter(half, 1.0), 0x00800000u},
                                          {std::nextafter(0x1p-126, 0.0), 0x00800000u},
                                          {-half, 0x80800000u},
                                          {std::nextafter(half, 0.0), 0u},
                                          {-std::nextafter(half, 0.0), 0x80000000u},
                                          {0x1p-127, 0u},
                                          {0x1p-126 + 0x1p-149, 0x00800001u}};
        const DenormalGuard guard;
        for (const Conversion& c : conversions) EXPECT_EQ(bitsOf(guardedFloat(c.x)), c.bits) << std::hexfloat << c.x;
    }

    // Each kind of store in the machine, with an input whose value there lies within the half step
    // (found by search), on the left, its negative on the right, and the float below it: one frame
    // with input, one of silence on one-frame delays.
    struct Store {
        const char* what;
        uint32_t feedBack, dryLevel;
        float atHalf;
        std::pair<float, float> (*stored)(const DelayMachine&, const float* firstOutput);
    };
    const Store stores[] = {
        // The line's sample times 62/64.
        {"feedback sample", 126, 960, 0x1.08421p-126f,
         [](const DelayMachine& d, const float*) {
             return std::pair{d.feedbackSampleL, d.feedbackSampleR};
         }},
        // The echo at a feedback of 1 times K, the low-pass filter's high output.
        {"filter state", 128, 960, 0x1.fffcp-111f,
         [](const DelayMachine& d, const float*) {
             return std::pair{d.lpfStateL.high, d.lpfStateR.high};
         }},
        // No feedback: the input times DryLevel 3 (-95.7 dB).
        {"output", 64, 3, 0x1.dc336ap-111f,
         [](const DelayMachine&, const float* out) {
             return std::pair{out[0], out[1]};
         }},
    };
    for (const Store& s : stores) {
        for (const bool below : {false, true}) {
            const float in = below ? std::nextafter(s.atHalf, 0.0f) : s.atHalf;
            auto t = delayInSamples(1, 1, s.feedBack);
            t->tickRaw({{kDryLevel, s.dryLevel}});
            float frames[4] = {in, -in, 0.0f, 0.0f};
            ASSERT_TRUE(t->machine.work(frames, 2, kProcess));
            const auto [left, right] = s.stored(t->d(), frames);
            EXPECT_EQ(bitsOf(left), below ? 0u : 0x00800000u) << s.what << (below ? ", below" : "");
            EXPECT_EQ(bitsOf(right), below ? 0x80000000u : 0x80800000u) << s.what << (below ? ", below" : "");
        }
    }
    // A coefficient's decay by 0.9999.
    for (const bool below : {false, true}) {
        const float coef = 0x1.00068ep-126f;
        auto t = delayInSamples(1, 1, 64);
        t->d().lpfCoef = below ? std::nextafter(coef, 0.0f) : coef;
        t->frame(0.0f, 0.0f);
        EXPECT_EQ(bitsOf(t->d().lpfCoef), below ? 0u : 0x00800000u) << (below ? "below" : "");
    }
}

bool zeroOrNormal(float x) { return x == 0.0f || !(std::fabs(x) < FLT_MIN); }

// High feedback on one-frame delays, one loud impulse, then silence with input present: the tail
// falls by 2^-15 every 1300 frames or so and reaches the bottom of the float range some 11000
// frames in. Without the flush its last values would circle at subnormal levels for good; with
// it, no value stored in the path and no output sample is ever subnormal.
TEST(DelayFloatingPointState, LongTailHoldsNoSubnormal) {
    auto t = delayInSamples(1, 2, 127);
    std::vector<float> block(2 * 1000, 0.0f);
    block[0] = block[1] = 32767.0f;
    const DelayMachine& d = t->d();
    for (int n = 0; n < 40; ++n) {
        ASSERT_TRUE(t->work(block));
        for (const float x : block) ASSERT_TRUE(zeroOrNormal(x)) << x << " in block " << n;
        for (const float x : {d.feedbackSampleL, d.feedbackSampleR}) ASSERT_TRUE(zeroOrNormal(x)) << x;
        for (const auto* s : {&d.lpfStateL, &d.lpfStateR, &d.hpfStateL, &d.hpfStateR}) {
            for (const float x : {s->high, s->low, s->band}) ASSERT_TRUE(zeroOrNormal(x)) << x << " in block " << n;
        }
        std::fill(block.begin(), block.end(), 0.0f);
    }
    EXPECT_EQ(d.feedbackSampleL, 0.0f);  // the echoes themselves die out completely
}

#endif

}  // namespace
}  // namespace pelmot::testing
