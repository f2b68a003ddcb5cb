// The wet path's state-variable filter step against the analytic response of its three equations,
// at fixed coefficients: a sine goes in, the RMS of the low and the high output comes out. The
// machine's own filters decay their coefficients every frame, so this is the one place where the
// filter's frequency response can be measured on its own.
//
// With d = 1 - z^-1, the step's equations (high = u - low' - band', band = band' + f high,
// low = low' + f band, primes for the previous frame) give
//   low / u  = f^2 / D,   high / u = d^2 / D,   D = d^2 + z^-1 (f^2 + f d).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "delay/svf.h"

namespace pelmot::testing {
namespace {

const double kPi = 3.14159265358979323846;

struct Response {
    double low;
    double high;
};

Response analytic(double f, double omega) {
    const std::complex<double> zInverse = std::polar(1.0, -omega);
    const std::complex<double> d = 1.0 - zInverse;
    const std::complex<double> denominator = d * d + zInverse * (f * f + f * d);
    return {std::abs(f * f / denominator), std::abs(d * d / denominator)};
}

// The steady-state RMS of both outputs for a sine (or, at 0 Hz, a constant) of amplitude 1000:
// the left lane gets the sine, the right lane the cosine, and both must agree.
Response measured(double f, double omega) {
    delay_path::SvfPair s{};
    const delay_path::Pair coef = delay_path::splat(f);
    const int settle = 40000, window = 200000;
    double low[2] = {0, 0}, high[2] = {0, 0};
    for (int n = 0; n < settle + window; ++n) {
        const double phase = omega * n;
        const delay_path::Pair u = omega == 0.0 ? delay_path::splat(1000.0)
                                                : delay_path::Pair{1000.0 * std::sin(phase), 1000.0 * std::cos(phase)};
        delay_path::step(s, u, coef);
        if (n < settle) continue;
        for (int lane = 0; lane < 2; ++lane) {
            low[lane] += s.low[lane] * s.low[lane];
            high[lane] += s.high[lane] * s.high[lane];
        }
    }
    // A sine's RMS is its amplitude over sqrt(2); a constant's is the constant.
    const double toGain = omega == 0.0 ? 1.0 / 1000.0 : std::sqrt(2.0) / 1000.0;
    Response r[2];
    for (int lane = 0; lane < 2; ++lane)
        r[lane] = {std::sqrt(low[lane] / window) * toGain, std::sqrt(high[lane] / window) * toGain};
    EXPECT_NEAR(r[0].low, r[1].low, 1e-3 * r[0].low + 1e-5);
    EXPECT_NEAR(r[0].high, r[1].high, 1e-3 * r[0].high + 1e-5);
    return r[0];
}

TEST(DelayFilterResponse, TheStepHasTheStateVariableFiltersResponse) {
    struct Case {
        double cutoff, rate;
    };
    // The coefficient is cutoff / rate, as a float (as the machine's Tick stores it).
    const Case cases[] = {{200, 22050}, {1000, 44100}, {4000, 48000}, {20000, 192000}};
    // Multiples of the cutoff: DC, two octaves and one below, at the cutoff, one and two above.
    const double multiples[] = {0, 0.25, 0.5, 1, 2, 4};
    for (const Case& c : cases) {
        const double f = static_cast<float>(c.cutoff / c.rate);
        for (double m : multiples) {
            SCOPED_TRACE(std::to_string(c.cutoff) + " Hz at " + std::to_string(c.rate) + ", " + std::to_string(m) +
                         " x cutoff");
            const double omega = 2 * kPi * m * c.cutoff / c.rate;
            const Response want = analytic(f, omega);
            const Response got = measured(f, omega);
            // 0.5% and a small floor: the window's partial period and the float stores.
            EXPECT_NEAR(got.low, want.low, 5e-3 * want.low + 1e-4);
            EXPECT_NEAR(got.high, want.high, 5e-3 * want.high + 1e-4);
        }
    }
}

// The analytic form where it is plain, so that a slip in it cannot pass as the filter's response:
// the low-pass passes DC whole and the high-pass blocks it, the ends swap at Nyquist, and at its
// natural frequency (omega = f for small f) a filter of damping 1 passes both outputs at unity.
// The coefficient is cutoff / rate, not 2 pi cutoff / rate: the corner lies at the cutoff / 2 pi.
TEST(DelayFilterResponse, TheAnalyticFormAtItsLandmarks) {
    const Response dc = analytic(0.01, 0.0);
    EXPECT_NEAR(dc.low, 1.0, 1e-12);
    EXPECT_NEAR(dc.high, 0.0, 1e-12);
    const Response nyquist = analytic(0.01, kPi);
    EXPECT_LT(nyquist.low, 1e-4);
    EXPECT_NEAR(nyquist.high, 1.0, 0.01);
    const Response natural = analytic(0.01, 0.01);
    EXPECT_NEAR(natural.low, 1.0, 1e-4);
    EXPECT_NEAR(natural.high, 1.0, 1e-4);
}

}  // namespace
}  // namespace pelmot::testing
