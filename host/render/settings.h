// PARAM=VALUE settings for one machine: a parameter or an attribute by name, and a raw value or
// one of the machine's own value texts.
#ifndef PELMOT_RENDER_SETTINGS_H
#define PELMOT_RENDER_SETTINGS_H

#include <string>

#include "host/machine.h"

namespace pelmot::render {

struct Setting {
    enum class Kind { Parameter, Attribute } kind;
    int index;
    int32_t value;
};

// NAME is a parameter's or attribute's name, in any case where that leaves one. VALUE is a raw
// value in the range, a text that FormatValue gives for exactly one value of the range, or a
// number in the unit of those texts ("80%" for texts like "79.7%"), taken as the value whose
// text lies nearest; `note` then tells what was chosen. BadInput naming the machine and listing
// its names, or showing the range and texts.
Setting resolveSetting(Machine& machine, const std::string& name, const std::string& value,
                       std::string* note = nullptr);
// The same for "NAME=VALUE".
Setting resolveSetting(Machine& machine, const std::string& assignment, std::string* note = nullptr);

// Records a value given to a parameter by other means (a preset), for the settings read after
// it: a count whose unit another parameter chooses reads that parameter's last given value.
void noteGiven(Machine& machine, const char* parameter, int32_t value);

// Parameters are written at the next tick; attributes are handed over at once.
void applySetting(Machine& machine, const Setting& setting);

}  // namespace pelmot::render

#endif
