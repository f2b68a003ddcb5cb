// The checks that pelmot-validate runs on one machine library, from the host's side.
#ifndef PELMOT_TOOLS_VALIDATE_CHECKS_H
#define PELMOT_TOOLS_VALIDATE_CHECKS_H

#include <cstdint>
#include <string>
#include <vector>

#include "isolated.h"

namespace pelmot::validate {

struct Options {
    uint64_t seed = 1;         // the randomized session is reproducible from it
    int ticks = 16;            // ticks per sample rate in the session
    int machines = 4;          // machines of the library running at once in the session
    int timeoutSeconds = 600;  // per group of checks
};

// The checks a library must pass, in order; each gets a line from validateLibrary, or is named as
// not reached in the failure of its group.
std::vector<std::string> expectedChecks(const Options& options);

// Every check in order; a library that does not load, or whose records are unsound, gets the
// rest as Skip.
std::vector<Result> validateLibrary(const std::string& path, const Options& options);

}  // namespace pelmot::validate

#endif
