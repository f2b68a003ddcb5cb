// Golden numbers: values measured once from the machines and written into the tests. When a
// deliberate change moves them, run the test with PELMOT_PRINT_GOLDEN=1: each golden check then
// prints the value it measured, where it is in the source, and passes, so the fresh numbers can
// be copied in (and the change reviewed number by number). Checks in a table's loop print in the
// table's order.
#ifndef PELMOT_TESTS_GOLDEN_H
#define PELMOT_TESTS_GOLDEN_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace pelmot::testing {

inline bool printingGolden() {
    static const bool printing = std::getenv("PELMOT_PRINT_GOLDEN") != nullptr;
    return printing;
}

// Prints with enough digits to give the same float or double back.
template <typename T>
void printGolden(const char* file, int line, const char* expression, T value) {
    char text[64];
    if constexpr (std::is_floating_point_v<T>) {
        const bool single = std::is_same_v<T, float>;
        std::snprintf(text, sizeof text, single ? "%.9g" : "%.17g", static_cast<double>(value));
        // As a literal of its type: 0 as 0.0f, 2.5 as 2.5f.
        if (std::isfinite(value) && std::strpbrk(text, ".e") == nullptr) std::strcat(text, ".0");
        if (single && std::isfinite(value)) std::strcat(text, "f");
    } else {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    }
    std::printf("%s:%d: %s = %s\n", file, line, expression, text);
}

}  // namespace pelmot::testing

// The measured value equals the golden one (or lies within tolerance of it).
#define EXPECT_GOLDEN_EQ(golden, measured)                                           \
    do {                                                                             \
        if (::pelmot::testing::printingGolden()) {                                   \
            ::pelmot::testing::printGolden(__FILE__, __LINE__, #measured, measured); \
        } else {                                                                     \
            EXPECT_EQ(golden, measured);                                             \
        }                                                                            \
    } while (0)
#define EXPECT_GOLDEN_NEAR(golden, measured, tolerance)                              \
    do {                                                                             \
        if (::pelmot::testing::printingGolden()) {                                   \
            ::pelmot::testing::printGolden(__FILE__, __LINE__, #measured, measured); \
        } else {                                                                     \
            EXPECT_NEAR(measured, golden, tolerance);                                \
        }                                                                            \
    } while (0)

#endif
