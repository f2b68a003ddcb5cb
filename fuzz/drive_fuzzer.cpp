#include "machine_fuzzer.h"

#include <cfloat>

namespace pelmot::fuzz {

// With in-range parameters the gain lies in 0..1 and the step below 8192, and the drive keeps no
// signal from frame to frame: every finite input gives a finite output. Every mode but 0, 1 and 2
// processes the buffer, input bit or not.
const FuzzTarget kTarget = {PELMOT_FUZZ_LIBRARY, 15, FLT_MAX, false};

}  // namespace pelmot::fuzz
