// The LV2 bundle as LV2 hosts see it: found by lilv through LV2_PATH, run through lilv and by
// Debian's lv2apply, and compared with the host stand-in running the machines' own libraries.
#include <gtest/gtest.h>
#include <lilv/lilv.h>
#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/port-props/port-props.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/units/units.h>
#include <lv2/urid/urid.h>
#include <sndfile.h>

#include <array>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "delay/delay_machine.h"
#include "host/allocation_counter.h"
#include "host/machine.h"
#include "host/presets.h"
#include "host/render/demo.h"
#include "lv2/controls.h"
#include "lv2/ports.h"
#include "lv2/symbols.h"
#include "tests/expected_records.h"
#include "tests/lv2/urid_map.h"
#include "tests/plugins.h"

namespace pelmot {
namespace {

using lv2::kMaxWorkFrames;

const double kRate = 44100;
const float kSixteenBit = 32767.0f;  // the machines' full scale; LV2's is 1.0
const int32_t kTickAt125 = 5292;     // 44100 * 60 / (125 * 4)

// ----- lilv -----------------------------------------------------------------------------------

// Every host here, lilv in this process and lv2apply after it, finds the built bundle and no other.
const bool kLv2PathSet = setenv("LV2_PATH", PELMOT_LV2_PATH, 1) == 0;

LilvWorld* world() {
    static LilvWorld* const instance = [] {
        LilvWorld* w = lilv_world_new();
        lilv_world_load_all(w);
        return w;
    }();
    return instance;
}

struct Node {
    explicit Node(LilvNode* n) : node(n) {}
    Node(const Node&) = delete;
    ~Node() { lilv_node_free(node); }
    LilvNode* node;
};

Node uri(const char* text) { return Node(lilv_new_uri(world(), text)); }

const LilvPlugin* findPlugin(const char* pluginUri) {
    Node node = uri(pluginUri);
    return lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world()), node.node);
}

using testing::UridMap;

// ----- controls -------------------------------------------------------------------------------

using lv2::ControlKind;
using lv2::ControlScale;

// How each parameter shows as a control, as a person expects it: the levels in dB, the feedback
// in %, the cutoffs in Hz; every other one as the machine's integer.
const std::map<std::string, ControlScale> kScales = {
    {"PreLevel", {ControlKind::Level, 960, 1, 10}},   {"DryLevel", {ControlKind::Level, 960, 1, 10}},
    {"WetLevel", {ControlKind::Level, 960, 1, 10}},   {"Threshold", {ControlKind::Level, 640, 1, 10}},
    {"FeedBack", {ControlKind::Percent, 64, 25, 16}}, {"LPF", {ControlKind::Frequency, 0, 1, 1}},
    {"HPF", {ControlKind::Frequency, 0, 1, 1}},       {"LengthUnit", {ControlKind::List, 0, 1, 1}},
};

ControlScale scaleOf(const std::string& name) {
    const auto found = kScales.find(name);
    return found == kScales.end() ? ControlScale{ControlKind::Count, 0, 1, 1} : found->second;
}

// ----- sessions -------------------------------------------------------------------------------

// A time:Position; NaN leaves a field out.
struct Position {
    uint32_t frame;
    double bpm = NAN, speed = NAN, beat = NAN, barBeat = NAN;
};

// One run() call: controls set before it (by the parameter's own name, in the machine's raw
// values, or "TicksPerBeat", "Enabled", "Reset"), time:Position tempos and positions at frames
// within it.
struct Block {
    uint32_t frames;
    std::map<std::string, int32_t> controls;
    std::vector<std::pair<uint32_t, float>> tempos;
    std::vector<Position> positions = {};
};

struct Stereo {
    std::vector<float> left, right;
    size_t size() const { return left.size(); }
};

size_t totalFrames(const std::vector<Block>& blocks) {
    size_t total = 0;
    for (const Block& b : blocks) total += b.frames;
    return total;
}

class Lv2Run {
public:
    explicit Lv2Run(const char* pluginUri, bool withMap = true) : plugin_(findPlugin(pluginUri)) {
        if (plugin_ == nullptr) throw std::runtime_error(std::string("no plug-in ") + pluginUri);
        const LV2_Feature* features[] = {map_.feature(), nullptr};
        const LV2_Feature* none[] = {nullptr};
        instance_ = lilv_plugin_instantiate(plugin_, kRate, withMap ? features : none);
        if (instance_ == nullptr) throw std::runtime_error(std::string("cannot instantiate ") + pluginUri);
        const uint32_t ports = lilv_plugin_get_num_ports(plugin_);
        controls_.assign(ports, 0.0f);
        std::vector<float> defaults(ports);
        lilv_plugin_get_port_ranges_float(plugin_, nullptr, nullptr, defaults.data());
        for (uint32_t i = 0; i < ports; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, i);
            bySymbol_[lilv_node_as_string(lilv_port_get_symbol(plugin_, port))] = i;
            if (!std::isnan(defaults[i])) controls_[i] = defaults[i];
            if (i >= lv2::kEnabled) lilv_instance_connect_port(instance_, i, &controls_[i]);
        }
        lilv_instance_connect_port(instance_, lv2::kTransport, events_.data());
        lilv_instance_activate(instance_);
    }
    ~Lv2Run() {
        lilv_instance_deactivate(instance_);
        lilv_instance_free(instance_);
    }

    // A parameter's raw value, in the control's own unit.
    void set(const std::string& name, int32_t raw) {
        setControl(name, static_cast<float>(lv2::controlValue(scaleOf(name), raw)));
    }
    // By the parameter's name ("DryLevel") or that of a fixed control ("TicksPerBeat"), whose
    // symbol the port has.
    void setControl(const std::string& name, float value) { controls_.at(portOf(name)) = value; }
    float control(const std::string& name) const { return controls_.at(portOf(name)); }
    uint32_t portOf(const std::string& name) const { return bySymbol_.at(lv2::portSymbol(name)); }
    void reactivate() {
        lilv_instance_deactivate(instance_);
        lilv_instance_activate(instance_);
    }
    // The transport sequence 4 bytes off an 8-byte boundary, where some hosts put it.
    void misalignTransport() {
        transportOffset_ = 4;
        lilv_instance_connect_port(instance_, lv2::kTransport, transport());
    }
    LilvInstance* instance() const { return instance_; }
    const LilvPlugin* plugin() const { return plugin_; }
    UridMap& map() { return map_; }
    long allocationsInRun() const { return allocationsInRun_; }

    // Runs one block over `in` from `at`, writing to `out`; in place, the outputs are the inputs.
    void run(const Block& block, const Stereo& in, size_t at, Stereo& out, bool inPlace) {
        for (const auto& [name, value] : block.controls) set(name, value);
        writeEvents(block.tempos, block.positions);
        std::vector<float> inL(in.left.begin() + at, in.left.begin() + at + block.frames);
        std::vector<float> inR(in.right.begin() + at, in.right.begin() + at + block.frames);
        std::vector<float> outL(block.frames, 123.0f), outR(block.frames, 123.0f);
        float* ports[] = {inL.data(), inR.data(), inPlace ? inL.data() : outL.data(),
                          inPlace ? inR.data() : outR.data()};
        for (uint32_t i = 0; i < 4; ++i) lilv_instance_connect_port(instance_, i, ports[i]);
        startCountingAllocations();
        lilv_instance_run(instance_, block.frames);
        allocationsInRun_ += stopCountingAllocations();
        out.left.insert(out.left.end(), ports[2], ports[2] + block.frames);
        out.right.insert(out.right.end(), ports[3], ports[3] + block.frames);
    }

    Stereo session(const std::vector<Block>& blocks, const Stereo& in, bool inPlace = false) {
        Stereo out;
        size_t at = 0;
        for (const Block& block : blocks) {
            run(block, in, at, out, inPlace);
            at += block.frames;
        }
        return out;
    }

private:
    void writeEvents(const std::vector<std::pair<uint32_t, float>>& tempos, const std::vector<Position>& positions) {
        LV2_Atom_Forge forge;
        lv2_atom_forge_init(&forge, map_.map());
        lv2_atom_forge_set_buffer(&forge, transport(), sizeof(uint64_t) * events_.size() - transportOffset_);
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head(&forge, &sequence, 0);
        for (const auto& [frame, bpm] : tempos) {
            lv2_atom_forge_frame_time(&forge, frame);
            LV2_Atom_Forge_Frame object;
            lv2_atom_forge_object(&forge, &object, 0, map_.id(LV2_TIME__Position));
            lv2_atom_forge_key(&forge, map_.id(LV2_TIME__beatsPerMinute));
            lv2_atom_forge_float(&forge, bpm);
            lv2_atom_forge_pop(&forge, &object);
        }
        for (const Position& p : positions) {
            lv2_atom_forge_frame_time(&forge, p.frame);
            LV2_Atom_Forge_Frame object;
            lv2_atom_forge_object(&forge, &object, 0, map_.id(LV2_TIME__Position));
            if (!std::isnan(p.bpm)) {
                lv2_atom_forge_key(&forge, map_.id(LV2_TIME__beatsPerMinute));
                lv2_atom_forge_float(&forge, static_cast<float>(p.bpm));
            }
            if (!std::isnan(p.speed)) {
                lv2_atom_forge_key(&forge, map_.id(LV2_TIME__speed));
                lv2_atom_forge_float(&forge, static_cast<float>(p.speed));
            }
            if (!std::isnan(p.beat)) {
                lv2_atom_forge_key(&forge, map_.id(LV2_TIME__beat));
                lv2_atom_forge_double(&forge, p.beat);
            }
            if (!std::isnan(p.barBeat)) {
                lv2_atom_forge_key(&forge, map_.id(LV2_TIME__barBeat));
                lv2_atom_forge_float(&forge, static_cast<float>(p.barBeat));
                lv2_atom_forge_key(&forge, map_.id(LV2_TIME__bar));
                lv2_atom_forge_long(&forge, 3);
                lv2_atom_forge_key(&forge, map_.id(LV2_TIME__beatsPerBar));
                lv2_atom_forge_float(&forge, 4.0f);
            }
            lv2_atom_forge_pop(&forge, &object);
        }
        lv2_atom_forge_pop(&forge, &sequence);
    }

    const LilvPlugin* plugin_;
    UridMap map_;
    LilvInstance* instance_ = nullptr;
    std::vector<float> controls_;
    std::map<std::string, uint32_t> bySymbol_;
    uint8_t* transport() { return reinterpret_cast<uint8_t*>(events_.data()) + transportOffset_; }

    std::array<uint64_t, 512> events_{};
    size_t transportOffset_ = 0;
    long allocationsInRun_ = 0;
};

// The same session on the host stand-in with the machine's own library, as a tick-based host
// plays it: a Tick at every tick boundary with the values that changed, the tempo read at the
// boundary, Work on each stretch between boundaries (at most kMaxWorkFrames frames), mode 2 for
// digital silence, silence where Work answers false. Where a tick's length differs from the one
// before, LengthUnit goes again, so that lengths in ticks follow. Reset pressed runs command 0
// before the block. Enabled off stops the machine once the 5 ms fade is over and silences the
// delay as a fresh one starts, at once (the output of the fades is not the plug-ins': sessions
// that compare with this look past them). A change of a control that the plug-ins apply in its block (kInBlock) is a
// Tick with those values alone at the block's start, after which the delay's filter coefficients
// are as they were and its tail no shorter; the others reach the machine at the next tick (the
// levels, which glide, too: sessions that compare with this change them only before the first
// tick, or look only past the glide). An output below FLT_MIN becomes a zero of its sign, as the plug-ins pass no
// subnormal float on, unless `flush` is false.
const std::set<std::string> kInBlock = {"L:DelayLength", "R:DelayLength", "LengthUnit", "FeedBack",
                                        "Threshold",     "Drive",         "Amount"};

Stereo standInSession(const char* fullName, const std::vector<Block>& blocks, const Stereo& in,
                      bool silenceAsInput = false, bool flush = true) {
    Machine machine(testing::openPlugin(fullName), Timing{44100, kTickAt125});
    std::map<std::string, int32_t> current, sent;
    for (int i = 0; i < machine.parameterCount(); ++i)
        current[machine.parameter(i).name] = machine.parameter(i).defaultValue;
    current["TicksPerBeat"] = 4;
    double bpm = 125;
    int32_t toBoundary = 0, lastLength = 0;
    Stereo out{std::vector<float>(in.size()), std::vector<float>(in.size())};
    std::vector<float> frames(2 * kMaxWorkFrames);
    const auto scaled = [flush](float x) {
        const float v = x / kSixteenBit;
        return flush && std::fabs(v) < FLT_MIN ? std::copysign(0.0f, v) : v;
    };
    size_t at = 0;
    bool resetHigh = false;
    const int32_t fadeLength = 221;  // 5 ms at 44.1 kHz
    int32_t fade = fadeLength;
    bool enabled = true;
    for (const Block& block : blocks) {
        for (const auto& [name, value] : block.controls) current[name] = value;
        if (const auto on = block.controls.find("Enabled"); on != block.controls.end()) enabled = on->second > 0;
        if (const auto reset = block.controls.find("Reset"); reset != block.controls.end()) {
            if (reset->second > 0 && !resetHigh) machine.runCommand(0);
            resetHigh = reset->second > 0;
        }
        bool inBlock = false;
        for (int i = 0; i < machine.parameterCount(); ++i) {
            const std::string name = machine.parameter(i).name;
            if (!kInBlock.count(name) || !sent.count(name) || sent[name] == current[name]) continue;
            machine.setParameter(i, current[name]);
            sent[name] = current[name];
            inBlock = true;
        }
        if (inBlock) {
            DelayMachine* delay =
                std::string(fullName) == "pelmot Tarvel" ? static_cast<DelayMachine*>(machine.object()) : nullptr;
            const float lpfCoef = delay ? delay->lpfCoef : 0.0f, hpfCoef = delay ? delay->hpfCoef : 0.0f;
            const int32_t tailLength = delay ? delay->tailLength : 0;
            machine.tick();
            if (delay) {
                delay->lpfCoef = lpfCoef;
                delay->hpfCoef = hpfCoef;
                delay->tailLength = std::max(delay->tailLength, tailLength);
            }
        }
        size_t next = 0;  // next tempo event
        for (uint32_t offset = 0; offset < block.frames;) {
            for (; next < block.tempos.size() && block.tempos[next].first <= offset; ++next)
                if (block.tempos[next].second > 0) bpm = block.tempos[next].second;
            if (toBoundary == 0) {
                toBoundary = samplesPerTick(44100, bpm, current["TicksPerBeat"]);
                machine.setTiming(Timing{44100, toBoundary});
                const bool retime = lastLength != 0 && toBoundary != lastLength;
                lastLength = toBoundary;
                for (int i = 0; i < machine.parameterCount(); ++i) {
                    const std::string name = machine.parameter(i).name;
                    if (sent.count(name) && sent[name] == current[name] && !(retime && name == "LengthUnit")) continue;
                    machine.setParameter(i, current[name]);
                    sent[name] = current[name];
                }
                machine.tick();
            }
            uint32_t end = std::min<uint32_t>(block.frames, offset + static_cast<uint32_t>(toBoundary));
            end = std::min<uint32_t>(end, offset + kMaxWorkFrames);
            if (next < block.tempos.size()) end = std::min(end, block.tempos[next].first);
            const int32_t count = static_cast<int32_t>(end - offset);
            if (!enabled && fade == 0) {
                for (int32_t i = 0; i < count; ++i) {
                    out.left[at + offset + i] = in.left[at + offset + i];
                    out.right[at + offset + i] = in.right[at + offset + i];
                }
                toBoundary -= count;
                offset = end;
                continue;
            }
            bool silent = true;
            for (int32_t i = 0; i < count; ++i) {
                const float l = in.left[at + offset + i], r = in.right[at + offset + i];
                silent = silent && l == 0.0f && r == 0.0f;
                frames[2 * i] = l * kSixteenBit;
                frames[2 * i + 1] = r * kSixteenBit;
            }
            const bool written =
                machine.work(frames.data(), count, silent && !silenceAsInput ? kModeOutput : kModeInput | kModeOutput);
            for (int32_t i = 0; i < count; ++i) {
                out.left[at + offset + i] = written ? scaled(frames[2 * i]) : 0.0f;
                out.right[at + offset + i] = written ? scaled(frames[2 * i + 1]) : 0.0f;
            }
            fade = enabled ? std::min(fade + count, fadeLength) : std::max(fade - count, 0);
            if (fade == 0 && std::string(fullName) == "pelmot Tarvel") {
                DelayMachine& delay = *static_cast<DelayMachine*>(machine.object());
                machine.runCommand(0);
                delay.feedbackSampleL = delay.feedbackSampleR = 0.0f;
                delay.lpfStateL = delay.lpfStateR = delay.hpfStateL = delay.hpfStateR = DelayMachine::SvfState();
                delay.idle = true;
                delay.silentCount = 0;
            }
            toBoundary -= count;
            offset = end;
        }
        at += block.frames;
    }
    return out;
}

// Noise at `level` in the stretches given, exact silence elsewhere.
Stereo signal(size_t frames, const std::vector<std::array<size_t, 2>>& sounding, float level, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-level, level);
    Stereo s{std::vector<float>(frames, 0.0f), std::vector<float>(frames, 0.0f)};
    for (const auto& [from, to] : sounding) {
        for (size_t i = from; i < to && i < frames; ++i) {
            s.left[i] = noise(random);
            s.right[i] = noise(random);
        }
    }
    return s;
}

// Where two outputs first differ, or "" when they are the same to the bit.
std::string firstDifference(const Stereo& actual, const Stereo& expected) {
    if (actual.size() != expected.size())
        return "lengths " + std::to_string(actual.size()) + " and " + std::to_string(expected.size());
    size_t differing = 0;
    std::string first;
    for (size_t i = 0; i < actual.size(); ++i) {
        const bool same = std::memcmp(&actual.left[i], &expected.left[i], sizeof(float)) == 0 &&
                          std::memcmp(&actual.right[i], &expected.right[i], sizeof(float)) == 0;
        if (same) continue;
        if (differing++ == 0) {
            std::ostringstream s;
            s.precision(9);
            s << "frame " << i << ": " << actual.left[i] << ", " << actual.right[i] << " instead of "
              << expected.left[i] << ", " << expected.right[i];
            first = s.str();
        }
    }
    return differing == 0 ? "" : first + " (" + std::to_string(differing) + " frames differ)";
}

bool hasSound(const Stereo& s, size_t from, size_t to) {
    for (size_t i = from; i < to && i < s.size(); ++i)
        if (s.left[i] != 0.0f || s.right[i] != 0.0f) return true;
    return false;
}

// ----- the bundle's description ---------------------------------------------------------------

// What the bundle adds to each parameter: its name, range and default come from the records
// (tests/expected_records.h), shown in the control's scale.
struct ControlPort {
    std::string symbol;
    const char* name;  // as a musician reads it; the symbol keeps the machine's name
    const char* unit;  // units: URI, or null
    std::vector<std::pair<float, std::string>> scalePoints;
};

struct Description {
    const char* role;  // names the test cases
    const char* uri;
    const expected::Machine* records;
    std::vector<ControlPort> controls;  // from the first parameter's port on, one per parameter
    bool reset;                         // a Reset trigger after them
    const char* name() const { return records->fullName; }
};

// A cutoff of 0 Hz, which a logarithmic control cannot show: its lowest value, which rounds to 0.
const float kZeroHertz = 0.25f;

// A raw value as the control shows it, by the scales above: the levels in tenths of a decibel
// from their 0 dB value, the feedback in steps of 1.5625 % around 64, the cutoffs in Hz from
// kZeroHertz, the rest as they are.
float shown(const std::string& name, int32_t raw) {
    const ControlScale scale = scaleOf(name);
    if (scale.kind == ControlKind::Frequency && raw == 0) return kZeroHertz;
    return static_cast<float>(static_cast<double>(raw - scale.zero) * scale.numerator / scale.denominator);
}

const Description kDescriptions[] = {
    {"Delay",
     "urn:pelmot:tarvel",
     &expected::kDelayRecords,
     {
         {"pre_level", "Pre-gain", LV2_UNITS__db, {}},
         {"l_delay_length", "Left delay", nullptr, {}},
         {"r_delay_length", "Right delay", nullptr, {}},
         // The scale points written out again on purpose: what a host lists, stated apart from the records.
         {"length_unit", "Length unit", nullptr, {{0, "tick"}, {1, "ms"}, {2, "samples"}, {3, "tick/256"}}},
         {"feed_back", "Feedback", LV2_UNITS__pc, {}},
         {"lpf", "Low-pass", LV2_UNITS__hz, {{kZeroHertz, "0 Hz (no echoes)"}}},
         {"hpf", "High-pass", LV2_UNITS__hz, {{kZeroHertz, "off"}}},
         {"dry_level", "Dry level", LV2_UNITS__db, {}},
         {"wet_level", "Wet level", LV2_UNITS__db, {}},
     },
     true},
    {"Drive",
     "urn:pelmot:brumex",
     &expected::kDriveRecords,
     {
         {"threshold", "Threshold", LV2_UNITS__db, {}},
         {"drive", "Drive", nullptr, {}},
         {"amount", "Amount", nullptr, {}},
     },
     false},
};

void PrintTo(const Description& d, std::ostream* out) { *out << d.uri; }

class BundleDescription : public ::testing::TestWithParam<Description> {};

bool hasProperty(const LilvPlugin* plugin, const LilvPort* port, const char* property) {
    Node node = uri(property);
    return lilv_port_has_property(plugin, port, node.node);
}

bool isA(const LilvPlugin* plugin, const LilvPort* port, const char* portClass) {
    Node node = uri(portClass);
    return lilv_port_is_a(plugin, port, node.node);
}

// One value of a port's predicate, as a string; "" when there is none.
std::string portValueOf(const LilvPlugin* plugin, const LilvPort* port, const char* predicate) {
    Node p = uri(predicate);
    LilvNodes* values = lilv_port_get_value(plugin, port, p.node);
    const std::string value = lilv_nodes_size(values) == 1 ? lilv_node_as_string(lilv_nodes_get_first(values)) : "";
    lilv_nodes_free(values);
    return value;
}

std::string pluginValueOf(const LilvPlugin* plugin, const char* predicate) {
    Node p = uri(predicate);
    LilvNodes* values = lilv_plugin_get_value(plugin, p.node);
    const std::string value = lilv_nodes_size(values) == 1 ? lilv_node_as_string(lilv_nodes_get_first(values)) : "";
    lilv_nodes_free(values);
    return value;
}

void expectRange(const LilvPlugin* plugin, const LilvPort* port, float defaultValue, float min, float max) {
    LilvNode *d, *lo, *hi;
    lilv_port_get_range(plugin, port, &d, &lo, &hi);
    ASSERT_TRUE(d && lo && hi);
    EXPECT_EQ(lilv_node_as_float(d), defaultValue);
    EXPECT_EQ(lilv_node_as_float(lo), min);
    EXPECT_EQ(lilv_node_as_float(hi), max);
    lilv_node_free(d);
    lilv_node_free(lo);
    lilv_node_free(hi);
}

const char* const kPortGroups = "http://lv2plug.in/ns/ext/port-groups#";

TEST_P(BundleDescription, FixedPortsComeFirst) {
    const LilvPlugin* plugin = findPlugin(GetParam().uri);
    ASSERT_NE(plugin, nullptr) << GetParam().uri << " not found through LV2_PATH=" << PELMOT_LV2_PATH;
    Node name(lilv_plugin_get_name(plugin));
    EXPECT_STREQ(lilv_node_as_string(name.node), GetParam().name());
    EXPECT_EQ(lilv_plugin_get_num_ports(plugin), 7 + GetParam().controls.size() + (GetParam().reset ? 1 : 0));

    struct Fixed {
        const char* symbol;
        const char* name;
        const char* direction;
        const char* type;
    };
    const Fixed fixed[] = {{"in_l", "Left in", LV2_CORE__InputPort, LV2_CORE__AudioPort},
                           {"in_r", "Right in", LV2_CORE__InputPort, LV2_CORE__AudioPort},
                           {"out_l", "Left out", LV2_CORE__OutputPort, LV2_CORE__AudioPort},
                           {"out_r", "Right out", LV2_CORE__OutputPort, LV2_CORE__AudioPort},
                           {"transport", "Transport", LV2_CORE__InputPort, LV2_ATOM__AtomPort},
                           {"enabled", "Enabled", LV2_CORE__InputPort, LV2_CORE__ControlPort},
                           {"ticks_per_beat", "Ticks per beat", LV2_CORE__InputPort, LV2_CORE__ControlPort}};
    for (uint32_t i = 0; i < 7; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        ASSERT_NE(port, nullptr);
        EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(plugin, port)), fixed[i].symbol);
        Node portName(lilv_port_get_name(plugin, port));
        EXPECT_STREQ(lilv_node_as_string(portName.node), fixed[i].name);
        EXPECT_TRUE(isA(plugin, port, fixed[i].direction)) << fixed[i].symbol;
        EXPECT_TRUE(isA(plugin, port, fixed[i].type)) << fixed[i].symbol;
    }

    // The audio ports as two stereo groups, the plug-in's main input and output.
    const std::string self = GetParam().uri;
    EXPECT_EQ(pluginValueOf(plugin, (std::string(kPortGroups) + "mainInput").c_str()), self + "#in");
    EXPECT_EQ(pluginValueOf(plugin, (std::string(kPortGroups) + "mainOutput").c_str()), self + "#out");
    const char* const groups[] = {"#in", "#in", "#out", "#out"};
    const char* const sides[] = {"left", "right", "left", "right"};
    for (uint32_t i = 0; i < 4; ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        EXPECT_EQ(portValueOf(plugin, port, (std::string(kPortGroups) + "group").c_str()), self + groups[i]);
        EXPECT_EQ(portValueOf(plugin, port, LV2_CORE__designation), std::string(kPortGroups) + sides[i]);
    }
    Node stereo = uri((std::string(kPortGroups) + "StereoGroup").c_str());
    Node type = uri("http://www.w3.org/1999/02/22-rdf-syntax-ns#type");
    for (const char* group : {"#in", "#out"}) {
        Node g = uri((self + group).c_str());
        EXPECT_TRUE(lilv_world_ask(world(), g.node, type.node, stereo.node)) << group;
    }

    const LilvPort* transport = lilv_plugin_get_port_by_index(plugin, lv2::kTransport);
    Node position = uri(LV2_TIME__Position);
    EXPECT_TRUE(lilv_port_supports_event(plugin, transport, position.node));
    EXPECT_TRUE(hasProperty(plugin, transport, LV2_CORE__connectionOptional));

    const LilvPort* enabled = lilv_plugin_get_port_by_index(plugin, lv2::kEnabled);
    EXPECT_EQ(portValueOf(plugin, enabled, LV2_CORE__designation), LV2_CORE__enabled);
    EXPECT_TRUE(hasProperty(plugin, enabled, LV2_CORE__toggled));
    expectRange(plugin, enabled, 1, 0, 1);

    const LilvPort* ticks = lilv_plugin_get_port_by_index(plugin, lv2::kTicksPerBeat);
    expectRange(plugin, ticks, 4, 1, 32);
    EXPECT_TRUE(hasProperty(plugin, ticks, LV2_CORE__integer));

    if (GetParam().reset) {
        const LilvPort* reset = lilv_plugin_get_port_by_index(
            plugin, static_cast<uint32_t>(lv2::kFirstParameter + GetParam().controls.size()));
        ASSERT_NE(reset, nullptr);
        EXPECT_STREQ(lilv_node_as_string(lilv_port_get_symbol(plugin, reset)), "reset");
        Node resetName(lilv_port_get_name(plugin, reset));
        EXPECT_STREQ(lilv_node_as_string(resetName.node), "Reset");
        EXPECT_TRUE(hasProperty(plugin, reset, LV2_PORT_PROPS__trigger));
        EXPECT_TRUE(hasProperty(plugin, reset, LV2_CORE__toggled));
        expectRange(plugin, reset, 0, 0, 1);
    }

    // Optional, so that hosts without it (lv2apply) run the plug-ins at 125 BPM.
    Node map = uri(LV2_URID__map);
    LilvNodes* optional = lilv_plugin_get_optional_features(plugin);
    LilvNodes* required = lilv_plugin_get_required_features(plugin);
    EXPECT_TRUE(lilv_nodes_contains(optional, map.node));
    EXPECT_EQ(lilv_nodes_size(required), 0u);
    lilv_nodes_free(optional);
    lilv_nodes_free(required);

    // A project with a maintainer and a licence.
    Node project = uri("http://usefulinc.com/ns/doap#Project");
    Node self_ = uri(GetParam().uri);
    EXPECT_TRUE(lilv_world_ask(world(), self_.node, type.node, project.node));
    EXPECT_EQ(pluginValueOf(plugin, "http://usefulinc.com/ns/doap#license"), "http://opensource.org/licenses/MIT");
    const std::string projectUri = pluginValueOf(plugin, LV2_CORE__project);
    ASSERT_FALSE(projectUri.empty());
    Node projectNode = uri(projectUri.c_str());
    EXPECT_TRUE(lilv_world_ask(world(), projectNode.node, type.node, project.node));
}

// LV2 hosts hide a plug-in whose minor version is 0 or odd, as a development release: the
// project's MAJOR.MINOR.PATCH is minor 2 x (100 x (MAJOR - 1) + MINOR + 1), micro PATCH.
TEST_P(BundleDescription, IsVersionedAsAStableRelease) {
    const LilvPlugin* plugin = findPlugin(GetParam().uri);
    ASSERT_NE(plugin, nullptr);
    int major = 0, minor = 0, patch = 0;
    ASSERT_EQ(std::sscanf(PELMOT_VERSION, "%d.%d.%d", &major, &minor, &patch), 3);
    const int lv2Minor = std::atoi(pluginValueOf(plugin, LV2_CORE__minorVersion).c_str());
    EXPECT_EQ(lv2Minor, 2 * (100 * (major - 1) + minor + 1));
    EXPECT_GT(lv2Minor, 0);
    EXPECT_EQ(lv2Minor % 2, 0);
    EXPECT_EQ(pluginValueOf(plugin, LV2_CORE__microVersion), std::to_string(patch));
}

// What a plug-in browser and a host's port list show: a description of the plug-in, and of
// every port what it does.
TEST_P(BundleDescription, ThePlugInAndEveryPortHaveAComment) {
    const LilvPlugin* plugin = findPlugin(GetParam().uri);
    ASSERT_NE(plugin, nullptr);
    const char* const comment = "http://www.w3.org/2000/01/rdf-schema#comment";
    EXPECT_GT(pluginValueOf(plugin, comment).size(), 40u);
    EXPECT_FALSE(pluginValueOf(plugin, "http://usefulinc.com/ns/doap#shortdesc").empty());
    for (uint32_t i = 0; i < lilv_plugin_get_num_ports(plugin); ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        SCOPED_TRACE(lilv_node_as_string(lilv_port_get_symbol(plugin, port)));
        EXPECT_GT(portValueOf(plugin, port, comment).size(), 10u);
    }
}

// A logarithmic port's bounds are both of one sign, since a host drawing its slider divides by the
// lower one, and its default lies between them.
TEST_P(BundleDescription, LogarithmicPortsHaveBoundsOfOneSign) {
    const LilvPlugin* plugin = findPlugin(GetParam().uri);
    ASSERT_NE(plugin, nullptr);
    size_t logarithmic = 0;
    for (uint32_t i = 0; i < lilv_plugin_get_num_ports(plugin); ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
        if (!hasProperty(plugin, port, LV2_PORT_PROPS__logarithmic)) continue;
        ++logarithmic;
        SCOPED_TRACE(lilv_node_as_string(lilv_port_get_symbol(plugin, port)));
        LilvNode *d, *lo, *hi;
        lilv_port_get_range(plugin, port, &d, &lo, &hi);
        ASSERT_TRUE(d && lo && hi);
        const float min = lilv_node_as_float(lo), max = lilv_node_as_float(hi), def = lilv_node_as_float(d);
        EXPECT_TRUE((min > 0 && max > 0) || (min < 0 && max < 0)) << min << " to " << max;
        EXPECT_TRUE(min <= def && def <= max);
        lilv_node_free(d);
        lilv_node_free(lo);
        lilv_node_free(hi);
    }
    EXPECT_EQ(logarithmic, std::string(GetParam().role) == "Delay" ? 2u : 0u);
}

TEST_P(BundleDescription, OneControlPerParameterInItsUnit) {
    const LilvPlugin* plugin = findPlugin(GetParam().uri);
    ASSERT_NE(plugin, nullptr);
    Node unitPredicate = uri(LV2_UNITS__unit);
    const expected::Machine& records = *GetParam().records;
    ASSERT_EQ(GetParam().controls.size(), static_cast<size_t>(records.parameterCount));
    for (size_t i = 0; i < GetParam().controls.size(); ++i) {
        const ControlPort& expected = GetParam().controls[i];
        const expected::Parameter& parameter = records.parameters[i];
        SCOPED_TRACE(parameter.name);
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, static_cast<uint32_t>(lv2::kFirstParameter + i));
        ASSERT_NE(port, nullptr);
        Node name(lilv_port_get_name(plugin, port));
        EXPECT_STREQ(lilv_node_as_string(name.node), expected.name);
        EXPECT_EQ(lilv_node_as_string(lilv_port_get_symbol(plugin, port)), expected.symbol);
        EXPECT_EQ(lv2::portSymbol(parameter.name), expected.symbol) << "sessions keep the symbol of the machine's name";
        EXPECT_TRUE(isA(plugin, port, LV2_CORE__InputPort));
        EXPECT_TRUE(isA(plugin, port, LV2_CORE__ControlPort));
        const ControlKind kind = scaleOf(parameter.name).kind;
        EXPECT_EQ(hasProperty(plugin, port, LV2_CORE__integer),
                  kind == ControlKind::Count || kind == ControlKind::List);
        EXPECT_EQ(hasProperty(plugin, port, LV2_PORT_PROPS__logarithmic), kind == ControlKind::Frequency);
        expectRange(plugin, port, shown(parameter.name, parameter.defaultValue),
                    shown(parameter.name, parameter.minValue), shown(parameter.name, parameter.maxValue));

        LilvNodes* units = lilv_port_get_value(plugin, port, unitPredicate.node);
        if (expected.unit == nullptr) {
            EXPECT_EQ(lilv_nodes_size(units), 0u);
        } else {
            ASSERT_EQ(lilv_nodes_size(units), 1u);
            EXPECT_STREQ(lilv_node_as_uri(lilv_nodes_get_first(units)), expected.unit);
        }
        lilv_nodes_free(units);

        EXPECT_EQ(hasProperty(plugin, port, LV2_CORE__enumeration), kind == ControlKind::List);
        std::set<std::pair<float, std::string>> points;
        LilvScalePoints* scalePoints = lilv_port_get_scale_points(plugin, port);
        LILV_FOREACH(scale_points, it, scalePoints) {
            const LilvScalePoint* point = lilv_scale_points_get(scalePoints, it);
            points.emplace(lilv_node_as_float(lilv_scale_point_get_value(point)),
                           lilv_node_as_string(lilv_scale_point_get_label(point)));
        }
        lilv_scale_points_free(scalePoints);
        const std::set<std::pair<float, std::string>> expectedPoints(expected.scalePoints.begin(),
                                                                     expected.scalePoints.end());
        EXPECT_EQ(points, expectedPoints);
    }
}

INSTANTIATE_TEST_SUITE_P(Plugins, BundleDescription, ::testing::ValuesIn(kDescriptions),
                         [](const auto& test) { return std::string(test.param.role); });

TEST(BundleModule, ExportsOnlyTheDescriptorFunction) {
    const std::string module = std::string(PELMOT_LV2_PATH) + "/pelmot.lv2/pelmot.so";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("nm -D --defined-only '" + module + "'").c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::set<std::string> names;
    char address[64], type[8], name[256];
    while (std::fscanf(pipe.get(), "%63s %7s %255s", address, type, name) == 3) names.insert(name);
    EXPECT_EQ(names, std::set<std::string>{"lv2_descriptor"});
}

// ----- running --------------------------------------------------------------------------------

struct Session {
    const char* name;
    const char* uri;
    const char* fullName;
    std::vector<Block> blocks;
    std::vector<std::array<size_t, 2>> sounding;  // where the input is noise; silent elsewhere
    float level;
};

// Block sizes that cut ticks anywhere, one longer than a tick, single frames.
std::vector<Block> blocksOf(const std::vector<uint32_t>& sizes, size_t repeat) {
    std::vector<Block> blocks;
    for (size_t r = 0; r < repeat; ++r)
        for (uint32_t size : sizes) blocks.push_back({size, {}, {}});
    return blocks;
}

std::vector<Block> with(std::vector<Block> blocks, const std::vector<std::pair<size_t, Block>>& changes) {
    for (const auto& [index, change] : changes) {
        blocks.at(index).controls = change.controls;
        blocks.at(index).tempos = change.tempos;
    }
    return blocks;
}

const std::vector<uint32_t> kBlockSizes = {64, 1000, 5400, 3, 700, 4096, 1, 333};

const Session kSessions[] = {
    {"Delay",
     "urn:pelmot:tarvel",
     "pelmot Tarvel",
     with(blocksOf(kBlockSizes, 6), {{0, {0, {{"DryLevel", 800}, {"WetLevel", 1100}, {"PreLevel", 1200}}, {}}},
                                     {2, {0, {{"Enabled", 1}}, {}}},
                                     {3, {0, {{"FeedBack", 112}}, {}}},
                                     {4, {0, {}, {{100, 150.0f}}}},
                                     {6, {0, {{"LengthUnit", 1}, {"L:DelayLength", 250}}, {}}},
                                     {9, {0, {}, {{0, 90.0f}, {500, 133.0f}}}},
                                     {12, {0, {{"TicksPerBeat", 3}, {"LPF", 5000}, {"HPF", 200}}, {}}},
                                     {17, {0, {{"LengthUnit", 3}, {"R:DelayLength", 700}}, {}}},
                                     {25, {0, {{"FeedBack", 30}}, {}}}}),
     {{0, 8000}, {20000, 26000}, {40000, 40100}, {70000, 71000}},
     1.5f},
    {"Drive",
     "urn:pelmot:brumex",
     "pelmot Brumex",
     with(blocksOf(kBlockSizes, 3), {{1, {0, {{"Threshold", 300}}, {}}},
                                     {4, {0, {{"Drive", 20000}, {"Amount", 8000}}, {{5, 200.0f}}}},
                                     {9, {0, {{"TicksPerBeat", 7}, {"Threshold", 640}}, {}}},
                                     {14, {0, {{"Drive", 0}}, {}}}}),
     {{0, 12000}, {15000, 30000}},
     0.8f},
};

void PrintTo(const Session& s, std::ostream* out) { *out << s.name << " session"; }

class SessionRun : public ::testing::TestWithParam<std::tuple<Session, bool>> {};

TEST_P(SessionRun, GivesExactlyTheHostStandInsOutput) {
    const auto& [session, inPlace] = GetParam();
    const Stereo in = signal(totalFrames(session.blocks), session.sounding, session.level, 7);
    const Stereo expected = standInSession(session.fullName, session.blocks, in);
    ASSERT_TRUE(hasSound(expected, 0, expected.size()));
    Lv2Run plugin(session.uri);
    EXPECT_EQ(firstDifference(plugin.session(session.blocks, in, inPlace), expected), "");
    EXPECT_EQ(plugin.allocationsInRun(), 0) << "run() is real-time code";
}

INSTANTIATE_TEST_SUITE_P(Plugins, SessionRun, ::testing::Combine(::testing::ValuesIn(kSessions), ::testing::Bool()),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) +
                                    (std::get<1>(test.param) ? "InPlace" : "SeparateBuffers");
                         });

TEST(SessionRun, InPlaceBuffersGiveTheSameOutputAsSeparateOnes) {
    for (const Session& session : kSessions) {
        const Stereo in = signal(totalFrames(session.blocks), session.sounding, session.level, 11);
        Lv2Run separate(session.uri), inPlace(session.uri);
        EXPECT_EQ(
            firstDifference(inPlace.session(session.blocks, in, true), separate.session(session.blocks, in, false)), "")
            << session.name;
    }
}

// A cutoff changes at the first Tick after its control changes, so the output shows where that
// tick begins.
struct TempoCase {
    const char* name;
    const char* what;
    std::vector<std::pair<uint32_t, float>> tempos;  // absolute frames
    uint32_t ticksPerBeatAt, ticksPerBeat;           // a "TicksPerBeat" change from this block on
    uint32_t changeAt;                               // LPF changes from this block on
    uint32_t expectedTick;                           // the first frame that the new LPF reaches
};

const TempoCase kTempoCases[] = {
    {"NoTempo", "125 BPM, ticks of 5292", {}, 0, 4, 6000, 2 * kTickAt125},
    {"DuringATick",
     "200 BPM in the first tick: that tick ends at 5292, then ticks of 3307",
     {{1050, 200.0f}},
     0,
     4,
     6000,
     5292 + 3307},
    {"TheTickAfter", "and the tick after that", {{1050, 200.0f}}, 0, 4, 9000, 5292 + 2 * 3307},
    {"AtABoundary", "200 BPM right at a boundary counts from that boundary", {{5292, 200.0f}}, 0, 4, 6000, 5292 + 3307},
    {"AfterABoundary", "200 BPM one frame after it counts from the next", {{5293, 200.0f}}, 0, 4, 6000, 2 * kTickAt125},
    {"TwoInOneTick",
     "two tempos in one tick: the last one counts",
     {{1000, 60.0f}, {1001, 250.0f}},
     0,
     4,
     6000,
     5292 + 2646},
    {"ZeroIgnored", "a tempo of 0 is ignored", {{1000, 0.0f}}, 0, 4, 6000, 2 * kTickAt125},
    {"TicksPerBeat", "8 ticks per beat from the next tick", {}, 2000, 8, 6000, 5292 + 2646},
};

void PrintTo(const TempoCase& c, std::ostream* out) { *out << c.what; }

// Tarvel with delays of one sample over noise, and LPF set to 1000 Hz in the block that
// holds frame `changeAt`. A cutoff waits for the next tick, so the first frame that differs from
// the same run without the change is where that tick begins.
struct TickProbe {
    std::vector<Block> blocks;  // with the change
    Stereo in, out;
    size_t firstChanged = 0;
    long allocations = 0;
};
TickProbe runTickProbe(std::vector<Block> blocks, uint32_t changeAt, uint32_t blockSize, bool withMap = true,
                       bool misaligned = false) {
    blocks.at(0).controls.insert({{"LengthUnit", 2}, {"L:DelayLength", 1}, {"R:DelayLength", 1}});
    const size_t frames = totalFrames(blocks);
    TickProbe r;
    r.in = signal(frames, {{0, frames}}, 0.1f, 21);
    const auto run = [&](const std::vector<Block>& session, long* allocations) {
        Lv2Run plugin("urn:pelmot:tarvel", withMap);
        if (misaligned) plugin.misalignTransport();
        Stereo out = plugin.session(session, r.in);
        *allocations = plugin.allocationsInRun();
        return out;
    };
    const Stereo unchanged = run(blocks, &r.allocations);
    blocks.at(changeAt / blockSize).controls["LPF"] = 1000;
    r.out = run(blocks, &r.allocations);
    r.blocks = blocks;
    while (r.firstChanged < frames && r.out.left[r.firstChanged] == unchanged.left[r.firstChanged]) ++r.firstChanged;
    return r;
}

class TempoChange : public ::testing::TestWithParam<TempoCase> {};

TEST_P(TempoChange, MovesTheTickLengthFromThatPoint) {
    const TempoCase& c = GetParam();
    const uint32_t blockSize = 100;
    std::vector<Block> blocks = blocksOf({blockSize}, 200);
    for (const auto& [frame, bpm] : c.tempos) blocks.at(frame / blockSize).tempos.push_back({frame % blockSize, bpm});
    if (c.ticksPerBeatAt > 0)
        blocks.at(c.ticksPerBeatAt / blockSize).controls["TicksPerBeat"] = static_cast<int32_t>(c.ticksPerBeat);
    const TickProbe r = runTickProbe(blocks, c.changeAt, blockSize);
    EXPECT_EQ(r.firstChanged, c.expectedTick) << c.what;
    // The host stand-in, given the same tempos, agrees to the bit.
    EXPECT_EQ(firstDifference(r.out, standInSession("pelmot Tarvel", r.blocks, r.in)), "") << c.what;
}

INSTANTIATE_TEST_SUITE_P(Delay, TempoChange, ::testing::ValuesIn(kTempoCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(TempoChange, WithoutAMapTheTransportPortMayStayUnconnectedAt125Bpm) {
    const TickProbe r = runTickProbe(blocksOf({100}, 120), 6000, 100, false);
    EXPECT_EQ(firstDifference(r.out, standInSession("pelmot Tarvel", r.blocks, r.in)), "");
    EXPECT_EQ(r.firstChanged, 2 * kTickAt125);
}

// ----- control changes in their block ----------------------------------------------------------

struct InBlockCase {
    const char* name;
    const char* uri;
    std::map<std::string, int32_t> from, to;  // set in block 0, changed in block 52 (mid-tick)
};

const InBlockCase kInBlockCases[] = {
    {"FeedBack", "urn:pelmot:tarvel", {{"FeedBack", 96}}, {{"FeedBack", 120}}},
    {"DelayLength", "urn:pelmot:tarvel", {{"LengthUnit", 2}, {"L:DelayLength", 300}}, {{"L:DelayLength", 200}}},
    {"LengthUnit", "urn:pelmot:tarvel", {{"LengthUnit", 2}, {"L:DelayLength", 300}}, {{"LengthUnit", 1}}},
    {"DryLevel", "urn:pelmot:tarvel", {{"DryLevel", 960}}, {{"DryLevel", 700}}},
    {"WetLevel", "urn:pelmot:tarvel", {{"WetLevel", 960}}, {{"WetLevel", 1100}}},
    {"PreLevel", "urn:pelmot:tarvel", {{"PreLevel", 960}}, {{"PreLevel", 800}}},
    {"Drive", "urn:pelmot:brumex", {{"Drive", 4096}}, {{"Drive", 20000}}},
    {"Amount", "urn:pelmot:brumex", {{"Amount", 4096}}, {{"Amount", 100}}},
    {"Threshold", "urn:pelmot:brumex", {{"Threshold", 10}}, {{"Threshold", 400}}},
};

void PrintTo(const InBlockCase& c, std::ostream* out) { *out << c.name; }

class InBlock : public ::testing::TestWithParam<InBlockCase> {};

// A change reaches the machine at the start of the block in which the host sends it, not at the
// next tick: the output differs from that of a run without it from the block's first frame.
TEST_P(InBlock, AChangeIsHeardInItsOwnBlock) {
    const InBlockCase& c = GetParam();
    const uint32_t blockSize = 100;
    std::vector<Block> blocks = blocksOf({blockSize}, 120);
    if (std::string(c.uri) == "urn:pelmot:tarvel")  // echoes under way by then
        blocks[0].controls = {{"LengthUnit", 2}, {"L:DelayLength", 300}, {"R:DelayLength", 400}};
    for (const auto& [name, value] : c.from) blocks[0].controls[name] = value;
    const Stereo in = signal(totalFrames(blocks), {{0, totalFrames(blocks)}}, 0.3f, 17);
    Lv2Run steady(c.uri), changed(c.uri);
    const Stereo before = steady.session(blocks, in);
    const size_t change = 52;  // frame 5200, 4 frames before the second tick would bring it
    blocks[change].controls = c.to;
    const Stereo after = changed.session(blocks, in);
    size_t first = 0;
    while (first < after.size() && after.left[first] == before.left[first] && after.right[first] == before.right[first])
        ++first;
    EXPECT_EQ(first, change * blockSize);
    EXPECT_EQ(changed.allocationsInRun(), 0);
}

INSTANTIATE_TEST_SUITE_P(Controls, InBlock, ::testing::ValuesIn(kInBlockCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A level change glides over 5 ms in steps of 16 frames, so that it does not click: on a steady
// input through the dry path alone, no step of the output exceeds a 16th of the jump the change
// would make at once, and after the glide the output is the new level's exactly.
TEST(Glide, ALevelChangeMakesNoStep) {
    const uint32_t blockSize = 100;
    std::vector<Block> blocks = blocksOf({blockSize}, 120);
    blocks[0].controls = {{"FeedBack", 64}};  // no echoes: the output is the input times DryLevel's gain
    blocks[52].controls = {{"DryLevel", 0}};
    const size_t frames = totalFrames(blocks), change = 5200;
    const Stereo in{std::vector<float>(frames, 0.3f), std::vector<float>(frames, -0.3f)};
    Lv2Run plugin("urn:pelmot:tarvel");
    const Stereo out = plugin.session(blocks, in);
    std::vector<Block> quiet = blocksOf({blockSize}, 120);
    quiet[0].controls = {{"FeedBack", 64}, {"DryLevel", 0}};
    const float low = standInSession("pelmot Tarvel", quiet, in).left[frames - 1];
    ASSERT_LT(low, 0.001f);
    EXPECT_EQ(out.left[change - 1], 0.3f);
    EXPECT_LT(out.left[change], 0.3f) << "heard in its block";
    float largest = 0.0f;
    for (size_t i = 1; i < frames; ++i) largest = std::max(largest, std::fabs(out.left[i] - out.left[i - 1]));
    EXPECT_LT(largest, (0.3f - low) / 13.0f) << "steps of 16 frames in the 221 of 5 ms";
    EXPECT_GT(largest, (0.3f - low) / 15.0f);
    EXPECT_EQ(out.left[change + 221], low) << "at the new level after 5 ms";
    EXPECT_NE(out.left[change + 200], low) << "and not before";
    EXPECT_EQ(out.right[frames - 1], -low);
}

// The dry and wet levels only weigh the two signals that make the output, so once the glide is
// over and the host's tick has brought the same values, the output is the host stand-in's to the
// bit, and it is before the change.
TEST(Glide, PastTheGlideTheOutputIsTheHosts) {
    const uint32_t blockSize = 100;
    std::vector<Block> blocks = blocksOf({blockSize}, 300);
    blocks[0].controls = {{"LengthUnit", 2}, {"L:DelayLength", 700}, {"R:DelayLength", 900}};
    blocks[70].controls = {{"DryLevel", 850}, {"WetLevel", 1050}};  // frame 7000, the next tick at 10584
    const Stereo in = signal(totalFrames(blocks), {{0, totalFrames(blocks)}}, 0.3f, 19);
    Lv2Run plugin("urn:pelmot:tarvel");
    const Stereo out = plugin.session(blocks, in);
    const Stereo host = standInSession("pelmot Tarvel", blocks, in);
    const auto part = [](const Stereo& s, size_t from, size_t to) {
        return Stereo{std::vector<float>(s.left.begin() + from, s.left.begin() + to),
                      std::vector<float>(s.right.begin() + from, s.right.begin() + to)};
    };
    EXPECT_EQ(firstDifference(part(out, 0, 7000), part(host, 0, 7000)), "");
    EXPECT_NE(firstDifference(part(out, 7000, 7221), part(host, 7000, 7221)), "") << "the glide";
    EXPECT_EQ(firstDifference(part(out, 2 * kTickAt125, out.size()), part(host, 2 * kTickAt125, out.size())), "");
}

TEST(Scale, LevelsOfOneAreFullScaleForTheMachines) {
    // The drive with its defaults, at 16-bit scale: threshold 23.197254, gain 0.82030809, step 256.00390625.
    const float input[] = {20.0f, 23.0f, 24.0f, 1000.0f, -1000.0f, 0.0f};
    const float expected[] = {16.406162f, 18.867086f, 275.69131f, 1076.312f, -1076.312f, 0.0f};
    const uint32_t frames = sizeof input / sizeof input[0];
    Stereo in;
    for (float x : input) {
        in.left.push_back(x / kSixteenBit);
        in.right.push_back(-x / kSixteenBit);
    }
    Lv2Run plugin("urn:pelmot:brumex");
    const Stereo out = plugin.session({{frames, {}, {}}}, in);
    for (uint32_t i = 0; i < frames; ++i) {
        EXPECT_NEAR(out.left[i] * kSixteenBit, expected[i], 1e-3) << input[i];
        EXPECT_NEAR(out.right[i] * kSixteenBit, -expected[i], 1e-3) << -input[i];
    }
}

TEST(Idle, SilenceAfterInputLetsTheDelayGoIdleAndReturnSilence) {
    // Short lines and feedback 0.5: the echoes fall below -90 dB within 16 times the longer line.
    const uint32_t blockSize = 64;
    std::vector<Block> blocks = blocksOf({blockSize}, 600);
    blocks[0].controls = {{"LengthUnit", 2}, {"L:DelayLength", 100}, {"R:DelayLength", 150}};
    const size_t soundEnd = 6016;  // input in the second tick, after the tail is known
    const size_t tail = 16 * 150;
    const Stereo in = signal(totalFrames(blocks), {{5400, soundEnd}}, 0.5f, 3);

    Lv2Run plugin("urn:pelmot:tarvel");
    const Stereo out = plugin.session(blocks, in);
    EXPECT_EQ(firstDifference(out, standInSession("pelmot Tarvel", blocks, in)), "");

    size_t silentFrom = out.size();
    while (silentFrom > 0 && out.left[silentFrom - 1] == 0.0f && out.right[silentFrom - 1] == 0.0f) --silentFrom;
    EXPECT_GT(silentFrom, soundEnd + tail) << "the echoes run until the tail is out";
    EXPECT_LE(silentFrom, soundEnd + tail + 256 + blockSize) << "then the delay goes idle";
    // Fed as input, the same silence keeps the delay running: what falls silent is the idle
    // machine, not the signal decaying to zero.
    const Stereo running = standInSession("pelmot Tarvel", blocks, in, true);
    EXPECT_TRUE(hasSound(running, silentFrom, running.size()));
}

// ----- activate -------------------------------------------------------------------------------

// A host that exports a song twice deactivates and activates the plug-in in between: the second
// run must be that of a fresh instance, its silent lead-in silent.
TEST(Activate, AfterEchoesGivesWhatAFreshInstanceGives) {
    struct Case {
        const char* uri;
        std::map<std::string, int32_t> controls;  // stay as the host left them, as ports do
    };
    const Case cases[] = {{"urn:pelmot:tarvel", {{"FeedBack", 120}, {"LengthUnit", 2}, {"L:DelayLength", 3000}}},
                          {"urn:pelmot:brumex", {{"Drive", 20000}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        std::vector<Block> first = blocksOf({512}, 40);
        first[0].controls = c.controls;
        first[3].positions = {{100, 90.0, 1.0, NAN, 0.3}};
        const Stereo firstIn = signal(totalFrames(first), {{0, 6000}}, 0.8f, 5);
        std::vector<Block> second = blocksOf({512}, 80);
        second[0].controls = c.controls;
        const size_t leadIn = 20000;
        const Stereo secondIn = signal(totalFrames(second), {{leadIn, 26000}}, 0.8f, 6);

        Lv2Run used(c.uri);
        used.session(first, firstIn);
        used.reactivate();
        Lv2Run fresh(c.uri);
        const Stereo again = used.session(second, secondIn);
        EXPECT_FALSE(hasSound(again, 0, leadIn));
        EXPECT_EQ(firstDifference(again, fresh.session(second, secondIn)), "");
    }
    // The delay's first run does end with echoes under way, which a reset that missed anything
    // would carry into the second.
    std::vector<Block> first = blocksOf({512}, 40);
    first[0].controls = cases[0].controls;
    Lv2Run used(cases[0].uri);
    const Stereo firstOut = used.session(first, signal(totalFrames(first), {{0, 6000}}, 0.8f, 5));
    EXPECT_TRUE(hasSound(firstOut, firstOut.size() - 512, firstOut.size()));
}

// ----- tempo and the tick grid ----------------------------------------------------------------

// The first frame after `from` whose magnitude exceeds `level`.
size_t firstAbove(const std::vector<float>& samples, size_t from, float level) {
    for (size_t i = from; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > level) return i;
    return samples.size();
}

struct RetimeCase {
    const char* name;
    int32_t unit, length;  // L:DelayLength in LengthUnit
    float bpm;             // from frame 1000 on, inside the first tick; 0 for none
    int32_t ticksPerBeat;  // from the second block on
    size_t delay;          // frames from the impulse to its echo
};

// 44.1 kHz: 5292 frames a tick at 125 BPM and 4 ticks a beat, 6615 at 100 BPM, 10584 at 2 ticks a beat.
const RetimeCase kRetimeCases[] = {
    {"Unchanged", 0, 3, 0, 4, 3 * 5292},
    {"Tempo", 0, 3, 100, 4, 3 * 6615},
    {"TicksPerBeat", 0, 3, 0, 2, 3 * 10584},
    {"Both", 0, 2, 100, 2, 2 * 13230},
    {"TempoInTick256", 3, 512, 100, 4, 2 * 6615},
    {"MillisecondsStay", 1, 100, 100, 2, 4410},
    // Every unit at both tempos and both ticks per beat: the units that do not count in ticks
    // must not move with either.
    {"TicksPerBeatInTick256", 3, 512, 0, 2, 2 * 10584},
    {"Tick256Unchanged", 3, 300, 0, 4, 6201},
    {"MillisecondsUnchanged", 1, 100, 0, 4, 4410},
    {"SamplesUnchanged", 2, 1000, 0, 4, 1000},
    {"SamplesStay", 2, 1000, 100, 2, 1000},
};

void PrintTo(const RetimeCase& c, std::ostream* out) { *out << c.name; }

class Retime : public ::testing::TestWithParam<RetimeCase> {};

TEST_P(Retime, ALengthInTicksFollowsTheTick) {
    const RetimeCase& c = GetParam();
    std::vector<Block> blocks = blocksOf({1000}, 70);
    blocks[0].controls = {{"LengthUnit", c.unit}, {"L:DelayLength", c.length}, {"FeedBack", 96}};
    if (c.bpm > 0) blocks[1].tempos = {{0, c.bpm}};
    blocks[1].controls = {{"TicksPerBeat", c.ticksPerBeat}};
    const size_t impulse = 30000;
    Stereo in{std::vector<float>(totalFrames(blocks), 0.0f), std::vector<float>(totalFrames(blocks), 0.0f)};
    in.left[impulse] = 0.5f;
    Lv2Run plugin("urn:pelmot:tarvel");
    const Stereo out = plugin.session(blocks, in);
    // Nothing but the echo follows the impulse.
    EXPECT_EQ(firstAbove(out.left, impulse + 1, 0.0f), impulse + c.delay);
    EXPECT_EQ(firstDifference(out, standInSession("pelmot Tarvel", blocks, in)), "");
}

INSTANTIATE_TEST_SUITE_P(Delay, Retime, ::testing::ValuesIn(kRetimeCases),
                         [](const auto& test) { return std::string(test.param.name); });

struct GridCase {
    const char* name;
    const char* what;
    std::vector<Position> positions;  // absolute frames
    uint32_t changeAt;                // Drive changes from this frame's block on
    uint32_t expectedTick;            // the first frame that the new Drive reaches
};

// Bar 3 of 4 beats, so a bar/beat position is 12 beats plus the beat in the bar: 48 ticks plus.
// A grid point less than half a tick (2646 frames) after a boundary belongs to that boundary.
const GridCase kGridCases[] = {
    {"OnTheBeat",
     "beat 0 at frame 0: ticks of 5292 from 0, as free-running",
     {{0, 125.0, 1.0, NAN, 0.0}},
     6000,
     2 * kTickAt125},
    {"OffTheBeat", "0.1 beat into the bar: grid points at 3176, 8468", {{0, 125.0, 1.0, NAN, 0.1}}, 6000, 3176 + 5292},
    {"SoonAfter",
     "0.2 beat: the point at 1059 belongs to the first tick; then 6351",
     {{0, 125.0, 1.0, NAN, 0.2}},
     6000,
     1059 + 5292},
    {"MusicalBeat",
     "time:beat 1000.6: the first grid point at 3176",
     {{0, 125.0, 1.0, 1000.6, NAN}},
     6000,
     3176 + 5292},
    {"Relocate",
     "back to beat 0 at frame 3000: a tick at 3000, then 8292",
     {{0, 125.0, 1.0, NAN, 0.0}, {3000, NAN, 1.0, NAN, 0.0}},
     4000,
     3000 + 5292},
    {"RelocateForward",
     "to beat 0.9 at frame 1000: a tick at 3117, then 8409",
     {{0, 125.0, 1.0, NAN, 0.0}, {1000, NAN, 1.0, NAN, 0.9}},
     4000,
     3117 + 5292},
    {"Stopped", "a stopped transport: ticks run free", {{0, 125.0, 0.0, NAN, 0.2}}, 6000, 2 * kTickAt125},
    {"Starts",
     "the transport starts at frame 1000 on beat 0: the grid from there, 6292",
     {{0, 125.0, 0.0, NAN, 0.0}, {1000, 125.0, 1.0, NAN, 0.0}},
     6000,
     1000 + 5292},
    {"Tempo",
     "200 BPM on the grid at 0.5 beat: ticks of 3307.5 frames, at 3308 and 6615",
     {{0, 200.0, 1.0, NAN, 0.5}},
     6000,
     6615},
    {"TempoWithoutABeat",
     "250 BPM from frame 1000 without a beat: the grid from where 125 BPM had got to (tick 0.189), at 3146",
     {{0, 125.0, 1.0, NAN, 0.0}, {1000, 250.0, NAN, NAN, NAN}},
     2000,
     3146},
};

void PrintTo(const GridCase& c, std::ostream* out) { *out << c.what; }

class Grid : public ::testing::TestWithParam<GridCase> {};

TEST_P(Grid, TickBoundariesFallOnTheHostsBeatGrid) {
    const GridCase& c = GetParam();
    const uint32_t blockSize = 100;
    std::vector<Block> blocks = blocksOf({blockSize}, 200);
    for (Position p : c.positions) {
        const uint32_t frame = p.frame;
        p.frame = frame % blockSize;
        blocks.at(frame / blockSize).positions.push_back(p);
    }
    const TickProbe r = runTickProbe(blocks, c.changeAt, blockSize);
    EXPECT_EQ(r.firstChanged, c.expectedTick) << c.what;
    EXPECT_EQ(r.allocations, 0);
}

TEST(Grid, ASequenceOffAnEightByteBoundaryIsReadAsAnAlignedOne) {
    const GridCase& c = kGridCases[5];
    std::vector<Block> blocks = blocksOf({100}, 200);
    for (Position p : c.positions) {
        blocks.at(p.frame / 100).positions.push_back(p);
        blocks.at(p.frame / 100).positions.back().frame = p.frame % 100;
    }
    const TickProbe aligned = runTickProbe(blocks, c.changeAt, 100);
    const TickProbe misaligned = runTickProbe(blocks, c.changeAt, 100, true, true);
    EXPECT_EQ(firstDifference(misaligned.out, aligned.out), "");
    EXPECT_EQ(aligned.firstChanged, c.expectedTick);
}

INSTANTIATE_TEST_SUITE_P(Delay, Grid, ::testing::ValuesIn(kGridCases),
                         [](const auto& test) { return std::string(test.param.name); });

// A sound shorter than the first tick keeps its echoes: 3 and 4 ticks later, as any sound.
TEST(FirstTick, AShortHitKeepsItsEchoes) {
    const std::vector<Block> blocks = blocksOf({512}, 60);
    const Stereo in = signal(totalFrames(blocks), {{0, 300}}, 0.5f, 9);
    Lv2Run plugin("urn:pelmot:tarvel");
    const Stereo out = plugin.session(blocks, in);
    EXPECT_FALSE(hasSound(out, 400, 3 * kTickAt125));
    EXPECT_GT(std::fabs(out.left[firstAbove(out.left, 3 * kTickAt125, 0.01f)]), 0.01f);
    EXPECT_LT(firstAbove(out.left, 3 * kTickAt125, 0.01f), 3 * kTickAt125 + 300);
    EXPECT_LT(firstAbove(out.right, 4 * kTickAt125, 0.01f), 4 * kTickAt125 + 300);
}

// ----- controls in their units ----------------------------------------------------------------

struct MappingCase {
    const char* plugin;
    const char* control;
    float value;  // in the control's unit
    int32_t raw;  // the machine's value it must land on
};

// The ends of each range, beyond them, and either side of the midpoint between two steps.
const MappingCase kMappingCases[] = {
    {"pelmot Tarvel", "PreLevel", -96.0f, 0},
    {"pelmot Tarvel", "PreLevel", -200.0f, 0},
    {"pelmot Tarvel", "PreLevel", 32.0f, 1280},
    {"pelmot Tarvel", "PreLevel", 1000.0f, 1280},
    {"pelmot Tarvel", "DryLevel", -6.3f, 897},
    {"pelmot Tarvel", "DryLevel", -6.34f, 897},
    {"pelmot Tarvel", "DryLevel", -6.36f, 896},
    {"pelmot Tarvel", "WetLevel", 0.04f, 960},
    {"pelmot Tarvel", "WetLevel", 0.06f, 961},
    {"pelmot Tarvel", "FeedBack", 50.0f, 96},
    {"pelmot Tarvel", "FeedBack", -98.4375f, 1},
    {"pelmot Tarvel", "FeedBack", -100.0f, 1},
    {"pelmot Tarvel", "FeedBack", 98.4375f, 127},
    {"pelmot Tarvel", "FeedBack", 0.78f, 64},
    {"pelmot Tarvel", "FeedBack", 0.79f, 65},
    {"pelmot Tarvel", "LPF", 20000.0f, 20000},
    {"pelmot Tarvel", "LPF", 30000.0f, 20000},
    {"pelmot Tarvel", "LPF", 1000.4f, 1000},
    {"pelmot Tarvel", "LPF", 1000.6f, 1001},
    {"pelmot Tarvel", "HPF", -5.0f, 0},
    {"pelmot Tarvel", "HPF", 0.4f, 0},
    {"pelmot Tarvel", "HPF", 0.6f, 1},
    {"pelmot Brumex", "Threshold", -63.0f, 10},
    {"pelmot Brumex", "Threshold", -64.0f, 0},
    {"pelmot Brumex", "Threshold", -70.0f, 0},
    {"pelmot Brumex", "Threshold", 0.0f, 640},
    {"pelmot Brumex", "Threshold", 3.0f, 640},
    {"pelmot Brumex", "Threshold", -30.04f, 340},
    {"pelmot Brumex", "Threshold", -30.06f, 339},
};

void PrintTo(const MappingCase& c, std::ostream* out) { *out << c.control << " " << c.value; }

class Mapping : public ::testing::TestWithParam<MappingCase> {};

// The output is the host stand-in's with the raw value, and not with the step beside it.
TEST_P(Mapping, LandsOnTheNearestStepOfTheMachine) {
    const MappingCase& c = GetParam();
    const bool delay = std::string(c.plugin) == "pelmot Tarvel";
    std::vector<Block> blocks = blocksOf({300}, 100);
    if (delay) blocks[0].controls = {{"LengthUnit", 2}, {"L:DelayLength", 500}, {"R:DelayLength", 700}};
    // Magnitudes from 10^-5 to 1 in steps of 0.04 %, finer than a tenth of a decibel anywhere.
    const size_t frames = totalFrames(blocks);
    Stereo in{std::vector<float>(frames), std::vector<float>(frames)};
    for (size_t i = 0; i < frames; ++i) {
        const float magnitude =
            static_cast<float>(std::pow(10.0, -5.0 + 5.0 * static_cast<double>(i) / static_cast<double>(frames)));
        in.left[i] = i % 2 ? magnitude : -magnitude;
        in.right[i] = -0.7f * in.left[i];
    }
    Lv2Run plugin(delay ? "urn:pelmot:tarvel" : "urn:pelmot:brumex");
    plugin.setControl(c.control, c.value);
    std::vector<Block> atRaw = blocks;
    atRaw[0].controls[c.control] = c.raw;
    // The control stays where the host put it; the session sets only the others.
    const Stereo out = plugin.session(blocks, in);
    EXPECT_EQ(firstDifference(out, standInSession(c.plugin, atRaw, in)), "");
    Machine machine(testing::openPlugin(c.plugin));
    const ParameterInfo& p = machine.parameter(machine.parameterIndex(c.control));
    std::vector<Block> beside = blocks;
    beside[0].controls[c.control] = c.raw < p.maxValue ? c.raw + 1 : c.raw - 1;
    EXPECT_NE(firstDifference(out, standInSession(c.plugin, beside, in)), "") << "the step beside it gives the same";
}

INSTANTIATE_TEST_SUITE_P(Controls, Mapping, ::testing::ValuesIn(kMappingCases), [](const auto& test) {
    std::string name = std::string(test.param.control) + "_" + std::to_string(test.index);
    return name;
});

// ----- bypass and reset -----------------------------------------------------------------------

const size_t kFade = 221;  // 5 ms at 44.1 kHz

TEST(Bypass, PassesTheInputBitForBitOnceTheFadeIsOver) {
    for (const char* pluginUri : {"urn:pelmot:tarvel", "urn:pelmot:brumex"}) {
        SCOPED_TRACE(pluginUri);
        std::vector<Block> blocks = blocksOf({100, 37, 256}, 120);
        blocks[0].controls = {{std::string(pluginUri) == "urn:pelmot:tarvel" ? "DryLevel" : "Drive", 900}};
        blocks[30].controls["Enabled"] = 0;  // at frame 3930
        const size_t off = 3930;
        const Stereo in = signal(totalFrames(blocks), {{0, totalFrames(blocks)}}, 0.6f, 4);
        Lv2Run plugin(pluginUri);
        const Stereo out = plugin.session(blocks, in, true);
        EXPECT_NE(out.left[off - 1], in.left[off - 1]);
        EXPECT_NE(out.left[off + kFade - 2], in.left[off + kFade - 2]) << "still fading";
        Stereo tail{std::vector<float>(out.left.begin() + off + kFade - 1, out.left.end()),
                    std::vector<float>(out.right.begin() + off + kFade - 1, out.right.end())};
        Stereo expected{std::vector<float>(in.left.begin() + off + kFade - 1, in.left.end()),
                        std::vector<float>(in.right.begin() + off + kFade - 1, in.right.end())};
        EXPECT_EQ(firstDifference(tail, expected), "");
        EXPECT_EQ(plugin.allocationsInRun(), 0);
    }
}

// A steady input where the delay's output is near silence: switching either way ramps between
// the two, no step larger than a 2 ms ramp's.
TEST(Bypass, SwitchingFadesWithoutAClick) {
    std::vector<Block> blocks = blocksOf({128}, 200);
    blocks[0].controls = {{"DryLevel", 0}, {"WetLevel", 0}};
    blocks[40].controls = {{"Enabled", 0}};
    blocks[120].controls = {{"Enabled", 1}};
    const size_t frames = totalFrames(blocks);
    const Stereo in{std::vector<float>(frames, 0.5f), std::vector<float>(frames, 0.5f)};
    Lv2Run plugin("urn:pelmot:tarvel");
    const Stereo out = plugin.session(blocks, in);
    float largestStep = 0.0f;
    for (size_t i = 1; i < frames; ++i) largestStep = std::max(largestStep, std::fabs(out.left[i] - out.left[i - 1]));
    EXPECT_LT(largestStep, 0.5f / (0.002f * 44100.0f));
    EXPECT_LT(out.left[40 * 128 - 1], 0.001f);
    EXPECT_EQ(out.left[40 * 128 + kFade], 0.5f) << "bypassed";
    EXPECT_LT(out.left[120 * 128 + kFade], 0.001f) << "on again";
}

// Switched off, the delay's echoes stop; switched on again it starts from silence, not from the
// echoes it held when it was switched off.
TEST(Bypass, SwitchedOnAgainTheDelayStartsFromSilence) {
    std::vector<Block> blocks = blocksOf({100}, 300);
    const Stereo in = signal(totalFrames(blocks), {{0, 8000}}, 0.5f, 8);
    Lv2Run through("urn:pelmot:tarvel");
    ASSERT_TRUE(hasSound(through.session(blocks, in), 3 * kTickAt125, totalFrames(blocks))) << "echoes without bypass";
    blocks[90].controls = {{"Enabled", 0}};   // at 9000, before the first echo at 15876
    blocks[120].controls = {{"Enabled", 1}};  // at 12000
    Lv2Run plugin("urn:pelmot:tarvel");
    const Stereo out = plugin.session(blocks, in);
    EXPECT_FALSE(hasSound(out, 9000 + kFade, out.size()));
}

TEST(Reset, TheTriggerClearsTheDelayLines) {
    std::vector<Block> blocks = blocksOf({100}, 300);
    const Stereo in = signal(totalFrames(blocks), {{0, 3000}}, 0.5f, 8);
    blocks[80].controls = {{"Reset", 1}};
    blocks[81].controls = {{"Reset", 0}};
    Lv2Run plugin("urn:pelmot:tarvel");
    const Stereo out = plugin.session(blocks, in);
    EXPECT_FALSE(hasSound(out, 3100, out.size()));
    // Held high, a trigger fires once: sound after it keeps its echoes.
    std::vector<Block> held = blocksOf({100}, 300);
    held[10].controls = {{"Reset", 1}};
    const Stereo later = signal(totalFrames(held), {{2000, 3000}}, 0.5f, 8);
    Lv2Run again("urn:pelmot:tarvel");
    EXPECT_TRUE(hasSound(again.session(held, later), 2000 + 3 * kTickAt125, totalFrames(held)));
}

// The lines are cleared over the blocks after Reset, each block's reads first: the output is
// that of a clear at once to the bit, also where the delays change while the clear is under way
// and reach far into slots neither cleared nor written yet (40 ticks of 21168 frames), and when
// Reset comes again before the clear is done.
TEST(Reset, InPiecesGivesWhatAClearAtOnceGives) {
    const uint32_t blockSize = 64;
    std::vector<Block> blocks = blocksOf({blockSize}, 9000);  // 576000 frames
    blocks[0].controls = {{"L:DelayLength", 40}, {"R:DelayLength", 7}, {"FeedBack", 120}};
    const size_t reset = 3500;  // frame 224000: the left line's first echo is under way
    blocks[reset].controls = {{"Reset", 1}};
    blocks[reset + 1].controls = {{"Reset", 0}, {"TicksPerBeat", 1}};  // 40 ticks: 846720 frames
    blocks[reset + 90].controls = {{"TicksPerBeat", 32}};
    blocks[reset + 200].controls = {{"Reset", 1}};
    blocks[reset + 201].controls = {{"Reset", 0}, {"TicksPerBeat", 2}};
    blocks[reset + 300].controls = {{"TicksPerBeat", 1}};
    const size_t frames = totalFrames(blocks);
    const Stereo in = signal(frames, {{0, 200000}, {reset * blockSize + 1000, reset * blockSize + 30000}}, 0.5f, 12);
    Lv2Run plugin("urn:pelmot:tarvel");
    const Stereo out = plugin.session(blocks, in);
    EXPECT_EQ(firstDifference(out, standInSession("pelmot Tarvel", blocks, in)), "");
    EXPECT_EQ(plugin.allocationsInRun(), 0);
    // Without Reset the old echoes go on where the clear stops them.
    std::vector<Block> unreset = blocks;
    unreset[reset].controls.clear();
    unreset[reset + 200].controls.clear();
    EXPECT_NE(firstDifference(out, standInSession("pelmot Tarvel", unreset, in)), "");
    EXPECT_TRUE(hasSound(out, (reset + 400) * blockSize, frames)) << "echoes of the sound after the Reset";
}

// Switched off and on again, the delay starts from silence, its lines cleared in pieces as after
// Reset: once the fade-in is over the output is that of a delay cleared at once, also with delays
// that reach deep into the lines right after the restart.
TEST(Bypass, TheRestartGivesWhatAClearAtOnceGives) {
    const uint32_t blockSize = 64;
    std::vector<Block> blocks = blocksOf({blockSize}, 6000);
    blocks[0].controls = {{"L:DelayLength", 40}, {"R:DelayLength", 9}, {"FeedBack", 120}};
    const size_t off = 3500, on = 3510;
    blocks[off].controls = {{"Enabled", 0}};
    blocks[on].controls = {{"Enabled", 1}};
    blocks[on + 1].controls = {{"TicksPerBeat", 1}};
    const size_t frames = totalFrames(blocks), restart = on * blockSize;
    const Stereo in = signal(frames, {{0, 200000}, {restart + 1000, restart + 20000}}, 0.5f, 14);
    Lv2Run plugin("urn:pelmot:tarvel");
    const Stereo out = plugin.session(blocks, in);
    const Stereo host = standInSession("pelmot Tarvel", blocks, in);
    const auto part = [](const Stereo& s, size_t from, size_t to) {
        return Stereo{std::vector<float>(s.left.begin() + from, s.left.begin() + to),
                      std::vector<float>(s.right.begin() + from, s.right.begin() + to)};
    };
    EXPECT_EQ(firstDifference(part(out, 0, off * blockSize), part(host, 0, off * blockSize)), "");
    EXPECT_EQ(firstDifference(part(out, restart + kFade, frames), part(host, restart + kFade, frames)), "");
    EXPECT_TRUE(hasSound(out, restart + 3 * kTickAt125, frames));
    EXPECT_EQ(plugin.allocationsInRun(), 0);
}

// ----- what strict hosts and linters check ---------------------------------------------------

// lv2:enabled and lv2:toggled count every value above zero as on.
TEST(Controls, AnyValueAboveZeroIsOn) {
    std::vector<Block> blocks = blocksOf({100}, 200);
    const Stereo in = signal(totalFrames(blocks), {{0, 3000}}, 0.5f, 8);
    Lv2Run fullyOn("urn:pelmot:tarvel"), atPointThree("urn:pelmot:tarvel");
    atPointThree.setControl("Enabled", 0.3f);
    const Stereo expected = fullyOn.session(blocks, in);
    ASSERT_TRUE(hasSound(expected, 3 * kTickAt125, expected.size()));
    EXPECT_EQ(firstDifference(atPointThree.session(blocks, in), expected), "");
    // A Reset of 0.3 clears the lines as one of 1 does.
    std::vector<Block> pressed = blocks;
    pressed[40].controls = {{"Reset", 1}};
    Lv2Run byOne("urn:pelmot:tarvel"), byPointThree("urn:pelmot:tarvel");
    const Stereo cleared = byOne.session(pressed, in);
    EXPECT_FALSE(hasSound(cleared, 4100, cleared.size()));
    byPointThree.setControl("Reset", 0.0f);
    std::vector<Block> first = std::vector<Block>(blocks.begin(), blocks.begin() + 40);
    std::vector<Block> rest = std::vector<Block>(blocks.begin() + 40, blocks.end());
    Stereo out = byPointThree.session(first, in);
    byPointThree.setControl("Reset", 0.3f);
    size_t at = 4000;
    for (const Block& b : rest) {
        byPointThree.run(b, in, at, out, false);
        at += b.frames;
    }
    EXPECT_EQ(firstDifference(out, cleared), "");
}

size_t subnormals(const Stereo& s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++i)
        for (float x : {s.left[i], s.right[i]}) n += x != 0.0f && std::fabs(x) < FLT_MIN;
    return n;
}

// The machine's samples are at 16-bit scale: an echo tail it flushes at 1.2e-38 is still three
// hundred times above FLT_MIN there, and becomes subnormal at LV2's scale. None reaches the output;
// whatever processes it would pay for every one.
TEST(Subnormals, NoneInTheOutputOfAnEchoTail) {
    for (const int32_t wet : {840, 720, 360}) {  // -12, -24, -60 dB
        SCOPED_TRACE(wet);
        std::vector<Block> blocks = blocksOf({256}, 1800);  // 10.4 s
        blocks[0].controls = {{"WetLevel", wet}, {"LengthUnit", 1}, {"L:DelayLength", 100}, {"R:DelayLength", 130}};
        Stereo in{std::vector<float>(totalFrames(blocks)), std::vector<float>(totalFrames(blocks))};
        in.left[6000] = in.right[6000] = 0.0631f;  // -24 dB
        Lv2Run plugin("urn:pelmot:tarvel");
        const Stereo out = plugin.session(blocks, in);
        EXPECT_EQ(subnormals(out), 0u);
        EXPECT_EQ(firstDifference(out, standInSession("pelmot Tarvel", blocks, in)), "");
        if (wet == 720) {
            EXPECT_GT(subnormals(standInSession("pelmot Tarvel", blocks, in, false, false)), 1000u)
                << "scaled as it comes, the tail holds subnormal samples";
        }
    }
}

// Subnormal input (a reverb's tail upstream) reaches the machines as 0: silence, as far as they
// are concerned, and no slow arithmetic on the way in. Passed by, it becomes 0 as well.
TEST(Subnormals, InTheInputAreZeros) {
    for (const char* pluginUri : {"urn:pelmot:tarvel", "urn:pelmot:brumex"}) {
        SCOPED_TRACE(pluginUri);
        std::vector<Block> blocks = blocksOf({128}, 300);
        blocks[150].controls = {{"Enabled", 0}};
        const size_t frames = totalFrames(blocks);
        Stereo tiny = signal(frames, {{0, 2000}}, 0.5f, 3);
        Stereo zero = tiny;
        std::mt19937 random(5);
        std::uniform_real_distribution<float> below(-FLT_MIN, FLT_MIN);
        for (size_t i = 2000; i < frames; ++i) {
            tiny.left[i] = below(random);
            tiny.right[i] = below(random);
            zero.left[i] = std::copysign(0.0f, tiny.left[i]);
            zero.right[i] = std::copysign(0.0f, tiny.right[i]);
        }
        Lv2Run a(pluginUri), b(pluginUri);
        const Stereo out = a.session(blocks, tiny);
        EXPECT_EQ(firstDifference(out, b.session(blocks, zero)), "");
        EXPECT_EQ(subnormals(out), 0u);
    }
}

// ----- presets --------------------------------------------------------------------------------

struct Emitted {
    LV2_URID floatType;
    std::map<std::string, float> values;
};

// Hosts take preset values as floats.
void collectPortValue(const char* symbol, void* data, const void* value, uint32_t size, uint32_t type) {
    Emitted& emitted = *static_cast<Emitted*>(data);
    if (size == sizeof(float) && type == emitted.floatType) std::memcpy(&emitted.values[symbol], value, sizeof(float));
}

TEST(Presets, LoadThroughLilvAndSetWhatTheTableSays) {
    for (const char* pluginUri : {"urn:pelmot:tarvel", "urn:pelmot:brumex"}) {
        SCOPED_TRACE(pluginUri);
        Lv2Run plugin(pluginUri);
        Node presetClass = uri(LV2_PRESETS__Preset);
        Node label = uri("http://www.w3.org/2000/01/rdf-schema#label");
        LilvNodes* related = lilv_plugin_get_related(plugin.plugin(), presetClass.node);
        std::map<std::string, const LilvNode*> byLabel;
        LILV_FOREACH(nodes, it, related) {
            const LilvNode* preset = lilv_nodes_get(related, it);
            lilv_world_load_resource(world(), preset);
            LilvNode* name = lilv_world_get(world(), preset, label.node, nullptr);
            ASSERT_NE(name, nullptr);
            byLabel[lilv_node_as_string(name)] = preset;
            lilv_node_free(name);
        }
        Node name(lilv_plugin_get_name(plugin.plugin()));
        const std::string fullName = lilv_node_as_string(name.node);
        std::set<std::string> expectedNames;
        for (const Preset& p : presets())
            if (fullName == p.machine) expectedNames.insert(p.name);
        std::set<std::string> names;
        for (const auto& [n, node] : byLabel) names.insert(n);
        EXPECT_EQ(names, expectedNames);
        EXPECT_GE(names.size(), 2u);

        for (const Preset& p : presets()) {
            if (fullName != p.machine || !byLabel.count(p.name)) continue;
            SCOPED_TRACE(p.name);
            LilvState* state = lilv_state_new_from_world(world(), plugin.map().map(), byLabel[p.name]);
            ASSERT_NE(state, nullptr);
            Emitted emitted{plugin.map().id(LV2_ATOM__Float), {}};
            lilv_state_emit_port_values(state, collectPortValue, &emitted);
            lilv_state_free(state);
            EXPECT_EQ(emitted.values.size(), p.values.size() + (p.ticksPerBeat > 0 ? 1 : 0));
            std::vector<Block> blocks = blocksOf({500}, 60);
            std::vector<Block> atRaw = blocks;
            // A session at another ticks per beat: a preset in ticks brings its own.
            plugin.setControl("TicksPerBeat", 7);
            atRaw[0].controls["TicksPerBeat"] = 7;
            if (p.ticksPerBeat > 0) {
                ASSERT_EQ(emitted.values.count("ticks_per_beat"), 1u);
                EXPECT_EQ(emitted.values["ticks_per_beat"], static_cast<float>(p.ticksPerBeat));
                plugin.setControl("TicksPerBeat", emitted.values["ticks_per_beat"]);
                atRaw[0].controls["TicksPerBeat"] = p.ticksPerBeat;
            }
            for (const PresetValue& v : p.values) {
                const std::string symbol = lv2::portSymbol(v.parameter);
                ASSERT_EQ(emitted.values.count(symbol), 1u) << symbol;
                EXPECT_EQ(emitted.values[symbol], static_cast<float>(lv2::controlValue(scaleOf(v.parameter), v.value)))
                    << v.parameter;
                plugin.setControl(v.parameter, emitted.values[symbol]);
                atRaw[0].controls[v.parameter] = v.value;
            }
            // Set as a host restores it, the preset plays as its raw values do on the stand-in.
            const Stereo in = signal(totalFrames(blocks), {{0, 12000}}, 0.4f, 2);
            plugin.reactivate();
            EXPECT_EQ(firstDifference(plugin.session(blocks, in), standInSession(p.machine, atRaw, in)), "");
        }
        lilv_nodes_free(related);
    }
}

// A preset whose lengths are in ticks (LengthUnit 0 or 3) sounds as it was set only at the ticks
// per beat it was set at, so it carries them; one in milliseconds or samples has no use for them.
TEST(Presets, InTicksCarryTheirTicksPerBeat) {
    size_t inTicks = 0;
    for (const Preset& p : presets()) {
        SCOPED_TRACE(p.name);
        std::optional<int32_t> unit;
        for (const PresetValue& v : p.values)
            if (std::string(v.parameter) == "LengthUnit") unit = v.value;
        if (unit && (*unit == 0 || *unit == 3)) {
            ++inTicks;
            EXPECT_GE(p.ticksPerBeat, lv2::kMinTicksPerBeat);
            EXPECT_LE(p.ticksPerBeat, lv2::kMaxTicksPerBeat);
        } else {
            EXPECT_EQ(p.ticksPerBeat, 0);
        }
    }
    EXPECT_GE(inTicks, 2u);
}

// The built-in demo (pelmot-render --demo) at LV2's full scale, then `tail` frames of silence.
Stereo demo(size_t tail) {
    render::DemoSource source;
    std::vector<float> stereo(2 * static_cast<size_t>(source.frames()));
    source.read(stereo.data(), source.frames());
    Stereo s;
    for (size_t i = 0; i < stereo.size(); i += 2) {
        s.left.push_back(stereo[i] / kSixteenBit);
        s.right.push_back(stereo[i + 1] / kSixteenBit);
    }
    s.left.resize(s.left.size() + tail, 0.0f);
    s.right.resize(s.right.size() + tail, 0.0f);
    return s;
}

// A preset as a host loads it, with the raw values in `over` on top.
Stereo playPreset(const Preset& p, const Stereo& in, const std::map<std::string, int32_t>& over = {}) {
    const bool delay = std::string(p.machine) == "pelmot Tarvel";
    Lv2Run plugin(delay ? "urn:pelmot:tarvel" : "urn:pelmot:brumex");
    for (const PresetValue& v : p.values) plugin.set(v.parameter, v.value);
    if (p.ticksPerBeat > 0) plugin.setControl("TicksPerBeat", static_cast<float>(p.ticksPerBeat));
    for (const auto& [name, value] : over) plugin.set(name, value);
    return plugin.session(blocksOf({256}, (in.size() + 255) / 256), in);
}

float peakOf(const std::vector<float>& samples, size_t from, size_t to) {
    float peak = 0.0f;
    for (size_t i = from; i < to && i < samples.size(); ++i) peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

double decibels(double ratio) { return 20.0 * std::log10(ratio); }

// The presets voiced on real material, the demo's plucked notes: a delay preset's first repeat of
// the first note (heard alone, the dry signal at its lowest) peaks within 12 dB of the note's own
// attack, and a drive preset keeps the demo's loudness (RMS) within 6 dB.
TEST(Presets, SoundAsVoicedOnTheDemo) {
    const Stereo in = demo(2 * 44100);
    const size_t demoFrames = in.size() - 2 * 44100;
    const size_t attack = 882;  // 20 ms
    for (const Preset& p : presets()) {
        SCOPED_TRACE(p.name);
        if (std::string(p.machine) == "pelmot Tarvel") {
            std::map<std::string, int32_t> v;
            for (const PresetValue& value : p.values) v[value.parameter] = value.value;
            const int32_t tick = samplesPerTick(kRate, 125, p.ticksPerBeat > 0 ? p.ticksPerBeat : 4);
            const auto samplesOf = [&](int32_t length) -> size_t {
                switch (v.at("LengthUnit")) {
                    case 0:
                        return static_cast<size_t>(length) * static_cast<size_t>(tick);
                    case 1:
                        return static_cast<size_t>(length) * 441 / 10;
                    case 2:
                        return static_cast<size_t>(length);
                    default:
                        return static_cast<size_t>(length) * static_cast<size_t>(tick) / 256;
                }
            };
            const Stereo wet = playPreset(p, in, {{"DryLevel", 0}});
            const size_t left = samplesOf(v.at("L:DelayLength")), right = samplesOf(v.at("R:DelayLength"));
            ASSERT_LT(std::max(left, right) + attack, static_cast<size_t>(0.375 * kRate) * 4) << "before other notes";
            const double l = decibels(peakOf(wet.left, left, left + attack) / peakOf(in.left, 0, attack));
            const double r = decibels(peakOf(wet.right, right, right + attack) / peakOf(in.right, 0, attack));
            EXPECT_LE(std::fabs(l), 12.0) << "left";
            EXPECT_LE(std::fabs(r), 12.0) << "right";
        } else {
            const Stereo out = playPreset(p, in);
            double inSum = 0, outSum = 0;
            for (size_t i = 0; i < demoFrames; ++i) {
                inSum += in.left[i] * in.left[i] + in.right[i] * in.right[i];
                outSum += out.left[i] * out.left[i] + out.right[i] * out.right[i];
            }
            const double change = decibels(std::sqrt(outSum / inSum));
            EXPECT_LE(std::fabs(change), 6.0);
        }
    }
}

// ----- lv2apply -------------------------------------------------------------------------------

void writeWav(const std::string& path, const Stereo& s) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(kRate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> interleaved;
    for (size_t i = 0; i < s.size(); ++i) interleaved.insert(interleaved.end(), {s.left[i], s.right[i]});
    EXPECT_EQ(sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(s.size())),
              static_cast<sf_count_t>(s.size()));
    sf_close(file);
}

Stereo readWav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr || info.channels != 2) return {};
    std::vector<float> interleaved(static_cast<size_t>(info.frames) * 2);
    sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    Stereo s;
    for (size_t i = 0; i < interleaved.size(); i += 2) {
        s.left.push_back(interleaved[i]);
        s.right.push_back(interleaved[i + 1]);
    }
    return s;
}

// The first frame at or after `from` whose magnitude exceeds `level`, and the peak near it.
std::pair<size_t, float> nextPeak(const std::vector<float>& samples, size_t from, float level) {
    for (size_t i = from; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) <= level) continue;
        float peak = 0;
        for (size_t j = i; j < i + 16 && j < samples.size(); ++j) peak = std::max(peak, std::fabs(samples[j]));
        return {i, peak};
    }
    return {samples.size(), 0.0f};
}

TEST(Lv2apply, FindsTheDelaysEchoesInAWavFile) {
    const std::string folder = ::testing::TempDir();
    const std::string input = folder + "/pelmot-lv2-impulse.wav", output = folder + "/pelmot-lv2-echoes.wav";
    const size_t frames = 60000, impulse = 6000;  // after the first tick, once the tail is known
    Stereo in{std::vector<float>(frames, 0.0f), std::vector<float>(frames, 0.0f)};
    in.left[impulse] = 0.5f;
    in.right[impulse] = 0.25f;
    writeWav(input, in);

    const std::string command = std::string(PELMOT_LV2APPLY_ENV) + " '" PELMOT_LV2APPLY "' -i '" + input + "' -o '" +
                                output + "' -c l_delay_length 2 urn:pelmot:tarvel";
    ASSERT_TRUE(kLv2PathSet);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const Stereo out = readWav(output);
    ASSERT_EQ(out.size(), frames);

    struct Channel {
        const std::vector<float>& samples;
        float level;
        size_t delay;  // samples: L:DelayLength 2 ticks, R:DelayLength 4 ticks (its default)
    };
    for (const Channel& c : {Channel{out.left, 0.5f, 2 * kTickAt125}, Channel{out.right, 0.25f, 4 * kTickAt125}}) {
        EXPECT_EQ(c.samples[impulse], c.level) << "the dry signal passes at 0 dB";
        const auto first = nextPeak(c.samples, impulse + 1, 0.02f * c.level);
        const auto second = nextPeak(c.samples, first.first + 100, 0.02f * c.level);
        EXPECT_EQ(first.first, impulse + c.delay);
        EXPECT_EQ(second.first, impulse + 2 * c.delay + 1);
        EXPECT_NEAR(second.second / first.second, 0.5f, 0.02f) << "feedback 96 is 50%";
    }

    // lv2apply is a host like any other: the host stand-in gives the same output to the bit.
    std::vector<Block> oneBlock = {{static_cast<uint32_t>(frames), {{"L:DelayLength", 2}}, {}}};
    EXPECT_EQ(firstDifference(out, standInSession("pelmot Tarvel", oneBlock, in, true)), "");
}

}  // namespace
}  // namespace pelmot
