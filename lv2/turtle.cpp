// Writes the bundle's Turtle files from the machines' own records and value texts, so that the
// LV2 description cannot drift from the machines:
//   pelmot-lv2-turtle BUNDLE_FOLDER BINARY_FILE_NAME
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/time/time.h>
#include <lv2/units/units.h>
#include <lv2/urid/urid.h>

#include <cctype>
#include <cstdio>
#include <exception>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "host/describe.h"
#include "host/host_error.h"
#include "machines.h"
#include "ports.h"

namespace pelmot::lv2 {
namespace {

struct UnitName {
    const char* suffix;
    const char* unit;
};

// A value text that is the value itself followed by one of these says the control's unit.
const UnitName kTextUnits[] = {{"Hz", "units:hz"}, {"ms", "units:ms"}, {"samples", "units:frame"}};
// So does a unit in parentheses at the end of a name, "Sweep(numsamples)".
const UnitName kNameUnits[] = {{"(numsamples)", "units:frame"}};

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// "L:DelayLength" becomes "l_delay_length": words split at case changes and punctuation.
std::string portSymbol(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c)) {
            if (!out.empty() && out.back() != '_') out += '_';
            continue;
        }
        const bool wordStart = std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(name[i - 1]));
        if (wordStart && out.back() != '_') out += '_';
        out += static_cast<char>(std::tolower(c));
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) out.insert(0, "_");
    return out;
}

std::optional<std::string> nameUnit(const std::string& name) {
    for (const UnitName& u : kNameUnits)
        if (endsWith(name, u.suffix)) return u.unit;
    return std::nullopt;
}

// The unit that the machine's texts for the smallest, default and largest value agree on.
std::optional<std::string> textUnit(Machine& machine, const ParameterDescription& p) {
    for (const UnitName& u : kTextUnits) {
        bool all = true;
        for (int32_t value : {p.minValue, p.defaultValue, p.maxValue}) {
            const auto text = valueText(machine, p.index, value);
            all = all && text && *text == std::to_string(value) + u.suffix;
        }
        if (all) return u.unit;
    }
    return std::nullopt;
}

// "0 reads -96.0dB, 960 reads 0.0dB, 1280 reads 32.0dB": what the raw numbers mean.
std::optional<std::string> readings(Machine& machine, const ParameterDescription& p) {
    std::string out;
    std::set<int32_t> done;
    for (int32_t value : {p.minValue, p.defaultValue, p.maxValue}) {
        if (!done.insert(value).second) continue;
        const auto text = valueText(machine, p.index, value);
        if (!text) return std::nullopt;
        out += (out.empty() ? "" : ", ") + std::to_string(value) + " reads " + *text;
    }
    return out;
}

class PortWriter {
public:
    explicit PortWriter(std::ostream& out) : out_(out) {}

    void begin(const char* classes, uint32_t index, const std::string& symbol, const std::string& name) {
        if (!symbols_.insert(symbol).second) throw HostError("two ports with the symbol " + symbol);
        out_ << (index == 0 ? "\tlv2:port [\n" : " , [\n") << "\t\ta " << classes << " ;\n\t\tlv2:index " << index
             << " ;\n\t\tlv2:symbol " << quoted(symbol) << " ;\n\t\tlv2:name " << quoted(name);
    }
    void line(const std::string& text) { out_ << " ;\n\t\t" << text; }
    void range(int32_t min, int32_t max, int32_t defaultValue) {
        line("lv2:default " + std::to_string(defaultValue));
        line("lv2:minimum " + std::to_string(min));
        line("lv2:maximum " + std::to_string(max));
    }
    void end() { out_ << "\n\t]"; }

private:
    std::ostream& out_;
    std::set<std::string> symbols_;
};

const char* const kPrefixes =
    "@prefix atom: <" LV2_ATOM_PREFIX "> .\n"
    "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
    "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
    "@prefix lv2: <" LV2_CORE_PREFIX "> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix time: <" LV2_TIME_PREFIX "> .\n"
    "@prefix units: <" LV2_UNITS_PREFIX "> .\n"
    "@prefix urid: <" LV2_URID_PREFIX "> .\n\n";

std::string pluginTurtle(const PluginMachine& entry) {
    Machine machine(Library::linked(entry.uri, entry.getInfo, entry.create));
    const MachineDescription description = describe(machine);
    std::ostringstream out;
    out << kPrefixes << "<" << entry.uri << ">\n\ta lv2:Plugin , " << entry.pluginClass << " ;\n\tdoap:name "
        << quoted(description.fullName) << " ;\n\tdoap:maintainer [ foaf:name " << quoted(description.author)
        << " ] ;\n\tlv2:optionalFeature lv2:hardRTCapable , urid:map ;\n";

    PortWriter port(out);
    const char* const audio[] = {"In L", "In R", "Out L", "Out R"};
    for (uint32_t i = kInputLeft; i <= kOutputRight; ++i) {
        const std::string name = audio[i];
        port.begin(i <= kInputRight ? "lv2:InputPort , lv2:AudioPort" : "lv2:OutputPort , lv2:AudioPort", i,
                   portSymbol(name), name);
        port.end();
    }
    port.begin("lv2:InputPort , atom:AtomPort", kTransport, "transport", "Transport");
    port.line("atom:bufferType atom:Sequence");
    port.line("atom:supports time:Position");
    port.line("lv2:designation lv2:control");
    port.line("lv2:portProperty lv2:connectionOptional");
    port.end();
    port.begin("lv2:InputPort , lv2:ControlPort", kTicksPerBeat, "ticks_per_beat", "ticks per beat");
    port.line("lv2:portProperty lv2:integer");
    port.range(kMinTicksPerBeat, kMaxTicksPerBeat, kDefaultTicksPerBeat);
    port.end();

    for (const ParameterDescription& p : description.parameters) {
        port.begin("lv2:InputPort , lv2:ControlPort", parameterPort(p.index), portSymbol(p.name), p.name);
        port.range(p.minValue, p.maxValue, p.defaultValue);
        const std::optional<std::string> unit = nameUnit(p.name) ? nameUnit(p.name) : textUnit(machine, p);
        if (!p.valueTexts.empty()) {
            port.line("lv2:portProperty lv2:integer , lv2:enumeration");
            std::string points = "lv2:scalePoint ";
            for (const auto& [value, text] : p.valueTexts)
                points += std::string(value == p.minValue ? "" : " , ") + "[ rdfs:label " + quoted(text) +
                          " ; rdf:value " + std::to_string(value) + " ]";
            port.line(points);
        } else {
            port.line("lv2:portProperty lv2:integer");
            if (unit) {
                port.line("units:unit " + *unit);
            } else if (const auto text = readings(machine, p)) {
                port.line("rdfs:comment " + quoted(*text));
            }
        }
        port.end();
    }
    for (const AttributeDescription& a : description.attributes) {
        port.begin("lv2:InputPort , lv2:ControlPort", attributePort(machine.info(), a.index), portSymbol(a.name), a.name);
        port.line("lv2:portProperty lv2:integer");
        port.range(a.minValue, a.maxValue, a.defaultValue);
        if (const auto unit = nameUnit(a.name)) port.line("units:unit " + *unit);
        port.end();
    }
    out << " .\n";
    return out.str();
}

std::string manifestTurtle(const std::string& binary) {
    std::ostringstream out;
    out << "@prefix lv2: <" LV2_CORE_PREFIX "> .\n@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
    for (const PluginMachine& entry : kPluginMachines)
        out << "\n<" << entry.uri << ">\n\ta lv2:Plugin ;\n\tlv2:binary <" << binary << "> ;\n\trdfs:seeAlso <"
            << entry.turtleFile << "> .\n";
    return out.str();
}

void write(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) throw HostError("cannot write " + path);
}

}  // namespace
}  // namespace pelmot::lv2

int main(int argc, char** argv) {
    using namespace pelmot::lv2;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BUNDLE_FOLDER BINARY_FILE_NAME\n", argv[0]);
        return 2;
    }
    try {
        const std::string folder = argv[1];
        write(folder + "/manifest.ttl", manifestTurtle(argv[2]));
        for (const PluginMachine& entry : kPluginMachines) write(folder + "/" + entry.turtleFile, pluginTurtle(entry));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
    return 0;
}
