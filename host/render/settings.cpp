#include "settings.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "bad_input.h"
#include "host/describe.h"
#include "host/names.h"

namespace pelmot::render {

namespace {

std::optional<int32_t> rawValue(const std::string& text) {
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
    return value;
}

// Every value of the parameter that has a text, with the text. A machine's texts depend on the
// value alone, so they are asked for once per machine and parameter: an automation file may
// name a 16-bit parameter on thousands of lines.
const std::vector<std::pair<int32_t, std::string>>& allTexts(Machine& machine, int index) {
    static std::map<std::pair<const Machine*, int>, std::vector<std::pair<int32_t, std::string>>> cache;
    auto [entry, fresh] = cache.try_emplace({&machine, index});
    if (fresh) {
        const ParameterInfo& p = machine.parameter(index);
        for (int32_t v = p.minValue; v <= p.maxValue; ++v) {
            if (auto t = valueText(machine, index, v)) entry->second.emplace_back(v, *t);
        }
    }
    return entry->second;
}

// "80%", "-6dB", "4000 Hz": a finite number and a unit after it.
struct Measure {
    double number;
    std::string unit;
};

std::optional<Measure> measure(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    const double number = std::strtod(start, &end);
    if (end == start || !std::isfinite(number)) return std::nullopt;
    // strtod also reads "inf", "nan" and hexadecimal; only plain decimals count here.
    for (const char* c = start; c < end; ++c) {
        if (!((*c >= '0' && *c <= '9') || *c == '.' || *c == '-' || *c == '+' || *c == 'e' || *c == 'E'))
            return std::nullopt;
    }
    while (*end == ' ') ++end;
    std::string unit = end;
    if (unit.empty() || unit.find(' ') != std::string::npos) return std::nullopt;
    return Measure{number, unit};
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
    if (p.maxValue - p.minValue < kEnumerationLimit) {
        std::string list = "its texts:";
        for (int32_t v = p.minValue; v <= p.maxValue; ++v) {
            if (auto t = valueText(machine, index, v)) list += " " + *t + " (" + std::to_string(v) + "),";
        }
        list.pop_back();
        return list;
    }
    return "its texts run from " + first.value_or("?") + " (" + std::to_string(p.minValue) + ") to " +
           last.value_or("?") + " (" + std::to_string(p.maxValue) + ")";
}

// A number in the unit of the parameter's own texts is taken as the value whose text lies
// nearest, within half a step beyond either end. Nothing when no text carries the unit.
std::optional<Setting> nearestInUnit(Machine& machine, int index, const Measure& typed, const std::string& what,
                                     const std::string& value, std::string* note) {
    struct Candidate {
        int32_t value;
        double number;
        const std::string* text;
    };
    // The texts read as numbers and units once per machine, parameter and unit.
    static std::map<std::tuple<const Machine*, int, std::string>, std::vector<Candidate>> cache;
    std::string unit = typed.unit;
    for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto [entry, fresh] = cache.try_emplace({&machine, index, unit});
    std::vector<Candidate>& candidates = entry->second;
    if (fresh) {
        for (const auto& [v, text] : allTexts(machine, index)) {
            const auto m = measure(text);
            if (m && equalIgnoringCase(m->unit, typed.unit)) candidates.push_back({v, m->number, &text});
        }
    }
    if (candidates.empty()) return std::nullopt;
    const Candidate* low = &candidates.front();
    const Candidate* high = low;
    const Candidate* nearest = low;
    for (const Candidate& c : candidates) {
        if (c.number < low->number) low = &c;
        if (c.number > high->number) high = &c;
        if (std::fabs(c.number - typed.number) < std::fabs(nearest->number - typed.number)) nearest = &c;
    }
    // Half the step at each end: the text of an end value is rounded, the typed number may be
    // the exact one.
    double stepLow = 0.0, stepHigh = 0.0;
    for (const Candidate& c : candidates) {
        if (c.number > low->number && (stepLow == 0.0 || c.number - low->number < stepLow))
            stepLow = c.number - low->number;
        if (c.number < high->number && (stepHigh == 0.0 || high->number - c.number < stepHigh))
            stepHigh = high->number - c.number;
    }
    if (typed.number < low->number - stepLow / 2 || typed.number > high->number + stepHigh / 2)
        throw BadInput(what + ": " + excerpt(value) + " lies beyond its range " + *low->text + " to " + *high->text);
    if (note != nullptr)
        *note = std::string(machine.parameter(index).name) + "=" + value + " -> " + std::to_string(nearest->value) +
                " (" + *nearest->text + ")";
    return Setting{Setting::Kind::Parameter, index, nearest->value};
}

// The value last given for each parameter, in the order the settings are read (the --set
// options, then the automation file's lines), for counts whose unit another parameter chooses.
std::map<std::pair<const Machine*, int>, int32_t>& lastGiven() {
    static std::map<std::pair<const Machine*, int>, int32_t> values;
    return values;
}

int32_t currentValue(Machine& machine, int index) {
    const auto found = lastGiven().find({&machine, index});
    return found != lastGiven().end() ? found->second : machine.parameter(index).defaultValue;
}

// A parameter without texts may count in a unit that an enumeration of the same machine chooses
// (a length in ticks, ms or samples as a unit parameter says). "350ms" is then the count 350,
// if that enumeration stands at "ms". Nothing when no enumeration offers the unit.
std::optional<Setting> countInChosenUnit(Machine& machine, int index, const Measure& typed, const std::string& what,
                                         const std::string& value, std::string* note) {
    const ParameterInfo& p = machine.parameter(index);
    for (int other = 0; other < machine.parameterCount(); ++other) {
        const ParameterInfo& q = machine.parameter(other);
        const auto& texts = allTexts(machine, other);
        if (other == index || q.maxValue - q.minValue >= kEnumerationLimit ||
            texts.size() != static_cast<size_t>(q.maxValue - q.minValue + 1))
            continue;
        bool offered = false;
        for (const auto& [v, text] : texts) offered = offered || equalIgnoringCase(text, typed.unit);
        if (!offered) continue;
        const std::string chosen = valueText(machine, other, currentValue(machine, other)).value_or("?");
        if (!equalIgnoringCase(chosen, typed.unit))
            throw BadInput(what + ": " + excerpt(value) + " is in " + typed.unit + ", but it counts in " + chosen +
                           " (" + q.name + "); give " + q.name + "=" + typed.unit + " before it");
        if (typed.number != std::floor(typed.number))
            throw BadInput(what + ": " + excerpt(value) + " is not a whole number of " + chosen);
        if (typed.number < p.minValue || typed.number > p.maxValue)
            throw BadInput(what + ": " + excerpt(value) + " lies beyond its range " + std::to_string(p.minValue) +
                           chosen + " to " + std::to_string(p.maxValue) + chosen);
        const auto count = static_cast<int32_t>(typed.number);
        if (note != nullptr)
            *note =
                std::string(p.name) + "=" + value + " -> " + std::to_string(count) + " (" + q.name + " " + chosen + ")";
        return Setting{Setting::Kind::Parameter, index, count};
    }
    return std::nullopt;
}

Setting parameterSetting(Machine& machine, int index, const std::string& value, std::string* note,
                         bool* dependsOnOthers) {
    const ParameterInfo& p = machine.parameter(index);
    const std::string what = label(machine, "parameter", p.name);
    if (auto raw = rawValue(value)) {
        if (*raw < p.minValue || *raw > p.maxValue)
            throw BadInput(what + ": " + excerpt(value) + " is outside its range " + range(p.minValue, p.maxValue) +
                           "; " + textsOf(machine, index));
        return {Setting::Kind::Parameter, index, *raw};
    }
    std::vector<int32_t> matches;
    for (const auto& [v, text] : allTexts(machine, index)) {
        if (text == value) matches.push_back(v);
    }
    // A text in another case ("MS" for "ms") where that leaves one value.
    if (matches.empty()) {
        for (const auto& [v, text] : allTexts(machine, index)) {
            if (equalIgnoringCase(text, value)) matches.push_back(v);
        }
    }
    if (matches.size() == 1) return {Setting::Kind::Parameter, index, matches.front()};
    if (matches.empty()) {
        if (auto typed = measure(value)) {
            // "4kHz" is 4000Hz, when the unit is not itself one that starts with k.
            std::vector<Measure> readings = {*typed};
            if (typed->unit.size() > 1 && (typed->unit[0] == 'k' || typed->unit[0] == 'K'))
                readings.push_back({typed->number * 1000.0, typed->unit.substr(1)});
            for (const Measure& reading : readings) {
                if (auto chosen = nearestInUnit(machine, index, reading, what, value, note)) return *chosen;
                if (allTexts(machine, index).empty()) {
                    *dependsOnOthers = true;
                    if (auto chosen = countInChosenUnit(machine, index, reading, what, value, note)) return *chosen;
                }
            }
        }
        throw BadInput(what + ": '" + excerpt(value) + "' is neither a value in its range " +
                       range(p.minValue, p.maxValue) + " nor one of its value texts; " + textsOf(machine, index));
    }
    std::string list;
    for (int32_t v : matches) list += " " + std::to_string(v);
    throw BadInput(what + ": '" + excerpt(value) + "' is the text of several values (" + list.substr(1) +
                   "); give the value itself");
}

Setting attributeSetting(Machine& machine, int index, const std::string& value) {
    const AttributeInfo& a = machine.attribute(index);
    const std::string what = label(machine, "attribute", a.name);
    const auto raw = rawValue(value);
    if (!raw)
        throw BadInput(what + ": '" + excerpt(value) + "' is not a whole number in its range " +
                       range(a.minValue, a.maxValue));
    if (*raw < a.minValue || *raw > a.maxValue)
        throw BadInput(what + ": " + excerpt(value) + " is outside its range " + range(a.minValue, a.maxValue));
    return {Setting::Kind::Attribute, index, *raw};
}

}  // namespace

Setting resolveSetting(Machine& machine, const std::string& name, const std::string& value, std::string* note) {
    std::vector<std::string> names;
    for (int i = 0; i < machine.parameterCount(); ++i) names.push_back(machine.parameter(i).name);
    for (int i = 0; i < machine.attributeCount(); ++i) names.push_back(machine.attribute(i).name);
    const std::vector<size_t> picked = matchName(name, names);
    if (picked.size() == 1) {
        const int i = static_cast<int>(picked.front());
        if (i < machine.parameterCount()) {
            // The same text for the same parameter gives the same value, unless it counts in a
            // unit that another parameter chooses: an automation file may repeat one value on
            // millions of lines.
            using Key = std::tuple<const Machine*, int, std::string>;
            static std::map<Key, std::pair<Setting, std::string>> resolved;
            const Key key{&machine, i, value};
            Setting setting{};
            if (const auto known = resolved.find(key); known != resolved.end()) {
                setting = known->second.first;
                if (note != nullptr) *note = known->second.second;
            } else {
                bool dependsOnOthers = false;
                std::string made;
                setting = parameterSetting(machine, i, value, &made, &dependsOnOthers);
                if (!dependsOnOthers) resolved.emplace(key, std::make_pair(setting, made));
                if (note != nullptr) *note = made;
            }
            lastGiven()[{&machine, i}] = setting.value;
            return setting;
        }
        return attributeSetting(machine, i - machine.parameterCount(), value);
    }
    std::string list;
    for (size_t i : picked.empty() ? std::vector<size_t>() : picked) list += (list.empty() ? "" : ", ") + names[i];
    if (!picked.empty())
        throw BadInput(std::string(machine.info().shortName) + ": '" + excerpt(name) +
                       "' could name several of its parameters: " + list);
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    throw BadInput(std::string(machine.info().shortName) + " has no parameter or attribute '" + excerpt(name) +
                   "' (it has: " + (list.empty() ? "none" : list) + ")");
}

Setting resolveSetting(Machine& machine, const std::string& assignment, std::string* note) {
    const size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0)
        throw BadInput("--set " + excerpt(assignment) + ": expected PARAM=VALUE");
    return resolveSetting(machine, assignment.substr(0, equals), assignment.substr(equals + 1), note);
}

void noteGiven(Machine& machine, const char* parameter, int32_t value) {
    lastGiven()[{&machine, machine.parameterIndex(parameter)}] = value;
}

void applySetting(Machine& machine, const Setting& setting) {
    if (setting.kind == Setting::Kind::Parameter) {
        machine.setParameter(setting.index, setting.value);
    } else {
        machine.setAttribute(setting.index, setting.value);
        machine.applyAttributes();
    }
}

}  // namespace pelmot::render
