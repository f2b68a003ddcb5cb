// Names as people type them: an exact match wins; otherwise a match without regard to case is
// taken when it leaves one candidate, and the candidates are listed when it leaves several.
#ifndef PELMOT_HOST_NAMES_H
#define PELMOT_HOST_NAMES_H

#include <string>
#include <string_view>
#include <vector>

namespace pelmot {

// ASCII letters alike in either case; other bytes as they are.
bool equalIgnoringCase(std::string_view a, std::string_view b);

// The places in `names` that `typed` picks: every exact match if there is one, else every match
// without regard to case. One place is a clear choice; several ask the user to choose.
std::vector<size_t> matchName(std::string_view typed, const std::vector<std::string>& names);

}  // namespace pelmot

#endif
