// The sample loop built for AVX-512 (the flags are in drive/CMakeLists.txt), x86 only; it runs only
// where widestPath() has found AVX-512.
#include "drive_path.h"

#include "drive_path_loop.h"

void drive_path::runAvx512(float* samples, size_t n, const BlockValues& values) { driveSamples(samples, n, values); }
