// A float's bit pattern: the tests compare samples to the bit, negative zero and NaN included.
// Plain C++17 on the C headers: the Windows host (MinGW) includes it too.
#ifndef PELMOT_TESTS_BITS_H
#define PELMOT_TESTS_BITS_H

#include <stdint.h>
#include <string.h>

namespace pelmot::testing {

inline uint32_t bitsOf(float x) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

}  // namespace pelmot::testing

#endif
