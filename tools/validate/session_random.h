// The random source of both validators' sessions, pelmot-validate's and pelmot-validate.exe's:
// splitmix64, small, and the same sequence on every platform, unlike the standard distributions.
// Standard C++ alone, so that the MinGW validator compiles it as it is.
#ifndef PELMOT_TOOLS_VALIDATE_SESSION_RANDOM_H
#define PELMOT_TOOLS_VALIDATE_SESSION_RANDOM_H

#include <stdint.h>

namespace pelmot::validate {

class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in lo..hi, both included.
    int64_t range(int64_t lo, int64_t hi) {
        return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
    }
    int32_t range32(int64_t lo, int64_t hi) { return static_cast<int32_t>(range(lo, hi)); }
    bool chance(int in) { return next() % static_cast<uint64_t>(in) == 0; }  // 1 in `in`
    float sample(float magnitude) {
        return static_cast<float>((static_cast<double>(next() >> 11) / 9007199254740992.0 * 2.0 - 1.0) * magnitude);
    }

private:
    uint64_t state_;
};

}  // namespace pelmot::validate

#endif
