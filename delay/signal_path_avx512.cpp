// The block loop built for AVX-512 (the flags are in delay/CMakeLists.txt), x86 only; it runs only
// where widestPath() has found AVX-512.
#include "signal_path.h"

#include "signal_path_loop.h"

void delay_path::runAvx512(DelayMachine& machine, float* samples, int32_t count, bool hasInput) {
    runBlock(machine, samples, count, hasInput);
}
