// The LV2 adapter's loops over a block: the host's two channels into the interleaved 16-bit-scale
// frames a machine takes, and the machine's frames back out. Built, as the machines' inner loops
// are, once for every instruction set (block_loops.cpp, block_loops_avx2.cpp and
// block_loops_avx512.cpp from one source, block_loops_body.h); every build computes the same bits,
// the samples' own operations (lv2/samples.h) lane by lane, only more samples to a register.
#ifndef PELMOT_LV2_BLOCK_LOOPS_H
#define PELMOT_LV2_BLOCK_LOOPS_H

#include <cstdint>

namespace pelmot::lv2::block_loops {

enum Path : int32_t { kPathBaseline, kPathAvx2, kPathAvx512, kPathCount };

constexpr const char* kPathNames[kPathCount] = {"baseline", "avx2", "avx512"};

struct Loops {
    // left and right, flushed, into count interleaved frames at 16-bit scale; whether any sample
    // is heard, that is not a zero once flushed.
    bool (*take)(const float* left, const float* right, int32_t count, float* frames);
    // The same, and the flushed samples as they came, interleaved, into input.
    bool (*takeKeepingInput)(const float* left, const float* right, int32_t count, float* frames, float* input);
    // count interleaved frames back to full scale 1.0 into left and right.
    void (*give)(const float* frames, int32_t count, float* left, float* right);
    // n samples back to full scale 1.0 in place.
    void (*scale)(float* samples, int32_t n);
};

// The widest path that this processor and its operating system run.
int32_t widestPath();

// A path's loops; a path that this build lacks (AVX on a processor that is not x86) gives the
// baseline's.
const Loops& loopsFor(int32_t path);

// The wider builds' loops (block_loops_avx2.cpp, block_loops_avx512.cpp), x86 only.
const Loops& loopsAvx2();
const Loops& loopsAvx512();

}  // namespace pelmot::lv2::block_loops

#endif
