/*
 * Turns a machine's own tables into a description and prints that as aligned text or as JSON.
 * describe does all the asking: it walks the info, parameters and attributes and has the machine
 * format the parameter values. describeText and describeJson work from the finished
 * MachineDescription alone, so neither calls into a machine. Presets do not come from the machine:
 * describe leaves them unset, and both printers show them only if they have been filled in
 * between.
 */
#include "describe.h"

#include <algorithm>
#include <cstdio>

#include "utf8.h"

namespace pelmot {

namespace {

// A null string from the machine's tables becomes an empty one, since constructing a std::string
// from null is undefined.
std::string text(const char* value) { return value ? value : ""; }

// Always valid JSON: control characters escaped, bytes that are no UTF-8 replaced.
std::string jsonString(const std::string& value) {
    std::string out = "\"";
    // The bytes are taken as unsigned so that those of a multi-byte character, 0x80 and above, are
    // not negative and do not pass the c < 0x20 test below; they are copied as they are.
    for (unsigned char c : validUtf8(value)) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Widths count bytes. A value already as long as the width comes back whole, never cut.
std::string pad(std::string value, size_t width) {
    if (value.size() < width) value.append(width - value.size(), ' ');
    return value;
}

}  // namespace

std::optional<std::string> valueText(Machine& machine, int parameter, int32_t value) {
    // The returned text lives in the library's one buffer until its next FormatValue: copy it now.
    const char* formatted = machine.formatValue(parameter, value);
    // No text is kept apart from an empty text: the JSON then has null rather than "", and the
    // text form leaves out the parentheses.
    if (formatted == nullptr) return std::nullopt;
    return std::string(formatted);
}

// Splits at each newline and keeps empty lines, so a line's place in the result is its place in
// the machine's list. "A\n\nB" gives "A", "" and "B"; a newline at the very end gives a last empty
// entry. Null or empty input gives no entries at all.
std::vector<std::string> commandList(const char* commands) {
    std::vector<std::string> lines;
    if (commands == nullptr || *commands == '\0') return lines;
    const std::string all = commands;
    for (size_t start = 0;;) {
        const size_t end = all.find('\n', start);
        lines.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

MachineDescription describe(Machine& machine) {
    const MachineInfo& info = machine.info();
    MachineDescription out{
        machine.library().path(),   text(info.fullName), text(info.shortName), text(info.author), {}, {},
        commandList(info.commands), std::nullopt};
    for (int i = 0; i < machine.parameterCount(); ++i) {
        const ParameterInfo& p = machine.parameter(i);
        ParameterDescription d{i,          text(p.name), 8 * valueWidth(p), p.minValue,
                               p.maxValue, p.noValue,    p.defaultValue,    valueText(machine, i, p.defaultValue),
                               {}};
        // The difference is one less than the number of values, so at most kEnumerationLimit of
        // them are listed: a range of 0 to 3 has difference 3 and four texts.
        if (p.maxValue - p.minValue < kEnumerationLimit) {
            for (int32_t v = p.minValue; v <= p.maxValue; ++v) {
                auto t = valueText(machine, i, v);
                // One value without a text drops those already gathered, so valueTexts holds
                // either the whole range or nothing.
                if (!t) {
                    d.valueTexts.clear();
                    break;
                }
                d.valueTexts.emplace_back(v, *t);
            }
        }
        out.parameters.push_back(std::move(d));
    }
    for (int i = 0; i < machine.attributeCount(); ++i) {
        const AttributeInfo& a = machine.attribute(i);
        out.attributes.push_back({i, text(a.name), a.minValue, a.maxValue, a.defaultValue});
    }
    return out;
}

std::string describeText(const MachineDescription& m) {
    // Parameters and attributes share one name width, so that the columns of both tables line up.
    size_t nameWidth = 4;
    for (const auto& p : m.parameters) nameWidth = std::max(nameWidth, p.name.size());
    for (const auto& a : m.attributes) nameWidth = std::max(nameWidth, a.name.size());

    std::string out = m.fullName + " (short name " + m.shortName + ") by " + m.author + "\n";
    out += "  library: " + m.library + "\n";
    out += "  parameters:" + std::string(m.parameters.empty() ? " none" : "") + "\n";
    for (const auto& p : m.parameters) {
        std::string line = "    " + pad(std::to_string(p.index), 3) + pad(p.name, nameWidth + 2) +
                           pad(std::to_string(p.bits) + "-bit", 8) +
                           pad(std::to_string(p.minValue) + ".." + std::to_string(p.maxValue), 12) + "default " +
                           std::to_string(p.defaultValue);
        if (p.defaultText) line += " (" + *p.defaultText + ")";
        if (!p.valueTexts.empty()) {
            line += "; values:";
            // Here valueText is the pair's text and hides the function of that name.
            for (const auto& [value, valueText] : p.valueTexts)
                line += " " + std::to_string(value) + " " + valueText + ",";
            // Takes off the comma after the last value; the list is not empty here, so there is
            // one.
            line.pop_back();
        }
        out += line + "\n";
    }
    out += "  attributes:" + std::string(m.attributes.empty() ? " none" : "") + "\n";
    for (const auto& a : m.attributes) {
        // The blank eight columns stand where a parameter has its bit width.
        out += "    " + pad(std::to_string(a.index), 3) + pad(a.name, nameWidth + 2) + pad("", 8) +
               pad(std::to_string(a.minValue) + ".." + std::to_string(a.maxValue), 12) + "default " +
               std::to_string(a.defaultValue) + "\n";
    }
    out += "  commands:" + std::string(m.commands.empty() ? " none" : "") + "\n";
    for (size_t i = 0; i < m.commands.size(); ++i) out += "    " + pad(std::to_string(i), 3) + m.commands[i] + "\n";
    // Unset presets print no heading, while a set but empty list prints "none".
    if (m.presets) {
        out += "  presets:" + std::string(m.presets->empty() ? " none" : "") + "\n";
        for (const std::string& preset : *m.presets) out += "    " + preset + "\n";
    }
    return out;
}

std::string describeJson(const std::vector<MachineDescription>& machines) {
    std::string out = "[";
    for (size_t n = 0; n < machines.size(); ++n) {
        const MachineDescription& m = machines[n];
        out += n ? ",\n {" : "\n {";
        out += "\"fullName\": " + jsonString(m.fullName) + ", \"shortName\": " + jsonString(m.shortName) +
               ", \"author\": " + jsonString(m.author) + ", \"library\": " + jsonString(m.library) +
               ",\n  \"parameters\": [";
        for (size_t i = 0; i < m.parameters.size(); ++i) {
            const auto& p = m.parameters[i];
            // The std::string around the separator is needed, as two character pointers cannot be
            // added.
            out += std::string(i ? "," : "") + "\n   {\"index\": " + std::to_string(p.index) +
                   ", \"name\": " + jsonString(p.name) + ", \"bits\": " + std::to_string(p.bits) +
                   ", \"min\": " + std::to_string(p.minValue) + ", \"max\": " + std::to_string(p.maxValue) +
                   ", \"noValue\": " + std::to_string(p.noValue) + ", \"default\": " + std::to_string(p.defaultValue) +
                   ", \"defaultText\": " + (p.defaultText ? jsonString(*p.defaultText) : "null");
            if (!p.valueTexts.empty()) {
                out += ", \"valueTexts\": {";
                // JSON object keys must be strings, so the value is quoted: 3 becomes "3".
                for (size_t k = 0; k < p.valueTexts.size(); ++k)
                    out += std::string(k ? ", " : "") + jsonString(std::to_string(p.valueTexts[k].first)) + ": " +
                           jsonString(p.valueTexts[k].second);
                out += "}";
            }
            out += "}";
        }
        out += std::string(m.parameters.empty() ? "" : "\n  ") + "],\n  \"attributes\": [";
        for (size_t i = 0; i < m.attributes.size(); ++i) {
            const auto& a = m.attributes[i];
            out += std::string(i ? ", " : "") + "{\"index\": " + std::to_string(a.index) +
                   ", \"name\": " + jsonString(a.name) + ", \"min\": " + std::to_string(a.minValue) +
                   ", \"max\": " + std::to_string(a.maxValue) + ", \"default\": " + std::to_string(a.defaultValue) +
                   "}";
        }
        out += "],\n  \"commands\": [";
        for (size_t i = 0; i < m.commands.size(); ++i) out += std::string(i ? ", " : "") + jsonString(m.commands[i]);
        out += "]";
        if (m.presets) {
            out += ",\n  \"presets\": [";
            for (size_t i = 0; i < m.presets->size(); ++i)
                out += std::string(i ? ", " : "") + jsonString((*m.presets)[i]);
            out += "]";
        }
        out += "}";
    }
    // With no machines the result is "[]" and a newline.
    return out + (machines.empty() ? "]\n" : "\n]\n");
}

}  // namespace pelmot
