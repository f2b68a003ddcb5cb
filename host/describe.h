// A machine's description as a host shows it: names, author, parameters with their ranges,
// defaults and value texts, attributes and commands; as aligned text or as JSON.
#ifndef PELMOT_HOST_DESCRIBE_H
#define PELMOT_HOST_DESCRIBE_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machine.h"

namespace pelmot {

struct ParameterDescription {
    int index;
    std::string name;
    int bits;  // width of the value in GlobalValues
    int32_t minValue, maxValue, noValue, defaultValue;
    std::optional<std::string> defaultText;  // the machine's own text for the default
    // Every value with its text, for a small enumeration whose values all have one.
    std::vector<std::pair<int32_t, std::string>> valueTexts;
};

struct AttributeDescription {
    int index;
    std::string name;
    int32_t minValue, maxValue, defaultValue;
};

struct MachineDescription {
    std::string library, fullName, shortName, author;
    std::vector<ParameterDescription> parameters;
    std::vector<AttributeDescription> attributes;
    std::vector<std::string> commands;
    // The names of its presets, where the describer knows them (describe() leaves this empty).
    std::optional<std::vector<std::string>> presets;
};

// A range of fewer values than this is an enumeration: where every value has a text, the texts
// are listed in full (in descriptions and in messages) and may name a unit.
constexpr int32_t kEnumerationLimit = 16;

// The lines of a command list ("About...\nReset"), none for null or an empty list.
std::vector<std::string> commandList(const char* commands);

// Reads the records and asks the machine for its value texts (which is why it takes a machine,
// not only its library).
MachineDescription describe(Machine& machine);

std::string describeText(const MachineDescription& machine);
// A JSON array with one object per machine.
std::string describeJson(const std::vector<MachineDescription>& machines);

// The machine's text for a value, or nothing where it gives none.
std::optional<std::string> valueText(Machine& machine, int parameter, int32_t value);

}  // namespace pelmot

#endif
