// Writes the bundle's Turtle files from the machines' own records and value texts, so that the
// LV2 description cannot drift from the machines:
//   pelmot-lv2-turtle BUNDLE_FOLDER BINARY_FILE_NAME
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/port-groups/port-groups.h>
#include <lv2/port-props/port-props.h>
#include <lv2/presets/presets.h>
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
#include "host/presets.h"
#include "machines.h"
#include "ports.h"
#include "symbols.h"

namespace pelmot::lv2 {
namespace {

// Each output file is built as one string and then handed to write, so a throw while building
// leaves that file untouched. main produces the manifest first, then for each machine a
// description and a preset file. pluginTurtle opens a live machine and sends its ports through one
// PortWriter, fixed ports first, then parameters, then the reset trigger, by the numbering of
// ports.h. The preset and manifest writers share presetUri, and ports and presets share portSymbol
// and controlValue, so symbols, URIs and units agree across the files. Inconsistent tables throw
// HostError, which main turns into exit status 1.
struct UnitName {
    const char* suffix;
    const char* unit;
};

// A value text that is the value itself followed by one of these says the control's unit.
const UnitName kTextUnits[] = {{"Hz", "units:hz"}, {"ms", "units:ms"}, {"samples", "units:frame"}};
// So does a unit in parentheses at the end of a name, "Sweep(numsamples)".
const UnitName kNameUnits[] = {{"(numsamples)", "units:frame"}};

// Makes a Turtle string in double quotes: a quote or backslash gets a backslash before it, and a
// line break becomes the two characters \n, because a string in single double quotes cannot run
// over a line end.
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
    // The size test comes first: with a text shorter than the ending, the unsigned subtraction
    // would wrap to a huge position and compare would throw.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::optional<std::string> nameUnit(const std::string& name) {
    for (const UnitName& u : kNameUnits)
        if (endsWith(name, u.suffix)) return u.unit;
    // No suffix fits; writeParameterPort then falls back on the value texts.
    return std::nullopt;
}

// The unit that the machine's texts for the smallest, default and largest value agree on.
std::optional<std::string> textUnit(Machine& machine, const ParameterDescription& p) {
    // The whole text must match, with no space between: for 200 the text "200ms" gives units:ms,
    // "200 ms" gives nothing. Testing three values keeps out a parameter whose text changes its
    // form within the range, such as a word in place of the lowest number.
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

// A number as Turtle reads it: integers as integers, anything else as an exact decimal.
std::string number(double value, bool integer) {
    // Non-integers keep ten significant digits.
    char text[40];
    std::snprintf(text, sizeof text, integer ? "%.0f" : "%.10g", value);
    std::string out = text;
    // 3 prints as "3" and would be read as an integer, so it becomes "3.0"; "0.5" and "1e-05"
    // already have a point or an exponent and stay as they are.
    if (!integer && out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

// "Dub Echo" becomes "dub-echo".
std::string slug(const std::string& name) {
    // Spaces and case are all that change. Other characters go into the URI as they stand, so
    // preset names must keep to characters allowed there, and two names for one machine must
    // differ in more than case.
    std::string out;
    for (char c : name) out += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Both the manifest and the preset file name a preset through this function; the subjects must be
// identical for a host to join the two descriptions.
std::string presetUri(const PluginMachine& entry, const Preset& preset) {
    return std::string(entry.uri) + ":preset:" + slug(preset.name);
}

// Writes the lv2:port list of one plug-in. For each port call begin, then line and range in any
// order, then end. Separators are written in front of what follows, so nothing has to know which
// property or port is the last; the full stop after the list is left to the caller.
class PortWriter {
public:
    explicit PortWriter(std::ostream& out) : out_(out) {}

    void begin(const char* classes, uint32_t index, const std::string& symbol, const std::string& name) {
        // Checked before anything of the port is written. Two names can fold into one symbol, as
        // "Delay Length" and "DelayLength" both give "delay_length".
        if (!symbols_.insert(symbol).second) throw HostError("two ports with the symbol " + symbol);
        // Index 0 opens the list and the others continue it with a comma, so port 0 has to be
        // begun first.
        out_ << (index == 0 ? "\tlv2:port [\n" : " , [\n") << "\t\ta " << classes << " ;\n\t\tlv2:index " << index
             << " ;\n\t\tlv2:symbol " << quoted(symbol) << " ;\n\t\tlv2:name " << quoted(name);
    }
    void line(const std::string& text) { out_ << " ;\n\t\t" << text; }
    // Takes the default last but writes it first: range(0, 1, 1, true) is a switch that starts on.
    void range(double min, double max, double defaultValue, bool integer) {
        line("lv2:default " + number(defaultValue, integer));
        line("lv2:minimum " + number(min, integer));
        line("lv2:maximum " + number(max, integer));
    }
    void end() { out_ << "\n\t]"; }

private:
    // Not owned: the stream must outlive the writer.
    std::ostream& out_;
    // The symbols begun so far. One writer serves one plug-in, so two plug-ins may use the same
    // symbol.
    std::set<std::string> symbols_;
};

// The lv2 headers' macros are string literals and join with the text around them. A prefix used in
// the plug-in's text must be declared here, or a Turtle parser rejects the file.
const char* const kPrefixes = "@prefix atom: <" LV2_ATOM_PREFIX
                              "> .\n"
                              "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                              "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
                              "@prefix lv2: <" LV2_CORE_PREFIX
                              "> .\n"
                              "@prefix pg: <" LV2_PORT_GROUPS_PREFIX
                              "> .\n"
                              "@prefix pprops: <" LV2_PORT_PROPS_PREFIX
                              "> .\n"
                              "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
                              "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                              "@prefix time: <" LV2_TIME_PREFIX
                              "> .\n"
                              "@prefix units: <" LV2_UNITS_PREFIX
                              "> .\n"
                              "@prefix urid: <" LV2_URID_PREFIX "> .\n\n";

// The order must follow the enum. A null entry must not reach the string concatenation in
// writeParameterPort, which looks here only after Count and List have had their own branches.
const char* const kScaleUnits[] = {nullptr, nullptr, "units:db", "units:pc", "units:hz"};  // by ControlKind

void writeParameterPort(PortWriter& port, Machine& machine, const PluginMachine& entry, const ParameterDescription& p) {
    const ControlRow* row = entry.row(p.name.c_str());
    // A parameter without a row stops the generator, so none is left out of the description
    // unnoticed.
    if (row == nullptr) throw HostError(std::string(entry.uri) + " has no control row for " + p.name);
    port.begin("lv2:InputPort , lv2:ControlPort", parameterPort(p.index), portSymbol(p.name), row->label);
    port.line("rdfs:comment " + quoted(row->comment));
    const ControlScale scale = row->scale;
    const bool integer = scale.kind == ControlKind::Count || scale.kind == ControlKind::List;
    // The limits go out in the control's unit, not as the machine's raw values, through the same
    // conversion that presetTurtle uses.
    port.range(controlValue(scale, p.minValue), controlValue(scale, p.maxValue), controlValue(scale, p.defaultValue),
               integer);
    if (scale.kind == ControlKind::List) {
        port.line("lv2:portProperty lv2:integer , lv2:enumeration");
        std::string points = "lv2:scalePoint ";
        // The first point is recognised by its value being minValue, so valueTexts has to begin
        // with that one; for values 0 and 1 with minimum 0, the comma comes before 1.
        for (const auto& [value, text] : p.valueTexts)
            points += std::string(value == p.minValue ? "" : " , ") + "[ rdfs:label " + quoted(text) + " ; rdf:value " +
                      std::to_string(value) + " ]";
        port.line(points);
    } else if (scale.kind == ControlKind::Count) {
        port.line("lv2:portProperty lv2:integer");
        // A unit in the name wins over one found in the texts; with neither, the port gets no
        // unit.
        const std::optional<std::string> unit = nameUnit(p.name) ? nameUnit(p.name) : textUnit(machine, p);
        if (unit) port.line("units:unit " + *unit);
    } else {
        port.line(std::string("units:unit ") + kScaleUnits[static_cast<int>(scale.kind)]);
        if (scale.kind == ControlKind::Frequency) {
            // A logarithmic scale has no place for 0, so where the machine's range begins at 0 the
            // label for it is put at kFrequencyZero.
            port.line("lv2:portProperty pprops:logarithmic");
            if (row->zeroLabel != nullptr && p.minValue == 0)
                port.line("lv2:scalePoint [ rdfs:label " + quoted(row->zeroLabel) + " ; rdf:value " +
                          number(kFrequencyZero, false) + " ]");
        }
    }
    port.end();
}

// The project that both plug-ins belong to, as LV2 hosts and linters look it up.
const char* const kProject = "urn:pelmot";

std::string pluginTurtle(const PluginMachine& entry) {
    // A live machine is needed, not just its records: textUnit asks it for the texts of its
    // values.
    Machine machine(Library::linked(entry.uri, entry.getInfo, entry.create));
    const MachineDescription description = describe(machine);
    const std::string uri = entry.uri;
    std::ostringstream out;
    out << kPrefixes << "<" << kProject << ">\n\ta doap:Project ;\n\tdoap:name \"pelmot machines\" ;\n\tdoap:shortdesc "
        << quoted(PELMOT_DESCRIPTION) << " ;\n\tdoap:license <" << kLicense << "> ;\n\tdoap:maintainer [ foaf:name "
        << quoted(description.author) << " ] .\n\n";
    // This statement ends in a semicolon, not a full stop, because the port list continues it.
    out << "<" << uri << ">\n\ta lv2:Plugin , doap:Project , " << entry.pluginClass << " ;\n\tlv2:project <" << kProject
        << "> ;\n\tdoap:name " << quoted(description.fullName) << " ;\n\tdoap:shortdesc " << quoted(entry.summary)
        << " ;\n\trdfs:comment " << quoted(entry.comment) << " ;\n\tdoap:license <" << kLicense
        << "> ;\n\tdoap:maintainer [ foaf:name " << quoted(description.author) << " ] ;\n\tlv2:minorVersion "
        << PELMOT_LV2_MINOR_VERSION << " ;\n\tlv2:microVersion " << PELMOT_LV2_MICRO_VERSION
        << " ;\n\tlv2:optionalFeature lv2:hardRTCapable , urid:map ;\n\tpg:mainInput <" << uri
        << "#in> ;\n\tpg:mainOutput <" << uri << "#out> ;\n";

    PortWriter port(out);
    struct Fixed {
        const char* symbol;
        const char* name;
        const char* comment;
    };
    struct Audio {
        Fixed port;
        const char* classes;
        const char* group;
        const char* channel;
    };
    // Indexed by Port, so the rows must stand in the order kInputLeft to kOutputRight.
    const Audio audio[] = {
        {{"in_l", "Left in", "The left input."}, "lv2:InputPort , lv2:AudioPort", "in", "pg:left"},
        {{"in_r", "Right in", "The right input."}, "lv2:InputPort , lv2:AudioPort", "in", "pg:right"},
        {{"out_l", "Left out", "The left output."}, "lv2:OutputPort , lv2:AudioPort", "out", "pg:left"},
        {{"out_r", "Right out", "The right output."}, "lv2:OutputPort , lv2:AudioPort", "out", "pg:right"}};
    for (uint32_t i = kInputLeft; i <= kOutputRight; ++i) {
        port.begin(audio[i].classes, i, audio[i].port.symbol, audio[i].port.name);
        port.line("rdfs:comment " + quoted(audio[i].port.comment));
        // Names a group node that is written after the plug-in's statement, under the same "#in"
        // or "#out".
        port.line("pg:group <" + uri + "#" + audio[i].group + ">");
        port.line(std::string("lv2:designation ") + audio[i].channel);
        port.end();
    }
    port.begin("lv2:InputPort , atom:AtomPort", kTransport, "transport", "Transport");
    port.line("rdfs:comment " + quoted(entry.transportComment));
    port.line("atom:bufferType atom:Sequence");
    port.line("atom:supports time:Position");
    port.line("lv2:designation lv2:control");
    port.line("lv2:portProperty lv2:connectionOptional");
    port.end();
    port.begin("lv2:InputPort , lv2:ControlPort", kEnabled, "enabled", "Enabled");
    port.line("rdfs:comment " + quoted(entry.silence != nullptr
                                           ? "Off passes the input unchanged after a 5 ms crossfade; switched on "
                                             "again, the delay starts from silence."
                                           : "Off passes the input unchanged after a 5 ms crossfade."));
    port.range(0, 1, 1, true);
    port.line("lv2:designation lv2:enabled");
    port.line("lv2:portProperty lv2:integer , lv2:toggled");
    port.end();
    port.begin("lv2:InputPort , lv2:ControlPort", kTicksPerBeat, "ticks_per_beat", "Ticks per beat");
    port.line("rdfs:comment " + quoted(entry.ticksPerBeatComment));
    port.line("lv2:portProperty lv2:integer");
    port.range(kMinTicksPerBeat, kMaxTicksPerBeat, kDefaultTicksPerBeat, true);
    port.end();

    // Parameter 0 gets port 7, after the seven fixed ports; a machine with five parameters fills 7
    // to 11 and its reset trigger takes 12.
    for (const ParameterDescription& p : description.parameters) writeParameterPort(port, machine, entry, p);
    // A negative resetCommand means that the machine has no reset port.
    if (entry.resetCommand >= 0) {
        // at() throws on an index past the commands, which ends the run with an error.
        const std::string name = description.commands.at(static_cast<size_t>(entry.resetCommand));
        port.begin("lv2:InputPort , lv2:ControlPort", resetPort(machine.info()), portSymbol(name), name);
        port.line("rdfs:comment \"Clears both delay lines; the echoes under way stop.\"");
        port.range(0, 1, 0, true);
        port.line("lv2:portProperty lv2:toggled , pprops:trigger");
        port.end();
    }
    // Closes the plug-in's statement; the group nodes below are statements of their own.
    out << " .\n";
    const char* const groups[][3] = {{"in", "pg:InputGroup", "Input"}, {"out", "pg:OutputGroup", "Output"}};
    for (const auto& [symbol, type, label] : groups)
        out << "\n<" << uri << "#" << symbol << ">\n\ta " << type << " , pg:StereoGroup ;\n\tlv2:symbol "
            << quoted(symbol) << " ;\n\trdfs:label " << quoted(label) << " .\n";
    return out.str();
}

// One pset:Preset per row of the machine's preset table, every control in its LV2 unit.
std::string presetTurtle(const PluginMachine& entry) {
    Machine machine(Library::linked(entry.uri, entry.getInfo, entry.create));
    std::ostringstream out;
    out << "@prefix lv2: <" LV2_CORE_PREFIX "> .\n@prefix pset: <" LV2_PRESETS_PREFIX
           "> .\n@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
    for (const Preset& preset : presets()) {
        // The table holds presets for more than one machine. Making a std::string compares the
        // characters, not the pointers.
        if (machine.info().fullName != std::string(preset.machine)) continue;
        out << "\n<" << presetUri(entry, preset) << ">\n\ta pset:Preset ;\n\tlv2:appliesTo <" << entry.uri
            << "> ;\n\trdfs:label " << quoted(preset.name) << " ;\n\trdfs:comment " << quoted(preset.comment)
            << " ;\n\tlv2:port ";
        for (size_t i = 0; i < preset.values.size(); ++i) {
            const PresetValue& v = preset.values[i];
            const int index = machine.parameterIndex(v.parameter);
            const ParameterInfo& p = machine.parameter(index);
            // Checked on the raw value, before the conversion to the control's unit, since the
            // limits are raw too.
            if (v.value < p.minValue || v.value > p.maxValue)
                throw HostError(std::string("preset ") + preset.name + ": " + v.parameter + " out of range");
            const ControlScale scale = entry.scale(v.parameter);
            // Always a decimal: hosts restore a preset's port values as floats.
            out << (i == 0 ? "" : " , ") << "[\n\t\tlv2:symbol " << quoted(portSymbol(v.parameter))
                << " ;\n\t\tpset:value " << number(controlValue(scale, v.value), false) << "\n\t]";
        }
        // Zero or less leaves the port out of the preset. The entry starts with a comma, so it
        // relies on at least one parameter value before it.
        if (preset.ticksPerBeat > 0)
            out << " , [\n\t\tlv2:symbol \"ticks_per_beat\" ;\n\t\tpset:value " << number(preset.ticksPerBeat, false)
                << "\n\t]";
        out << " .\n";
    }
    return out.str();
}

std::string manifestTurtle(const std::string& binary) {
    std::ostringstream out;
    out << "@prefix lv2: <" LV2_CORE_PREFIX "> .\n@prefix pset: <" LV2_PRESETS_PREFIX
           "> .\n@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
    for (const PluginMachine& entry : kPluginMachines) {
        // The file names are relative, so a host resolves them against the manifest's own folder.
        out << "\n<" << entry.uri << ">\n\ta lv2:Plugin ;\n\tlv2:binary <" << binary << "> ;\n\trdfs:seeAlso <"
            << entry.turtleFile << "> .\n";
        const std::string fullName = entry.getInfo()->fullName;
        // Has to select the same presets as presetTurtle, so that each one announced here is
        // described in the file it points to.
        for (const Preset& preset : presets())
            if (fullName == preset.machine)
                out << "\n<" << presetUri(entry, preset) << ">\n\ta pset:Preset ;\n\tlv2:appliesTo <" << entry.uri
                    << "> ;\n\trdfs:seeAlso <" << entry.presetFile << "> .\n";
    }
    return out.str();
}

void write(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Closing flushes the buffer, so the test after it also catches a failure that shows only
    // then, such as a full disk. Binary mode keeps line ends the same on every platform.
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
    // Files written before an exception stay in the folder, so after status 1 the bundle may be
    // incomplete.
    try {
        const std::string folder = argv[1];
        write(folder + "/manifest.ttl", manifestTurtle(argv[2]));
        for (const PluginMachine& entry : kPluginMachines) {
            write(folder + "/" + entry.turtleFile, pluginTurtle(entry));
            write(folder + "/" + entry.presetFile, presetTurtle(entry));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
    return 0;
}
