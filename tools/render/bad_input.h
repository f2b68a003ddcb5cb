// What the user got wrong: reported with exit status 2 before any output file appears.
#ifndef PELMOT_RENDER_BAD_INPUT_H
#define PELMOT_RENDER_BAD_INPUT_H

#include <stdexcept>
#include <string>

namespace pelmot::render {

class BadInput : public std::runtime_error {
public:
    explicit BadInput(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace pelmot::render

#endif
