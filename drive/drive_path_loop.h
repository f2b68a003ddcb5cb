// The drive's sample loop, included by the source of each path (drive_path*.cpp), each compiled
// for its own instruction set. It has internal linkage, so that no copy built for a wider set can
// stand in for the baseline's in another object file.
#ifndef PELMOT_DRIVE_DRIVE_PATH_LOOP_H
#define PELMOT_DRIVE_DRIVE_PATH_LOOP_H

#include <stddef.h>

#include <math.h>

#include "drive_path.h"

namespace drive_path {
namespace {

// Per sample: g x in double, plus the step toward the sample's sign where the magnitude lies above
// the threshold, rounded once to float. Both sums are formed and the threshold test picks one, a
// vector select; with AVX-512 the step's addition becomes a masked one, made only in the lanes
// that take it, which the compiler may do because the path's files are built without trapping
// maths (nothing here unmasks an exception or reads a flag). The step takes the sample's sign bit,
// which differs from "x < 0" only for -0.0 and a NaN, and neither lies above a threshold level,
// which is never negative. A float widens to double exactly, so the test is the float test, taken
// in the lanes the sums are in. Every lane does the scalar operations; nothing is reassociated.
inline void driveSamples(float* samples, size_t n, const BlockValues& values) {
    const double gain = values.gain;
    const double step = values.step;
    const double threshold = values.threshold;
#pragma omp simd
    for (size_t i = 0; i < n; ++i) {
        const double x = samples[i];
        const double scaled = gain * x;
        const double stepped = scaled + __builtin_copysign(step, x);
        samples[i] = static_cast<float>(threshold < fabs(x) ? stepped : scaled);
    }
}

}  // namespace
}  // namespace drive_path

#endif
