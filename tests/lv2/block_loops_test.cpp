// The LV2 adapter's block loops on every path this processor runs, bit for bit against the plain
// per-sample forms: the values where flushing and the scaling back change their answer, both
// signs, NaNs quiet and signalling, and block lengths that leave every remainder of a vector.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lv2/block_loops.h"
#include "lv2/samples.h"
#include "tests/instruction_sets.h"

namespace pelmot::lv2::testing {
namespace {

using block_loops::kPathCount;
using block_loops::kPathNames;

// The module's loops exist for every path on x86 and for the baseline elsewhere.
bool runsPath(int32_t path) { return path <= pelmot::testing::widestSupported(); }

// The samples that matter, each with both signs, then random bit patterns of every kind.
std::vector<float> edgeSamples() {
    // The limit for scaling back: a finite sample below this magnitude comes out of
    // fromMachineScale as zero, and from here on it comes out as the plain quotient.
    const float smallestScaled = floatOf(kSmallestScaledBits);
    // Both limits, FLT_MIN for flushing and smallestScaled for scaling back, appear with their
    // nearest neighbours on either side, so a comparison that is off by one bit shows.
    const float values[] = {0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            std::nextafter(FLT_MIN, 0.0f),
                            FLT_MIN,
                            std::nextafter(FLT_MIN, 1.0f),
                            std::nextafter(smallestScaled, 0.0f),
                            smallestScaled,
                            std::nextafter(smallestScaled, 1.0f),
                            0.5f,
                            1.0f,
                            3.0f,
                            32767.0f,
                            FLT_MAX,
                            INFINITY,
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::signaling_NaN()};
    std::vector<float> samples;
    for (float x : values) {
        samples.push_back(x);
        samples.push_back(-x);
    }
    // A fixed seed, so a failure repeats with the same samples. The 16 values with both signs fill
    // 32 places and random patterns the other 992.
    std::mt19937 random(20261219);
    while (samples.size() < 1024) samples.push_back(floatOf(static_cast<uint32_t>(random())));
    return samples;
}

// Compares bits because values would mislead: a NaN never equals itself, and 0.0 equals -0.0. A
// mismatch ends only this helper; the calling test goes on to its next check.
void expectSameBits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << what << " at " << i << ": " << got[i] << " for " << want[i]
                                                   << " (bits " << std::hex << bitsOf(want[i]) << ")";
}

class BlockLoops : public ::testing::TestWithParam<int32_t> {
protected:
    // Skipping in SetUp keeps the test body from running, so no loop is executed whose
    // instructions the processor lacks.
    void SetUp() override {
        if (!runsPath(GetParam())) GTEST_SKIP() << "this processor lacks " << kPathNames[GetParam()];
    }
};

TEST_P(BlockLoops, TakeFlushesInterleavesAndScalesAsEachSampleDoes) {
    const block_loops::Loops& loops = block_loops::loopsFor(GetParam());
    const std::vector<float> samples = edgeSamples();
    // 1024 samples make 512 frames, taken as two stretches of one array.
    const auto frames = static_cast<int32_t>(samples.size() / 2);
    // Counts below, at and just past powers of two, so that the vector part and the leftover
    // samples both get work, and each also runs without the other.
    for (int32_t count : {1, 2, 3, 7, 8, 15, 17, 33, 64, 67, frames}) {
        // Start 1 moves the data off its alignment. The last start stays in bounds: with count 64,
        // left begins at 448 and right at 896, ending at 959 of 1024.
        for (int32_t start : {0, 1, frames - count}) {
            const float* left = samples.data() + start;
            const float* right = samples.data() + start + frames - count;
            std::vector<float> want(2 * count), wantInput(2 * count);
            bool wantHeard = false;
            for (int32_t i = 0; i < count; ++i)
                for (int c = 0; c < 2; ++c) {
                    // Interleaved order: the left sample of frame i goes to 2i, the right one to
                    // 2i + 1.
                    const float x = (c == 0 ? left : right)[i];
                    // The kept input is flushed but not scaled; only the machine's copy below is
                    // raised to full scale.
                    wantInput[2 * i + c] = flushed(x);
                    want[2 * i + c] = flushed(x) * kFullScale;
                    // One heard sample in either channel makes the whole block heard.
                    wantHeard = wantHeard || heardBits(x) != 0;
                }
            std::vector<float> got(2 * count), gotKept(2 * count), gotInput(2 * count);
            const std::string what = "count " + std::to_string(count) + " from " + std::to_string(start);
            // The two variants have separate outputs, so each must give the right answer, and the
            // same one, by itself.
            EXPECT_EQ(loops.take(left, right, count, got.data()), wantHeard) << what;
            EXPECT_EQ(loops.takeKeepingInput(left, right, count, gotKept.data(), gotInput.data()), wantHeard) << what;
            expectSameBits(got, want, "take, " + what);
            expectSameBits(gotKept, want, "takeKeepingInput, " + what);
            expectSameBits(gotInput, wantInput, "takeKeepingInput's input, " + what);
        }
    }
}

TEST_P(BlockLoops, SilenceIsOnlyZerosAndSubnormalsInEveryPlace) {
    const block_loops::Loops& loops = block_loops::loopsFor(GetParam());
    // An odd length that is no multiple of a vector's width, so the place under test falls in the
    // vector part as well as in the remainder.
    const int32_t count = 37;
    std::vector<float> frames(2 * count);
    // Both zeros and both ends of the subnormal range. The smallest normal number, FLT_MIN,
    // already counts as heard.
    const float quiet[] = {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), -std::nextafter(FLT_MIN, 0.0f)};
    const float heard[] = {FLT_MIN, -FLT_MIN, 1.0f, INFINITY, std::numeric_limits<float>::quiet_NaN()};
    for (int c = 0; c < 2; ++c)
        for (int32_t at = 0; at < count; ++at) {
            // Built anew for every place, so the heard value from the previous place is gone.
            std::vector<float> left(count), right(count);
            for (int32_t i = 0; i < count; ++i) left[i] = right[i] = quiet[i % 4];
            EXPECT_FALSE(loops.take(left.data(), right.data(), count, frames.data()));
            // Each value overwrites the one before at the same place while everything else stays
            // quiet, so this single sample decides the answer. A loop that skipped a lane or a
            // channel would fail here.
            for (float x : heard) {
                (c == 0 ? left : right)[at] = x;
                EXPECT_TRUE(loops.take(left.data(), right.data(), count, frames.data()))
                    << x << " in channel " << c << " at " << at;
            }
        }
}

TEST_P(BlockLoops, GiveAndScaleReturnToFullScaleAsEachSampleDoes) {
    const block_loops::Loops& loops = block_loops::loopsFor(GetParam());
    const std::vector<float> samples = edgeSamples();
    for (int32_t count : {1, 2, 5, 8, 16, 31, 64, 67, static_cast<int32_t>(samples.size() / 2)}) {
        std::vector<float> wantLeft(count), wantRight(count), want(2 * count);
        for (int32_t i = 0; i < count; ++i) {
            // give splits the interleaved pairs into two channels while scale keeps them together,
            // so one pass over the plain form fills the expected values of both.
            wantLeft[i] = want[2 * i] = fromMachineScale(samples[2 * i]);
            wantRight[i] = want[2 * i + 1] = fromMachineScale(samples[2 * i + 1]);
        }
        std::vector<float> left(count), right(count);
        loops.give(samples.data(), count, left.data(), right.data());
        // scale works in place, hence the copy. Its length counts single samples, not frames: 5
        // frames are 10 floats.
        std::vector<float> scaled(samples.begin(), samples.begin() + 2 * count);
        loops.scale(scaled.data(), 2 * count);
        const std::string what = "count " + std::to_string(count);
        expectSameBits(left, wantLeft, "give's left, " + what);
        expectSameBits(right, wantRight, "give's right, " + what);
        expectSameBits(scaled, want, "scale, " + what);
    }
}

// Every path gets a test, named after it; those that this processor cannot run show up as skipped
// instead of silently missing.
INSTANTIATE_TEST_SUITE_P(Paths, BlockLoops, ::testing::Range<int32_t>(0, kPathCount),
                         [](const ::testing::TestParamInfo<int32_t>& path) { return kPathNames[path.param]; });

// The plain forms themselves: what reaches the host is never subnormal, and a value that is not
// flushed keeps its bits.
TEST(Samples, NothingSubnormalComesOutAndNothingElseChanges) {
    // The loop tests measure against these plain forms, so the forms need a check that does not
    // rest on the loops.
    for (float x : edgeSamples()) {
        const float in = flushed(x), out = fromMachineScale(x);
        EXPECT_NE(std::fpclassify(in), FP_SUBNORMAL) << x;
        EXPECT_NE(std::fpclassify(out), FP_SUBNORMAL) << x;
        // A flushed sample keeps its sign: a negative subnormal becomes -0.0, not 0.0.
        EXPECT_EQ(std::signbit(in), std::signbit(x)) << x;
        EXPECT_EQ(std::signbit(out), std::signbit(x)) << x;
        // This includes NaNs and infinities, whose bits must pass through flushing untouched.
        if (std::fpclassify(x) != FP_SUBNORMAL) {
            EXPECT_EQ(bitsOf(in), bitsOf(x)) << x;
        }
        // From the limit upwards the result must match an ordinary division to the last bit.
        if (std::isfinite(x) && std::fabs(x) >= floatOf(kSmallestScaledBits)) {
            EXPECT_EQ(bitsOf(out), bitsOf(x / kFullScale)) << x;
        } else if (std::isfinite(x)) {
            // Compared by value, so -0.0 passes as well; its sign was checked above. Infinities
            // and NaNs take neither branch.
            EXPECT_EQ(out, 0.0f) << x;
        }
    }
}

}  // namespace
}  // namespace pelmot::lv2::testing
