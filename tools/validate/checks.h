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

// Every check in order; a library that does not load gets no further checks.
std::vector<Result> validateLibrary(const std::string& path, const Options& options);

}  // namespace pelmot::validate

#endif
