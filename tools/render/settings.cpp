/*
 * Turns a setting given by name and text into an index and a number, and hands it to the machine.
 * resolveSetting splits PARAM=VALUE, looks the name up among the parameters and then the
 * attributes, and leaves the value to the function for that kind. What cannot be resolved ends in
 * a BadInput whose message says what would have been accepted. Resolving sets nothing on the
 * machine; applySetting does that with the finished Setting.
 */
#include "settings.h"

#include <charconv>
#include <optional>
#include <vector>

#include "bad_input.h"
#include "host/describe.h"

namespace pelmot::render {

namespace {

// Enumerations up to this size have all their texts listed in a message.
const int32_t kListLimit = 16;

// The whole text must be one decimal int32_t. std::from_chars skips no blanks and takes no plus
// sign, so "+5", " 5" and "5ms" all give nothing, as does a number too large for 32 bits.
std::optional<int32_t> rawValue(const std::string& text) {
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
    return value;
}

std::string range(int32_t min, int32_t max) { return std::to_string(min) + ".." + std::to_string(max); }

std::string label(Machine& machine, const std::string& what, const char* name) {
    return std::string(machine.info().shortName) + " " + what + " " + name;
}

// "texts: 0 tick, 1 ms, ..." for a small range, the first and last text for a large one.
std::string textsOf(Machine& machine, int index) {
    const ParameterInfo& p = machine.parameter(index);
    const auto first = valueText(machine, index, p.minValue);
    const auto last = valueText(machine, index, p.maxValue);
    if (!first && !last) return "it has no value texts";
    // A difference below 16 means at most 16 values: 0..15 is listed in full, 0..16 shows only its
    // two ends.
    if (p.maxValue - p.minValue < kListLimit) {
        std::string list = "its texts:";
        for (int32_t v = p.minValue; v <= p.maxValue; ++v) {
            if (auto t = valueText(machine, index, v)) list += " " + *t + " (" + std::to_string(v) + "),";
        }
        // Each entry ends in a comma; the last one is dropped here.
        list.pop_back();
        return list;
    }
    return "its texts run from " + first.value_or("?") + " (" + std::to_string(p.minValue) + ") to " +
           last.value_or("?") + " (" + std::to_string(p.maxValue) + ")";
}

Setting parameterSetting(Machine& machine, int index, const std::string& value) {
    const ParameterInfo& p = machine.parameter(index);
    const std::string what = label(machine, "parameter", p.name);
    // A number wins over a text: if value 3 is shown as "10", the input 10 still means raw value
    // 10.
    if (auto raw = rawValue(value)) {
        if (*raw < p.minValue || *raw > p.maxValue)
            throw BadInput(what + ": " + value + " is outside its range " + range(p.minValue, p.maxValue) + "; " +
                           textsOf(machine, index));
        return {Setting::Kind::Parameter, index, *raw};
    }
    // Several values may share one text, so all are gathered and none is chosen for the user. A
    // value without a text is an empty optional, which equals no string.
    std::vector<int32_t> matches;
    for (int32_t v = p.minValue; v <= p.maxValue; ++v) {
        if (valueText(machine, index, v) == value) matches.push_back(v);
    }
    if (matches.size() == 1) return {Setting::Kind::Parameter, index, matches.front()};
    if (matches.empty())
        throw BadInput(what + ": '" + value + "' is neither a value in its range " + range(p.minValue, p.maxValue) +
                       " nor one of its value texts; " + textsOf(machine, index));
    std::string list;
    for (int32_t v : matches) list += " " + std::to_string(v);
    throw BadInput(what + ": '" + value + "' is the text of several values (" + list.substr(1) +
                   "); give the value itself");
}

Setting attributeSetting(Machine& machine, int index, const std::string& value) {
    const AttributeInfo& a = machine.attribute(index);
    const std::string what = label(machine, "attribute", a.name);
    const auto raw = rawValue(value);
    if (!raw) throw BadInput(what + ": '" + value + "' is not a whole number in its range " + range(a.minValue, a.maxValue));
    if (*raw < a.minValue || *raw > a.maxValue)
        throw BadInput(what + ": " + value + " is outside its range " + range(a.minValue, a.maxValue));
    return {Setting::Kind::Attribute, index, *raw};
}

}  // namespace

Setting resolveSetting(Machine& machine, const std::string& name, const std::string& value) {
    std::string names;
    for (int i = 0; i < machine.parameterCount(); ++i) {
        // Parameters are searched first, so a name that a parameter and an attribute share means
        // the parameter.
        if (name == machine.parameter(i).name) return parameterSetting(machine, i, value);
        names += std::string(names.empty() ? "" : ", ") + machine.parameter(i).name;
    }
    for (int i = 0; i < machine.attributeCount(); ++i) {
        if (name == machine.attribute(i).name) return attributeSetting(machine, i, value);
        names += std::string(names.empty() ? "" : ", ") + machine.attribute(i).name;
    }
    throw BadInput(std::string(machine.info().shortName) + " has no parameter or attribute '" + name +
                   "' (it has: " + (names.empty() ? "none" : names) + ")");
}

Setting resolveSetting(Machine& machine, const std::string& assignment) {
    // The first equals sign splits, so the value may hold more of them. It may also be empty:
    // "Mode=" goes on to the lookup with an empty text.
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0)
        throw BadInput("--set " + assignment + ": expected PARAM=VALUE");
    return resolveSetting(machine, assignment.substr(0, equals), assignment.substr(equals + 1));
}

void applySetting(Machine& machine, const Setting& setting) {
    if (setting.kind == Setting::Kind::Parameter) {
        machine.setParameter(setting.index, setting.value);
    } else {
        machine.setAttribute(setting.index, setting.value);
        // Follows the write, so that the machine applies the new value.
        machine.applyAttributes();
    }
}

}  // namespace pelmot::render
