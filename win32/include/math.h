/* The part of msvcrt.dll's maths that the plug-ins use (win32/msvcrt.def lists the same). The
   32-bit msvcrt.dll has no float variants (powf, logf): call the double functions. */
#ifndef PELMOT_WIN32_MATH_H
#define PELMOT_WIN32_MATH_H

#ifdef __cplusplus
extern "C" {
#endif

double pow(double x, double y);
double log(double x);

/* Compiled inline, never imported. */
static inline double fabs(double x) { return __builtin_fabs(x); }
static inline float fabsf(float x) { return __builtin_fabsf(x); }

/* msvcrt.dll has no trunc, and without SSE4.1 the compiler would call one. Below 2^52 the
   conversion through a 64-bit integer truncates exactly (inline x87 code on this target); from
   there on every double is an integer already, as are the infinities, and NaN stays NaN. */
static inline double trunc(double x) {
    if (!(__builtin_fabs(x) < 4503599627370496.0)) return x;
    return __builtin_copysign((double)(long long)x, x);
}

#define HUGE_VAL __builtin_huge_val()
#define INFINITY __builtin_inff()
#define NAN __builtin_nanf("")

#ifdef __cplusplus
}
#endif

#endif
