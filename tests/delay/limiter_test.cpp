// The stepped limiter's branch-free form against its 15-step scan, bit for bit, on every build of
// it: each path's flags make their own instance of limitLanes, so this file is compiled once per
// path with PELMOT_LIMITER_PATH set (the instance, nothing else) and once more for the tests. The
// inputs are doubles, as in the signal path, where the input is a feedback sample times the
// pre-gain: some of them lie between a level and its float, where no float lies.
#include "delay/limiter.h"

#include <stddef.h>
#include <stdint.h>

namespace pelmot::testing {

// The limiter of one path over count values, in groups of width lanes (2 for a Pair, 4 for the
// two-frame Quad of the AVX paths); false where that path has no such width.
template <int32_t kPath>
bool limitOnPath(int32_t width, const double* in, double* out, size_t count);

}  // namespace pelmot::testing

#if defined(PELMOT_LIMITER_PATH)

// Nothing but the limiter, whose functions have internal linkage, goes into this object: no
// function built here for the path's instruction set can stand in for another object's copy.
template <>
bool pelmot::testing::limitOnPath<PELMOT_LIMITER_PATH>(int32_t width, const double* in, double* out, size_t count) {
    if (width == 2) {
        for (size_t i = 0; i + 2 <= count; i += 2) {
            const delay_path::Pair y = delay_path::limitPair(delay_path::Pair{in[i], in[i + 1]});
            for (int lane = 0; lane < 2; ++lane) out[i + lane] = y[lane];
        }
        return true;
    }
#if PELMOT_TWO_FRAMES
    if (width == 4) {
        for (size_t i = 0; i + 4 <= count; i += 4) {
            const delay_path::Quad y = delay_path::limitQuad(delay_path::Quad{in[i], in[i + 1], in[i + 2], in[i + 3]});
            for (int lane = 0; lane < 4; ++lane) out[i + lane] = y[lane];
        }
        return true;
    }
#endif
    return false;
}

#else

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "delay/signal_path.h"
#include "tests/delay/reference_delay.h"

namespace pelmot::testing {
namespace {

bool runsPath(int32_t path) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (path == delay_path::kPathAvx512)
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
    if (path == delay_path::kPathAvx2) return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
    return path == delay_path::kPathBaseline;
}

bool limitOn(int32_t path, int32_t width, const double* in, double* out, size_t count) {
    switch (path) {
        case delay_path::kPathBaseline:
            return limitOnPath<delay_path::kPathBaseline>(width, in, out, count);
#if defined(PELMOT_LIMITER_AVX)
        case delay_path::kPathAvx2:
            return limitOnPath<delay_path::kPathAvx2>(width, in, out, count);
        case delay_path::kPathAvx512:
            return limitOnPath<delay_path::kPathAvx512>(width, in, out, count);
#endif
        default:
            return false;
    }
}

uint64_t bitsOfDouble(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

double level(int i) { return (1.0 - i * double(delay_path::kLimiterStep)) * double(delay_path::kFullScale); }

// Every input with both signs.
void addBothSigns(std::vector<double>& table, double x) {
    table.push_back(x);
    table.push_back(-x);
}

std::vector<double> limiterInputs() {
    std::vector<double> table;
    for (int i = 0; i < delay_path::kLimiterLevels; ++i) {
        const double e = level(i);
        // Fine steps through the level's neighbourhood, which holds the gap between the level and
        // its float, and the margin in which the estimate hands over to the scan.
        for (int k = -5000; k <= 5000; ++k) addBothSigns(table, e + k * 1e-5);
        // The level itself and the doubles beside it.
        double below = e, above = e;
        for (int k = 0; k < 64; ++k) {
            addBothSigns(table, below);
            addBothSigns(table, above);
            below = std::nextafter(below, 0.0);
            above = std::nextafter(above, 1e9);
        }
        // The level's float and the floats beside it, and the doubles next to each of those.
        float f = float(e);
        for (int k = 0; k < 4; ++k) f = std::nextafter(f, 0.0f);
        for (int k = 0; k < 9; ++k, f = std::nextafter(f, 1e9f)) {
            addBothSigns(table, f);
            addBothSigns(table, std::nextafter(double(f), 0.0));
            addBothSigns(table, std::nextafter(double(f), 1e9));
        }
    }
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double x : {0.0, 1e-310, 1e-30, 0.5, 1000.0, 16383.0, 21000.0, 32767.0, 32768.0, 1e6, 1e300,
                     std::numeric_limits<double>::max(), inf, nan})
        addBothSigns(table, x);
    uint64_t payload = 0x7FF4000000000123u;  // a NaN with a payload of its own
    double signalling;
    std::memcpy(&signalling, &payload, sizeof signalling);
    addBothSigns(table, signalling);
    // Products of two random floats, as a feedback sample times the pre-gain: loud samples times
    // gains from -96 to +32 dB, and products aimed at the levels, a float near E(i) / gain times
    // the gain.
    std::mt19937 random(17);
    std::uniform_real_distribution<float> sample(-70000.0f, 70000.0f);
    std::uniform_real_distribution<double> decibels(-96.0, 32.0);
    std::uniform_int_distribution<int> levelIndex(0, delay_path::kLimiterLevels - 1);
    std::uniform_int_distribution<int> floatSteps(-6, 6);
    for (int n = 0; n < 100000; ++n) {
        const float gain = float(std::pow(10.0, decibels(random) / 20.0));
        table.push_back(double(sample(random)) * double(gain));
        float aimed = float(level(levelIndex(random)) / double(gain));
        for (int k = floatSteps(random); k != 0; k += k > 0 ? -1 : 1)
            aimed = std::nextafter(aimed, k > 0 ? 1e30f : 0.0f);
        table.push_back(double(random() % 2 ? aimed : -aimed) * double(gain));
    }
    return table;
}

const std::vector<double>& inputs() {
    static const std::vector<double> table = limiterInputs();
    return table;
}

// Neither near a boundary nor above E(14): lanes beside the one under test that take the fast way.
constexpr double kFiller[] = {0.0, -100.5, 7000.25};

std::string describe(double x) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g (%a)", x, x);
    return text;
}

class LimiterPath : public ::testing::TestWithParam<int32_t> {};

// Every input in each lane of each width the path has, its other lanes holding values that take
// the fast way, so that the lane's own value decides between the estimate and the scan; then the
// table packed densely, where a lane near a boundary sends its neighbours to the scan too.
TEST_P(LimiterPath, GivesTheScansBitsOnEveryLane) {
    const int32_t path = GetParam();
    if (!runsPath(path)) GTEST_SKIP() << "this processor does not run the " << delay_path::kPathNames[path] << " path";
    const std::vector<double>& table = inputs();
    std::vector<uint64_t> expected(table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        const double scanned = delay_path::limit(table[i]);
        double modelled[2] = {table[i], 0.0};
        reference::Delay::limit(modelled);
        ASSERT_EQ(bitsOfDouble(scanned), bitsOfDouble(modelled[0]))
            << "the scan and the plain model at " << describe(table[i]);
        expected[i] = bitsOfDouble(scanned);
    }
    int32_t widths = 0;
    for (const int32_t width : {2, 4}) {
        const size_t groups = table.size();
        std::vector<double> in(groups * width), out(groups * width);
        if (!limitOn(path, width, in.data(), out.data(), 0)) continue;
        ++widths;
        for (int32_t lane = 0; lane < width; ++lane) {
            SCOPED_TRACE("width " + std::to_string(width) + ", lane " + std::to_string(lane));
            for (size_t i = 0; i < groups; ++i) {
                for (int32_t other = 0; other < width; ++other) in[i * width + other] = kFiller[(i + other) % 3];
                in[i * width + lane] = table[i];
            }
            ASSERT_TRUE(limitOn(path, width, in.data(), out.data(), in.size()));
            size_t wrong = 0;
            for (size_t i = 0; i < groups; ++i) {
                for (int32_t other = 0; other < width; ++other) {
                    const double x = in[i * width + other];
                    const uint64_t want = other == lane ? expected[i] : bitsOfDouble(delay_path::limit(x));
                    if (bitsOfDouble(out[i * width + other]) == want) continue;
                    if (++wrong <= 5)
                        ADD_FAILURE() << describe(x) << " gives " << describe(out[i * width + other])
                                      << " where the scan gives " << describe(delay_path::limit(x));
                }
            }
            EXPECT_EQ(wrong, 0u) << "inputs whose limited value is not the scan's";
        }
        SCOPED_TRACE("width " + std::to_string(width) + ", packed");
        const size_t packed = table.size() / width * width;
        ASSERT_TRUE(limitOn(path, width, table.data(), out.data(), packed));
        size_t wrong = 0;
        for (size_t i = 0; i < packed; ++i) wrong += bitsOfDouble(out[i]) != expected[i];
        EXPECT_EQ(wrong, 0u) << "inputs whose limited value is not the scan's";
    }
    // Every path limits pairs; the AVX paths also two frames at a time.
    EXPECT_EQ(widths, path == delay_path::kPathBaseline ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Paths, LimiterPath,
                         ::testing::Values(delay_path::kPathBaseline, delay_path::kPathAvx2, delay_path::kPathAvx512),
                         [](const ::testing::TestParamInfo<int32_t>& path) {
                             return std::string(delay_path::kPathNames[path.param]);
                         });

}  // namespace
}  // namespace pelmot::testing

#endif
