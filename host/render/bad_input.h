// What the user got wrong: reported with exit status 2 before any output file appears.
#ifndef PELMOT_RENDER_BAD_INPUT_H
#define PELMOT_RENDER_BAD_INPUT_H

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host/utf8.h"

namespace pelmot::render {

class BadInput : public std::runtime_error {
public:
    explicit BadInput(const std::string& message) : std::runtime_error(message) {}
};

// A piece of what the user gave, fit to quote in a message: control characters shown as \xNN,
// bytes that are no UTF-8 as U+FFFD, and cut (at a character boundary) after about 60 bytes, so that a binary file or a runaway
// line cannot flood the terminal.
inline std::string excerpt(std::string_view given) {
    const std::string text = validUtf8(given);
    const size_t kMost = 60;
    size_t end = text.size();
    if (end > kMost) {
        end = kMost;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
    std::string out;
    for (size_t i = 0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return end < text.size() ? out + "..." : out;
}

}  // namespace pelmot::render

#endif
