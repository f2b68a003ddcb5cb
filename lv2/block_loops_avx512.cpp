// The block loops built for AVX-512 (the flags are in lv2/CMakeLists.txt), x86 only; they run only
// where widestPath() has found AVX-512.
#include "block_loops_body.h"

namespace pelmot::lv2::block_loops {

const Loops& loopsAvx512() { return kLoops; }

}  // namespace pelmot::lv2::block_loops
