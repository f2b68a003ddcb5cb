#ifndef PELMOT_HOST_HOST_ERROR_H
#define PELMOT_HOST_HOST_ERROR_H

#include <stdexcept>
#include <string>

namespace pelmot {

// Everything the host stand-in refuses (a file that is no machine library, an unknown parameter,
// a value out of range) is reported as a HostError whose message names the thing at fault.
class HostError : public std::runtime_error {
public:
    explicit HostError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace pelmot

#endif
