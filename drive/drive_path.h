// The drive's per-sample loop over one block, built once for every instruction set it runs on:
// the baseline (SSE2 on x86), and on x86 also AVX2 and AVX-512. Each build runs the very same
// source (drive_path_loop.h) and every one computes the same bits: the wider sets only hold more
// samples in a register (four doubles in AVX2, eight in AVX-512) and turn the selects into
// masks.
#ifndef PELMOT_DRIVE_DRIVE_PATH_H
#define PELMOT_DRIVE_DRIVE_PATH_H

#include <stddef.h>
#include <stdint.h>

namespace drive_path {

// What every sample of a block shares: the gain and the unsigned step in double, the threshold
// level as the float it is stored as.
struct BlockValues {
    double gain;
    double step;
    float threshold;
};

// The builds of the loop, in order of width. A machine takes one of them when it is initialised
// and keeps it.
enum Path : int32_t { kPathBaseline, kPathAvx2, kPathAvx512, kPathCount };

// Their names, as the one-path libraries of the tests and benchmarks carry them.
constexpr const char* kPathNames[kPathCount] = {"baseline", "avx2", "avx512"};

// The widest path that this processor and its operating system run.
int32_t widestPath();

// The n samples of a block, left and right alike, through the build of a path. A path that this
// build of the library lacks (AVX on a processor that is not x86) runs the baseline.
void run(int32_t path, float* samples, size_t n, const BlockValues& values);

void runBaseline(float* samples, size_t n, const BlockValues& values);
void runAvx2(float* samples, size_t n, const BlockValues& values);
void runAvx512(float* samples, size_t n, const BlockValues& values);

}  // namespace drive_path

#endif
