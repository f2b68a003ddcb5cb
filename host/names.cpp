/*
 * Compares names byte by byte with just A to Z folded, whatever the locale, and sorts the matching
 * places into exact and loose ones in one pass.
 */
#include "names.h"

namespace pelmot {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::vector<size_t> matchName(std::string_view typed, const std::vector<std::string>& names) {
    std::vector<size_t> exact, loose;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == typed)
            exact.push_back(i);
        else if (equalIgnoringCase(names[i], typed))
            loose.push_back(i);
    }
    // For "Echo" and "echo", typing "echo" gives {1} and typing "ECHO" gives {0, 1}.
    return exact.empty() ? loose : exact;
}

}  // namespace pelmot
