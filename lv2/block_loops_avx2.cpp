// The block loops built for AVX2 (the flags are in lv2/CMakeLists.txt), x86 only; they run only
// where widestPath() has found AVX2.
#include "block_loops_body.h"

namespace pelmot::lv2::block_loops {

const Loops& loopsAvx2() { return kLoops; }

}  // namespace pelmot::lv2::block_loops
