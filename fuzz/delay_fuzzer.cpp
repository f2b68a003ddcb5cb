#include "machine_fuzzer.h"

namespace pelmot::fuzz {

// With in-range parameters |feedback| <= 63/64, so a line holds at most 64 times the largest input,
// and the dry gain is at most +32 dB (39.8); the limiter bounds the wet path whatever the line
// holds. Inputs up to 1e30 thus stay below 1e34 everywhere, far from overflow.
const FuzzTarget kTarget = {PELMOT_FUZZ_LIBRARY, 15, 1e30f, true};

}  // namespace pelmot::fuzz
