// Both channels of the delay side by side in the lanes of one register, and the few operations on
// lanes that its signal path needs. Each lane does exactly the scalar arithmetic of one channel, so
// the lanes give the bits of the plain form.
//
// The types are shared by every build; the functions have internal linkage, so that a copy built
// for a wider instruction set can never stand in for the baseline's copy in another object file.
#ifndef PELMOT_DELAY_LANES_H
#define PELMOT_DELAY_LANES_H

#include <stdint.h>
#include <string.h>

#include "../frame/denormal_guard.h"

// The signal path's pieces are used more than once; each must be inlined for a block's working
// state to stay in registers.
#define PELMOT_ALWAYS_INLINE __attribute__((always_inline)) inline

namespace delay_path {

// Left in lane 0 and right in lane 1 of a pair of doubles.
typedef double Pair __attribute__((vector_size(16)));

// Float lanes beside a Pair: lanes 0 and 1 are left and right; further lanes are unused.
// Without SSE2 (the page's WebAssembly build, web/) generic vector forms stand in for the SSE2
// instructions, here and in the loop; the page's browser test (the web stage of scripts/test.sh)
// finds that build's output equal bit for bit to pelmot-render's.
#if defined(__SSE2__)
typedef float FloatLanes __attribute__((vector_size(16)));
#else
typedef float FloatLanes __attribute__((vector_size(8)));
#endif

// Both filters' coefficients, each in two lanes of one register.
typedef float CoefLanes __attribute__((vector_size(16)));

// Lane masks: all bits set where a comparison holds.
typedef int64_t PairMask __attribute__((vector_size(sizeof(Pair))));

namespace {

inline Pair splat(double x) { return Pair{x, x}; }
inline Pair bits(Pair x, PairMask mask) { return (Pair)((PairMask)x & mask); }

constexpr PairMask kSignBits = {INT64_MIN, INT64_MIN};
constexpr PairMask kMagnitudeBits = ~kSignBits;

// narrow rounds each lane to the nearest float, as storing it into a float field does; widen
// gives a float's exact value back as a double.
#if defined(__SSE2__)
PELMOT_ALWAYS_INLINE FloatLanes narrow(Pair x) { return __builtin_ia32_cvtpd2ps(x); }
#if defined(__clang__)
PELMOT_ALWAYS_INLINE Pair widen(FloatLanes x) {
    return __builtin_convertvector(__builtin_shufflevector(x, x, 0, 1), Pair);
}
#else
// GCC would widen lane by lane where it can see where the lanes came from.
PELMOT_ALWAYS_INLINE Pair widen(FloatLanes x) { return __builtin_ia32_cvtps2pd(x); }
#endif
#elif defined(__aarch64__)
// Under the guard AArch64 flushes a result that would round up to FLT_MIN, where x86 keeps it
// (frame/denormal_guard.h): such a magnitude is raised to FLT_MIN before it is rounded, so that
// the store gives x86's float.
PELMOT_ALWAYS_INLINE FloatLanes narrow(Pair x) {
    const Pair magnitude = bits(x, kMagnitudeBits);
    const PairMask raise = (magnitude >= splat(DenormalGuard::kRoundsToSmallestNormal)) &
                           (magnitude < splat(DenormalGuard::kSmallestNormal));
    const PairMask raised = ((PairMask)x & kSignBits) | (PairMask)splat(DenormalGuard::kSmallestNormal);
    return __builtin_convertvector((Pair)((raised & raise) | ((PairMask)x & ~raise)), FloatLanes);
}
PELMOT_ALWAYS_INLINE Pair widen(FloatLanes x) { return __builtin_convertvector(x, Pair); }
#else
PELMOT_ALWAYS_INLINE FloatLanes narrow(Pair x) { return __builtin_convertvector(x, FloatLanes); }
PELMOT_ALWAYS_INLINE Pair widen(FloatLanes x) { return __builtin_convertvector(x, Pair); }
#endif

// Floats times floats, rounded to floats: the exact double product stored. On AArch64 it is
// rounded through narrow, for x86's float at the bottom of the range.
#if defined(__aarch64__)
PELMOT_ALWAYS_INLINE FloatLanes product(FloatLanes a, FloatLanes b) { return narrow(widen(a) * widen(b)); }
PELMOT_ALWAYS_INLINE CoefLanes product(CoefLanes a, CoefLanes b) {
    const FloatLanes low = product(FloatLanes{a[0], a[1]}, FloatLanes{b[0], b[1]});
    const FloatLanes high = product(FloatLanes{a[2], a[3]}, FloatLanes{b[2], b[3]});
    return CoefLanes{low[0], low[1], high[0], high[1]};
}
#else
template <typename Lanes>
PELMOT_ALWAYS_INLINE Lanes product(Lanes a, Lanes b) {
    return a * b;
}
#endif

#if defined(__SSE2__)
// The comparisons as the instructions give them, so that masks stay in vector registers.
inline PairMask lessThan(Pair x, Pair y) { return (PairMask)__builtin_ia32_cmpltpd(x, y); }
inline PairMask atMost(Pair x, Pair y) { return (PairMask)__builtin_ia32_cmplepd(x, y); }
// Both give y where either is NaN.
inline Pair largerOf(Pair x, Pair y) { return __builtin_ia32_maxpd(x, y); }
inline Pair smallerOf(Pair x, Pair y) { return __builtin_ia32_minpd(x, y); }
inline bool anyLane(PairMask mask) { return __builtin_ia32_movmskpd((Pair)mask) != 0; }
// The frame's two floats in one load, widened together.
PELMOT_ALWAYS_INLINE Pair loadFrame(const float* frame) {
    double both;
    memcpy(&both, frame, sizeof both);
    return widen((FloatLanes)Pair{both, 0.0});
}
#else
// where ? a : b, lane by lane.
inline Pair select(PairMask where, Pair a, Pair b) {
    return (Pair)((PairMask)b ^ (((PairMask)a ^ (PairMask)b) & where));
}
inline PairMask lessThan(Pair x, Pair y) { return x < y; }
inline PairMask atMost(Pair x, Pair y) { return x <= y; }
inline Pair largerOf(Pair x, Pair y) { return select(x > y, x, y); }
inline Pair smallerOf(Pair x, Pair y) { return select(x < y, x, y); }
inline bool anyLane(PairMask mask) { return (mask[0] | mask[1]) != 0; }
PELMOT_ALWAYS_INLINE Pair loadFrame(const float* frame) { return Pair{frame[0], frame[1]}; }
#endif

}  // namespace

#if defined(__AVX__)
// Two frames side by side, as they lie in the buffer: the left and right channels of the first
// frame in lanes 0 and 1, of the second in lanes 2 and 3. Each lane still does exactly one
// channel's arithmetic for one frame.
#define PELMOT_TWO_FRAMES 1
typedef double Quad __attribute__((vector_size(32)));
typedef float FloatQuad __attribute__((vector_size(16)));
typedef int64_t QuadMask __attribute__((vector_size(sizeof(Quad))));

namespace {

inline Quad splat4(double x) { return Quad{x, x, x, x}; }
inline Quad bits(Quad x, QuadMask mask) { return (Quad)((QuadMask)x & mask); }
// narrow and widen for two frames (FloatQuad is FloatLanes with all four lanes in use).
PELMOT_ALWAYS_INLINE FloatQuad narrowTwo(Quad x) { return __builtin_ia32_cvtpd2ps256(x); }
#if defined(__clang__)
PELMOT_ALWAYS_INLINE Quad widenTwo(FloatQuad x) { return __builtin_convertvector(x, Quad); }
#else
PELMOT_ALWAYS_INLINE Quad widenTwo(FloatQuad x) { return __builtin_ia32_cvtps2pd256(x); }
#endif
// The predicates of cmpltpd and cmplepd.
inline QuadMask lessThan(Quad x, Quad y) { return (QuadMask)__builtin_ia32_cmppd256(x, y, 1); }
inline QuadMask atMost(Quad x, Quad y) { return (QuadMask)__builtin_ia32_cmppd256(x, y, 2); }
inline Quad largerOf(Quad x, Quad y) { return __builtin_ia32_maxpd256(x, y); }
inline Quad smallerOf(Quad x, Quad y) { return __builtin_ia32_minpd256(x, y); }
inline bool anyLane(QuadMask mask) { return __builtin_ia32_movmskpd256((Quad)mask) != 0; }
PELMOT_ALWAYS_INLINE Quad loadFrames(const float* frames) {
    FloatQuad both;
    memcpy(&both, frames, sizeof both);
    return widenTwo(both);
}
PELMOT_ALWAYS_INLINE Pair firstFrame(Quad x) { return __builtin_shufflevector(x, x, 0, 1); }
PELMOT_ALWAYS_INLINE Pair secondFrame(Quad x) { return __builtin_shufflevector(x, x, 2, 3); }
PELMOT_ALWAYS_INLINE Quad bothFrames(Pair first, Pair second) {
    return __builtin_shufflevector(first, second, 0, 1, 2, 3);
}

}  // namespace
#endif

}  // namespace delay_path

#endif
