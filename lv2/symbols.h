// Port symbols from the machines' parameter names. Hosts keep sessions and presets by symbol, so
// a symbol never changes once published; the Turtle generator and the tests derive them here.
#ifndef PELMOT_LV2_SYMBOLS_H
#define PELMOT_LV2_SYMBOLS_H

#include <cctype>
#include <string>

namespace pelmot::lv2 {

// "L:DelayLength" becomes "l_delay_length": words split at case changes and punctuation; a
// symbol that would start with a digit gets a leading "_".
inline std::string portSymbol(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c)) {
            if (!out.empty() && out.back() != '_') out += '_';
            continue;
        }
        const bool wordStart = std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(name[i - 1]));
        if (wordStart && !out.empty() && out.back() != '_') out += '_';
        out += static_cast<char>(std::tolower(c));
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) out.insert(0, "_");
    return out;
}

}  // namespace pelmot::lv2

#endif
