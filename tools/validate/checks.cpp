#include "checks.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "frame/parameter_block.h"
#include "host/allocation_counter.h"
#include "host/elf_exports.h"
#include "host/machine.h"

namespace pelmot::validate {
namespace {

const size_t kMaxRecordText = 1024;  // longer, or unterminated, is no name a host could show
const size_t kMaxValueText = 255;    // a value text longer than this fits no host's display
const int32_t kMaxCount = 1024;      // parameter or attribute counts beyond this are garbage
const int kHeaderWords = 9;

// splitmix64: small, and the same sequence on every platform, unlike the standard distributions.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in lo..hi, both included.
    int64_t range(int64_t lo, int64_t hi) {
        return lo + static_cast<int64_t>(next() % static_cast<uint64_t>(hi - lo + 1));
    }
    int32_t range32(int64_t lo, int64_t hi) { return static_cast<int32_t>(range(lo, hi)); }
    bool chance(int in) { return next() % static_cast<uint64_t>(in) == 0; }  // 1 in `in`
    float sample(float magnitude) {
        return static_cast<float>((static_cast<double>(next() >> 11) / 9007199254740992.0 * 2.0 - 1.0) * magnitude);
    }

private:
    uint64_t state_;
};

// Whether `text` is a zero-terminated text of at most `limit` characters.
bool isText(const char* text, size_t limit) { return text != nullptr && strnlen(text, limit + 1) <= limit; }

std::string quoted(const char* text) {
    return isText(text, kMaxRecordText) ? "\"" + std::string(text) + "\"" : "(no text)";
}

std::vector<std::string> commandsOf(const char* list) {
    std::vector<std::string> commands;
    if (!isText(list, kMaxRecordText) || *list == '\0') return commands;
    std::string rest(list);
    size_t start = 0;
    for (size_t end; (end = rest.find('\n', start)) != std::string::npos; start = end + 1)
        commands.push_back(rest.substr(start, end - start));
    commands.push_back(rest.substr(start));
    return commands;
}

std::string join(const std::vector<std::string>& parts, const char* separator = ", ") {
    std::string result;
    for (const std::string& part : parts) result += (result.empty() ? "" : separator) + part;
    return result;
}

std::string counted(int count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Everything of the description a host reads, as one text, so that two readings compare.
std::string snapshot(const MachineInfo& info) {
    std::ostringstream out;
    out << info.machineType << ' ' << info.version << ' ' << info.flags << ' ' << info.reserved1 << ' '
        << info.reserved2 << ' ' << info.parameterCount << ' ' << info.reserved3 << ' '
        << static_cast<const void*>(info.parameters) << ' ' << info.attributeCount << ' '
        << static_cast<const void*>(info.attributes) << ' ' << quoted(info.fullName) << ' ' << quoted(info.shortName)
        << ' ' << quoted(info.author) << ' ' << quoted(info.commands) << ' ' << info.reservedPointer << '\n';
    for (int i = 0; info.parameters != nullptr && i < std::min(info.parameterCount, kMaxCount); ++i) {
        const ParameterInfo* p = info.parameters[i];
        out << static_cast<const void*>(p);
        if (p != nullptr)
            out << ' ' << p->valueType << ' ' << quoted(p->name) << ' ' << quoted(p->description) << ' ' << p->minValue
                << ' ' << p->maxValue << ' ' << p->noValue << ' ' << p->flags << ' ' << p->defaultValue;
        out << '\n';
    }
    for (int i = 0; info.attributes != nullptr && i < std::min(info.attributeCount, kMaxCount); ++i) {
        const AttributeInfo* a = info.attributes[i];
        out << static_cast<const void*>(a);
        if (a != nullptr)
            out << ' ' << quoted(a->name) << ' ' << a->minValue << ' ' << a->maxValue << ' ' << a->defaultValue;
        out << '\n';
    }
    return out.str();
}

// Every way in which the records differ from the format, in words.
std::vector<std::string> recordProblems(const MachineInfo& info) {
    std::vector<std::string> problems;
    auto text = [&](const char* value, const std::string& what) {
        if (value == nullptr)
            problems.push_back(what + " is null");
        else if (!isText(value, kMaxRecordText))
            problems.push_back(what + " is not terminated within " + std::to_string(kMaxRecordText) + " characters");
    };
    text(info.fullName, "fullName");
    text(info.shortName, "shortName");
    text(info.author, "author");
    text(info.commands, "the command list");
    if (isText(info.commands, kMaxRecordText)) {
        const std::string list = info.commands;
        if (list.find('\r') != std::string::npos) problems.push_back("the command list holds a carriage return");
        if (!list.empty() && list.back() == '\n') problems.push_back("the command list ends in a line feed");
        for (const std::string& command : commandsOf(info.commands))
            if (command.empty()) {
                problems.push_back("the command list holds an empty command");
                break;
            }
    }

    if (info.parameterCount < 0 || info.parameterCount > kMaxCount) {
        problems.push_back("parameterCount " + std::to_string(info.parameterCount) + " is outside 0.." +
                           std::to_string(kMaxCount));
    } else if (info.parameterCount > 0 && info.parameters == nullptr) {
        problems.push_back("parameters is null with parameterCount " + std::to_string(info.parameterCount));
    } else {
        for (int i = 0; i < info.parameterCount; ++i) {
            const ParameterInfo* p = info.parameters[i];
            std::string what = "parameter " + std::to_string(i);
            if (p == nullptr) {
                problems.push_back(what + " is null");
                continue;
            }
            text(p->name, what + " name");
            text(p->description, what + " description");
            if (isText(p->name, kMaxRecordText)) what += " (" + std::string(p->name) + ")";
            int32_t sentinel = 0;
            if (p->valueType == kValueTypeByte)
                sentinel = kNoValueByte;
            else if (p->valueType == kValueTypeWord)
                sentinel = kNoValueWord;
            else
                problems.push_back(what + " has the unknown value type " + std::to_string(p->valueType));
            if (sentinel != 0 && p->noValue != sentinel)
                problems.push_back(what + ": noValue " + std::to_string(p->noValue) + " is not the sentinel " +
                                   std::to_string(sentinel) + " of its value type");
            if (p->minValue < 0)
                problems.push_back(what + ": minValue " + std::to_string(p->minValue) +
                                   " is negative, but values are unsigned");
            if (p->minValue > p->defaultValue)
                problems.push_back(what + ": defaultValue " + std::to_string(p->defaultValue) + " is below minValue " +
                                   std::to_string(p->minValue));
            if (p->defaultValue > p->maxValue)
                problems.push_back(what + ": defaultValue " + std::to_string(p->defaultValue) + " is above maxValue " +
                                   std::to_string(p->maxValue));
            if (p->maxValue >= p->noValue)
                problems.push_back(what + ": maxValue " + std::to_string(p->maxValue) + " is not below noValue " +
                                   std::to_string(p->noValue));
        }
    }

    if (info.attributeCount < 0 || info.attributeCount > kMaxCount) {
        problems.push_back("attributeCount " + std::to_string(info.attributeCount) + " is outside 0.." +
                           std::to_string(kMaxCount));
    } else if (info.attributeCount == 0 && info.attributes != nullptr) {
        problems.push_back("attributes is not null with attributeCount 0");
    } else if (info.attributeCount > 0 && info.attributes == nullptr) {
        problems.push_back("attributes is null with attributeCount " + std::to_string(info.attributeCount));
    } else {
        for (int i = 0; i < info.attributeCount; ++i) {
            const AttributeInfo* a = info.attributes[i];
            std::string what = "attribute " + std::to_string(i);
            if (a == nullptr) {
                problems.push_back(what + " is null");
                continue;
            }
            text(a->name, what + " name");
            if (isText(a->name, kMaxRecordText)) what += " (" + std::string(a->name) + ")";
            if (a->minValue > a->defaultValue || a->defaultValue > a->maxValue)
                problems.push_back(what + ": defaultValue " + std::to_string(a->defaultValue) + " is outside " +
                                   std::to_string(a->minValue) + ".." + std::to_string(a->maxValue));
        }
    }
    return problems;
}

void checkExports(const ExportList& exports, std::vector<Result>& results) {
    if (!exports.ok) {
        results.push_back({Status::Fail, "exports",
                           exports.regularFile ? "cannot read the dynamic symbol table: " + exports.error : exports.error});
        return;
    }
    const std::set<std::string> wanted = {"CreateMachine", "GetInfo"};
    std::vector<std::string> missing, extra;
    for (const std::string& name : wanted)
        if (std::find(exports.names.begin(), exports.names.end(), name) == exports.names.end()) missing.push_back(name);
    for (const std::string& name : exports.names)
        if (wanted.count(name) == 0) extra.push_back(name);
    if (missing.empty() && extra.empty()) {
        results.push_back({Status::Pass, "exports", "exactly GetInfo and CreateMachine"});
        return;
    }
    std::string detail;
    if (!missing.empty()) detail = "does not export " + join(missing);
    if (!extra.empty())
        detail +=
            std::string(detail.empty() ? "" : "; ") + "exports " + join(extra) + " besides GetInfo and CreateMachine";
    results.push_back({Status::Fail, "exports", detail});
}

void checkDescription(Reporter& r, const std::string& path) {
    r.step("loading the library");
    auto library = Library::open(path);
    const GetInfoFunction getInfo = library->getInfo();
    r.step("GetInfo");
    const MachineInfo* first = getInfo();
    const std::vector<std::string> problems = recordProblems(*first);
    if (problems.empty()) {
        const std::vector<std::string> commands = commandsOf(first->commands);
        r.pass("records", counted(first->parameterCount, "parameter") + ", " +
                              counted(first->attributeCount, "attribute") + ", " +
                              counted(static_cast<int>(commands.size()), "command") +
                              (commands.empty() ? "" : " (" + join(commands) + ")") + ", all well formed");
    } else {
        r.fail("records", join(problems, "; "));
        return;  // the rest would read through the faulty records
    }

    // The same address and the same contents before, while and after machines live.
    const std::string before = snapshot(*first);
    std::vector<std::string> changes;
    auto compare = [&](const char* when) {
        r.step("GetInfo %s", when);
        const MachineInfo* now = getInfo();
        if (now != first)
            changes.push_back(std::string("another address ") + when);
        else if (snapshot(*now) != before)
            changes.push_back(std::string("changed contents ") + when);
    };
    compare("on a second call");
    {
        std::vector<std::unique_ptr<Machine>> machines;
        for (int i = 0; i < 3; ++i) {
            r.step("CreateMachine and Init, machine %d", i);
            machines.push_back(std::make_unique<Machine>(library));
            compare("with machines alive");
        }
        for (auto& m : machines) {
            r.step("Tick and Work");
            m->tick();
            std::vector<float> frames(512, 1000.0f);
            for (int32_t mode = 0; mode < 4; ++mode) m->work(frames.data(), 256, mode);
            for (int p = 0; p < m->parameterCount(); ++p) m->formatValue(p, m->parameter(p).defaultValue);
        }
        compare("after machines worked");
    }
    compare("after all machines were deleted");
    if (changes.empty())
        r.pass("getinfo-stable", "same address and contents across calls and machine lifetimes");
    else
        r.fail("getinfo-stable", "GetInfo returned " + join(changes, "; "));
}

// HostError for a value type of no known width, as the host stand-in refuses such a machine.
size_t blockSizeOf(const MachineInfo& info) {
    for (int i = 0; i < info.parameterCount; ++i) valueWidth(*info.parameters[i]);
    return parameterValueOffset(info.parameters, info.parameterCount);
}

bool overlaps(const void* a, size_t aSize, const void* b, size_t bSize) {
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return aSize > 0 && bSize > 0 && x < y + bSize && y < x + aSize;
}

void checkHeader(Reporter& r, Library& library) {
    const MachineInfo& info = library.info();
    const size_t globalSize = blockSizeOf(info);
    const size_t attributeSize = static_cast<size_t>(info.attributeCount) * sizeof(int32_t);
    std::vector<std::string> problems;
    // Several objects: allocations come filled with garbage, and a later one may reuse the
    // memory of an earlier one, so a word the constructor forgets does not read as null by luck.
    for (int round = 0; round < 3 && problems.empty(); ++round) {
        r.step("CreateMachine, object %d", round);
        MachineInterface* object = library.createMachine()();
        if (object == nullptr) {
            problems.push_back("CreateMachine returned null");
            break;
        }
        void* const* word = reinterpret_cast<void* const*>(object);
        auto expect = [&](int index, bool wantSet, const char* what) {
            if ((word[index] != nullptr) != wantSet)
                problems.push_back("word " + std::to_string(index) + " (" + what + ") is " +
                                   (wantSet ? "null" : "not null"));
        };
        expect(0, true, "operation table");
        if (info.parameterCount > 0) expect(1, true, "globalValues");
        expect(2, false, "reserved");
        expect(3, info.attributeCount > 0, "attributeValues");
        expect(4, false, "hostTiming");
        expect(5, false, "hostCallbacks");
        expect(6, false, "workHelper");
        expect(7, true, "extension table");
        expect(8, false, "extension's workHelper");
        if (overlaps(word, kHeaderWords * sizeof(void*), word[1], globalSize))
            problems.push_back("globalValues lies inside the header");
        if (overlaps(word, kHeaderWords * sizeof(void*), word[3], attributeSize))
            problems.push_back("attributeValues lies inside the header");
        if (overlaps(word[1], globalSize, word[3], attributeSize))
            problems.push_back("globalValues and attributeValues overlap");
        r.step("deleting object %d, never initialised", round);
        delete object;
    }
    if (problems.empty())
        r.pass("header", "table pointers and value blocks set, words 2, 4, 5, 6 and 8 null after CreateMachine");
    else
        r.fail("header", join(problems, "; "));
}

void checkInit(Reporter& r, const std::shared_ptr<Library>& library) {
    std::vector<std::string> problems;
    for (HostValue argument : {HostValue{0}, HostValue{42}, HostValue{-1}}) {
        CallLog log;
        r.step("Init(%" PRIdPTR ")", argument);
        Machine m(library, Timing{}, Machine::Start::Attached, &log);
        m.init(argument);
        void* const* word = reinterpret_cast<void* const*>(m.object());
        const HostValue object = reinterpret_cast<HostValue>(m.object());
        const HostValue extension = reinterpret_cast<HostValue>(&word[7]);
        Helper* helper = m.callbacks().lastHelper();
        const std::string when = "Init(" + std::to_string(argument) + "): ";
        const std::vector<std::string> names = log.names();
        const std::vector<std::string> handshake = {"AcquireHelper", "RegisterExtension", "Helper.Init"};
        if (names.size() < 3 || !std::equal(handshake.begin(), handshake.end(), names.begin())) {
            problems.push_back(when + "the host saw " + join(names) +
                               " instead of AcquireHelper, RegisterExtension, Helper.Init");
            continue;
        }
        if (log.calls[0].args != std::vector<HostValue>{-1, -1})
            problems.push_back(when + "AcquireHelper was not given -1, -1");
        const std::vector<HostValue>& registered = log.calls[1].args;  // extension, back pointer, its helper
        if (registered[0] != extension) problems.push_back(when + "RegisterExtension was not given header word 7");
        if (registered[1] != object)
            problems.push_back(when +
                               "the helper's back pointer was not the machine when the extension was registered");
        if (registered[2] != reinterpret_cast<HostValue>(helper))
            problems.push_back(when + "the extension did not hold the helper when it was registered");
        if (log.calls[2].args != std::vector<HostValue>{argument})
            problems.push_back(when + "the helper's Init did not receive Init's argument unchanged");
        for (size_t i = 3; i < names.size(); ++i)
            if (names[i].rfind("Helper.", 0) != 0 || names[i] == "Helper.Deleted") {
                problems.push_back(when + "after the helper's Init the machine called " + names[i]);
                break;
            }
        if (word[6] != helper || word[8] != helper)
            problems.push_back(when + "words 6 and 8 do not both hold the helper");
        if (helper != nullptr && helper->machine != m.object())
            problems.push_back(when + "the helper's back pointer is not the machine");
        if (m.callbacks().unexpectedCalls() != 0)
            problems.push_back(when + "the machine called a host position it may not use");
        r.step("deleting the machine after Init(%" PRIdPTR ")", argument);
    }
    if (problems.empty())
        r.pass("init",
               "AcquireHelper(-1, -1), back pointer and extension set, RegisterExtension(word 7), helper Init with the "
               "argument unchanged");
    else
        r.fail("init", join(problems, "; "));
}

void checkDelete(Reporter& r, const std::shared_ptr<Library>& library) {
    std::vector<std::string> problems;
    {
        CallLog log;
        r.step("deleting a machine that never received Init");
        auto m = std::make_unique<Machine>(library, Timing{}, Machine::Start::Attached, &log);
        m.reset();
        if (!log.calls.empty()) problems.push_back("without Init the deletion called " + join(log.names()));
    }
    {
        CallLog log;
        r.step("Init");
        auto m = std::make_unique<Machine>(library, Timing{}, Machine::Start::Attached, &log);
        m->init();
        r.step("Tick and Work before deletion");
        m->tick();
        std::vector<float> frames(64, 0.0f);
        m->work(frames.data(), 32, kModeInput | kModeOutput);
        log.calls.clear();
        r.step("deleting an initialised machine");
        m.reset();
        const std::vector<std::string> names = log.names();
        const long deleted = std::count(names.begin(), names.end(), "Helper.Deleted");
        if (deleted != 1)
            problems.push_back("the WorkHelper was deleted " + std::to_string(deleted) + " times, not once");
        else if (names != std::vector<std::string>{"Helper.Deleted"})
            problems.push_back("the deletion called " + join(names));
    }
    if (problems.empty())
        r.pass("delete", "without Init nothing called; after Init the WorkHelper deleted once and nothing else");
    else
        r.fail("delete", join(problems, "; "));
}

// Distinct in-range values per machine, so that a write through one block shows in no other.
uint32_t patternValue(const ParameterInfo& p, int machine, int parameter) {
    const int64_t span = static_cast<int64_t>(p.maxValue) - p.minValue + 1;
    return static_cast<uint32_t>(p.minValue + (machine * 7 + parameter * 3 + 1) % span);
}

int32_t patternValue(const AttributeInfo& a, int machine) {
    const int64_t span = static_cast<int64_t>(a.maxValue) - a.minValue + 1;
    return static_cast<int32_t>(a.minValue + machine % span);
}

void checkManyMachines(Reporter& r, const std::shared_ptr<Library>& library) {
    const int kMachines = 8;
    std::vector<std::unique_ptr<Machine>> machines;
    for (int i = 0; i < kMachines; ++i) {
        r.step("creating machine %d of %d alive at once", i, kMachines);
        machines.push_back(std::make_unique<Machine>(library));
    }
    std::vector<std::string> problems;
    for (int i = 0; i < kMachines; ++i) {
        for (int j = 0; j < i; ++j) {
            const Machine& a = *machines[i];
            const Machine& b = *machines[j];
            const size_t attributes = static_cast<size_t>(a.attributeCount()) * sizeof(int32_t);
            if (overlaps(a.object()->globalValues, a.globalValuesSize(), b.object()->globalValues,
                         b.globalValuesSize()) ||
                overlaps(a.object()->attributeValues, attributes, b.object()->attributeValues, attributes))
                problems.push_back("machines " + std::to_string(j) + " and " + std::to_string(i) +
                                   " share value blocks");
        }
    }
    for (int i = 0; i < kMachines; ++i) {
        for (int p = 0; p < machines[i]->parameterCount(); ++p)
            machines[i]->writeParameterRaw(p, patternValue(machines[i]->parameter(p), i, p));
        for (int a = 0; a < machines[i]->attributeCount(); ++a)
            machines[i]->object()->attributeValues[a] = patternValue(machines[i]->attribute(a), i);
    }
    for (int i = 0; i < kMachines && problems.empty(); ++i) {
        for (int p = 0; p < machines[i]->parameterCount(); ++p)
            if (machines[i]->readParameterRaw(p) != patternValue(machines[i]->parameter(p), i, p))
                problems.push_back("a value written into another machine's block changed machine " + std::to_string(i) +
                                   "'s");
        for (int a = 0; a < machines[i]->attributeCount(); ++a)
            if (machines[i]->object()->attributeValues[a] != patternValue(machines[i]->attribute(a), i))
                problems.push_back("an attribute written into another machine's block changed machine " +
                                   std::to_string(i) + "'s");
    }
    std::vector<float> frames(1024);
    for (int i = 0; i < kMachines; ++i) {
        r.step("Tick and Work on machine %d of %d", i, kMachines);
        machines[i]->object()->Tick();
        machines[i]->applyAttributes();
        std::fill(frames.begin(), frames.end(), 100.0f * static_cast<float>(i));
        machines[i]->work(frames.data(), 512, kModeInput | kModeOutput);
    }
    // Out of creation order, as a host deletes machines whenever the user removes them.
    for (int i : {3, 0, 7, 1, 5, 2, 6, 4}) {
        r.step("deleting machine %d of %d", i, kMachines);
        machines[i].reset();
    }
    if (problems.empty())
        r.pass("many-machines", std::to_string(kMachines) + " machines alive at once, each with its own value blocks");
    else
        r.fail("many-machines", join(problems, "; "));
}

// The randomized session: machines ticked and worked as a host would, at every sample rate.
class Session {
public:
    Session(Reporter& reporter, std::shared_ptr<Library> library, const Options& options)
        : r_(reporter),
          library_(std::move(library)),
          options_(options),
          info_(library_->info()),
          commands_(commandsOf(info_.commands)) {}

    void run();

private:
    struct Runner {
        std::unique_ptr<Machine> machine;
        Random random;
        uint64_t digest = 1469598103934665603ull;  // FNV-1a over answers and output bits
    };

    void tick(Runner& runner, int index, int tickNumber);
    void block(Runner& runner, int index, int tickNumber, int32_t count);
    void formatValue(Machine& m, int32_t parameter, int32_t value);
    void sweepValueTexts(Machine& m);
    int32_t commandIndex(Random& random);
    void measureIdle();
    void report();
    static int32_t tickLength(int32_t rate, Random& random);

    Reporter& r_;
    std::shared_ptr<Library> library_;
    Options options_;
    const MachineInfo& info_;
    std::vector<std::string> commands_;
    int32_t rate_ = 0;

    long blocks_ = 0, frames_ = 0, nonFinite_ = 0, allocatingCalls_ = 0, allocations_ = 0;
    double workSeconds_ = 0;
    std::string firstNonFinite_, firstAllocation_, twinMismatch_, badText_;
    long textCalls_ = 0, texts_ = 0, commandCalls_ = 0, unexpected_ = 0;
    size_t longestText_ = 0;
    std::set<int32_t> rates_;
    double idleNanoseconds_ = 0;
};

int32_t Session::tickLength(int32_t rate, Random& random) {
    return std::max<int32_t>(
        1, samplesPerTick(rate, static_cast<double>(random.range(60, 240)), static_cast<double>(random.range(4, 8))));
}

int32_t Session::commandIndex(Random& random) {
    const int32_t count = static_cast<int32_t>(commands_.size());
    if (count > 0 && !random.chance(3)) return random.range32(0, count - 1);
    const int32_t outside[] = {-1, count, count + 1, INT32_MIN, INT32_MAX};
    return outside[random.range(0, 4)];
}

void Session::formatValue(Machine& m, int32_t parameter, int32_t value) {
    r_.step("rate %d Hz: FormatValue(%d, %d)", rate_, parameter, value);
    const char* text = m.formatValue(parameter, value);
    ++textCalls_;
    if (text == nullptr) return;
    ++texts_;
    const size_t length = strnlen(text, kMaxValueText + 1);
    if (length > kMaxValueText && badText_.empty())
        badText_ = "FormatValue(" + std::to_string(parameter) + ", " + std::to_string(value) +
                   ") returned a text not terminated within " + std::to_string(kMaxValueText) + " characters";
    longestText_ = std::max(longestText_, length);
}

// Every parameter, and indexes beside them, with values at and beyond the edges of each range.
void Session::sweepValueTexts(Machine& m) {
    const int32_t count = info_.parameterCount;
    std::vector<int32_t> indexes = {INT32_MIN, -2, -1, count, count + 1, INT32_MAX};
    for (int32_t p = 0; p < count; ++p) indexes.push_back(p);
    Random random(options_.seed ^ 0x7E57);
    for (int32_t p : indexes) {
        std::vector<int32_t> values = {0, 1, -1, INT32_MIN, INT32_MAX, random.range32(INT32_MIN, INT32_MAX)};
        if (p >= 0 && p < count) {
            const ParameterInfo& d = m.parameter(p);
            const int32_t edges[] = {d.minValue,
                                     d.maxValue,
                                     d.defaultValue,
                                     d.noValue,
                                     d.minValue - 1,
                                     d.maxValue + 1,
                                     random.range32(d.minValue, d.maxValue)};
            values.insert(values.end(), std::begin(edges), std::end(edges));
            for (int64_t v = d.minValue; v <= d.maxValue; v += std::max<int64_t>(1, (d.maxValue - d.minValue) / 64))
                values.push_back(static_cast<int32_t>(v));
        }
        for (int32_t v : values) formatValue(m, p, v);
    }
}

void Session::tick(Runner& runner, int index, int tickNumber) {
    Machine& m = *runner.machine;
    Random& random = runner.random;
    // The first tick carries every value, as hosts do; later ones leave about half unchanged.
    for (int p = 0; p < m.parameterCount(); ++p) {
        if (tickNumber > 0 && random.chance(2)) continue;
        const ParameterInfo& d = m.parameter(p);
        const int64_t pick = random.range(0, 7);
        m.setParameter(p, pick == 0   ? d.minValue
                          : pick == 1 ? d.maxValue
                          : pick == 2 ? d.defaultValue
                                      : random.range32(d.minValue, d.maxValue));
    }
    if (m.attributeCount() > 0 && random.chance(6)) {
        for (int a = 0; a < m.attributeCount(); ++a)
            m.setAttribute(a, random.range32(m.attribute(a).minValue, m.attribute(a).maxValue));
        r_.step("rate %d Hz, machine %d, tick %d: ApplyAttributes", rate_, index, tickNumber);
        m.applyAttributes();
    }
    if (random.chance(6)) m.setTiming(Timing{rate_, tickLength(rate_, random)});
    r_.step("rate %d Hz, machine %d, tick %d: Tick", rate_, index, tickNumber);
    m.tick();
    if (random.chance(4)) {
        const int32_t command = commandIndex(random);
        r_.step("rate %d Hz, machine %d, tick %d: RunCommand(%d)", rate_, index, tickNumber, command);
        m.runCommand(command);
        ++commandCalls_;
    }
    for (int i = 0; i < 3 && m.parameterCount() > 0; ++i) {
        const int32_t p = random.range32(-1, m.parameterCount());
        const bool inside = p >= 0 && p < m.parameterCount();
        formatValue(
            m, p,
            inside ? random.range32(m.parameter(p).minValue, m.parameter(p).maxValue) : random.range32(-5, 70000));
    }
    // The tick's samples in blocks of random size, as a host splits a tick around events.
    for (int32_t left = m.timing().samplesPerTick; left > 0;) {
        const int32_t count = std::min(left, random.chance(8) ? random.range32(1, 16) : random.range32(1, 4096));
        block(runner, index, tickNumber, count);
        left -= count;
    }
}

void Session::block(Runner& runner, int index, int tickNumber, int32_t count) {
    Random& random = runner.random;
    const int32_t mode = random.range32(0, 3);
    const size_t samples = 2 * static_cast<size_t>(count);
    // Exactly the block's size, so that a machine reaching past it meets the sanitizer's red zone.
    std::unique_ptr<float[]> buffer(new float[samples]);
    switch (random.range(0, 4)) {
        case 0:
            std::fill_n(buffer.get(), samples, 0.0f);
            break;
        case 1:
            for (size_t i = 0; i < samples; ++i) buffer[i] = random.sample(32767.0f);
            break;
        case 2:
            for (size_t i = 0; i < samples; ++i) buffer[i] = random.chance(2) ? 32768.0f : -32768.0f;
            break;
        case 3:
            std::fill_n(buffer.get(), samples, 0.0f);
            buffer[static_cast<size_t>(random.range(0, static_cast<int64_t>(samples) - 1))] = random.sample(32767.0f);
            break;
        default:
            for (size_t i = 0; i < samples; ++i) buffer[i] = random.chance(4) ? 1e-40f : random.sample(1.0f);
            break;
    }
    Machine& m = *runner.machine;
    r_.step("rate %d Hz, machine %d, tick %d: Work(count %d, mode %d)", rate_, index, tickNumber, count, mode);
    const auto start = std::chrono::steady_clock::now();
    startCountingAllocations();
    const bool answer = m.work(buffer.get(), count, mode);
    const long allocations = stopCountingAllocations();
    workSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++blocks_;
    frames_ += count;
    const std::string where = "rate " + std::to_string(rate_) + " Hz, machine " + std::to_string(index) + ", tick " +
                              std::to_string(tickNumber) + ", Work(count " + std::to_string(count) + ", mode " +
                              std::to_string(mode) + ")";
    if (allocations > 0) {
        ++allocatingCalls_;
        allocations_ += allocations;
        if (firstAllocation_.empty()) firstAllocation_ = where;
    }
    runner.digest = (runner.digest ^ (answer ? 1u : 0u)) * 1099511628211ull;
    if (!answer) return;  // the host ignores the buffer
    for (size_t i = 0; i < samples; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &buffer[i], sizeof bits);
        runner.digest = (runner.digest ^ bits) * 1099511628211ull;
        if (!std::isfinite(buffer[i])) {
            if (nonFinite_ == 0)
                firstNonFinite_ = where + " answered true with " + (i % 2 == 0 ? "left" : "right") +
                                  " sample of frame " + std::to_string(i / 2) + " = " + std::to_string(buffer[i]);
            ++nonFinite_;
        }
    }
}

void Session::measureIdle() {
    Machine m(library_, Timing{44100, 5292});
    m.tick();
    std::vector<float> frames(512, 0.0f);
    const int kBlocks = 20000;
    r_.step("an idle machine: Work(count 256, mode %d)", kModeOutput);
    const auto start = std::chrono::steady_clock::now();
    startCountingAllocations();
    for (int i = 0; i < kBlocks; ++i) m.work(frames.data(), 256, kModeOutput);
    const long allocations = stopCountingAllocations();
    idleNanoseconds_ =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kBlocks;
    if (allocations > 0) {
        allocations_ += allocations;
        ++allocatingCalls_;
        if (firstAllocation_.empty()) firstAllocation_ = "an idle machine's Work(count 256, mode 2)";
    }
}

void Session::run() {
    std::vector<int32_t> rates = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 384000};
    Random seeds(options_.seed);
    rates.push_back(seeds.range32(8000, 384000));
    rates.push_back(seeds.range32(8000, 48000));
    bool swept = false;
    for (size_t rateIndex = 0; rateIndex < rates.size(); ++rateIndex) {
        rate_ = rates[rateIndex];
        rates_.insert(rate_);
        std::vector<Runner> runners;
        uint64_t twinSeed = 0;
        for (int i = 0; i < options_.machines; ++i) {
            // Machines 0 and 1 are twins: the same calls, so the same answers and output.
            const uint64_t seed = i == 1 ? twinSeed : seeds.next();
            if (i == 0) twinSeed = seed;
            Random random(seed);
            Timing timing{rate_, tickLength(rate_, random)};
            r_.step("rate %d Hz: creating machine %d", rate_, i);
            runners.push_back({std::make_unique<Machine>(library_, timing), random});
        }
        if (!swept) {
            sweepValueTexts(*runners[0].machine);
            for (int32_t c = 0; c < static_cast<int32_t>(commands_.size()); ++c) {
                r_.step("rate %d Hz: RunCommand(%d) before any Tick", rate_, c);
                runners[0].machine->runCommand(c);
                ++commandCalls_;
            }
            swept = true;
        }
        for (int t = 0; t < options_.ticks; ++t) {
            for (size_t i = 0; i < runners.size(); ++i) tick(runners[i], static_cast<int>(i), t);
            if (runners.size() > 1 && runners[0].digest != runners[1].digest && twinMismatch_.empty())
                twinMismatch_ = "at " + std::to_string(rate_) +
                                " Hz two machines given the same calls answered or output differently in tick " +
                                std::to_string(t);
        }
        for (size_t i = 0; i < runners.size(); ++i) {
            unexpected_ += runners[i].machine->callbacks().unexpectedCalls();
            r_.step("rate %d Hz: deleting machine %zu", rate_, i);
            runners[i].machine.reset();
        }
    }
    measureIdle();
    report();
}

void Session::report() {
    std::ostringstream where;
    where << blocks_ << " Work calls, " << frames_ << " frames, " << rates_.size() << " sample rates from "
          << *rates_.begin() << " to " << *rates_.rbegin() << " Hz, seed " << options_.seed;
    r_.info("session", where.str());
    if (nonFinite_ == 0)
        r_.pass("finite-output", "every sample finite for finite input in range, " + where.str());
    else
        r_.fail("finite-output", std::to_string(nonFinite_) + " samples not finite; the first: " + firstNonFinite_);

    if (allocations_ == 0)
        r_.pass("no-alloc-in-work", "no allocator call inside " + std::to_string(blocks_ + 20000) + " Work calls");
    else
        r_.fail("no-alloc-in-work", "Work called the allocator " + std::to_string(allocations_) + " times in " +
                                        std::to_string(allocatingCalls_) + " calls; the first: " + firstAllocation_);

    if (unexpected_ == 0)
        r_.pass("commands", std::to_string(commandCalls_) + " RunCommand calls over " +
                                (commands_.empty() ? std::string("no commands") : join(commands_)) +
                                " and indexes beyond them; no call of a host position a machine may not use");
    else
        r_.fail("commands", std::to_string(unexpected_) + " calls of host positions a machine may not use");

    const std::string calls =
        std::to_string(textCalls_) + " FormatValue calls over every parameter and indexes beyond: ";
    if (!badText_.empty())
        r_.fail("value-texts", badText_);
    else if (texts_ == 0)
        r_.pass("value-texts", calls + "all null");
    else
        r_.pass("value-texts", calls + std::to_string(texts_) + " texts of at most " + std::to_string(longestText_) +
                                   " characters, the rest null");

    if (options_.machines < 2)
        r_.info("independent", "not checked: the session ran one machine at a time");
    else if (twinMismatch_.empty())
        r_.pass("independent", "two machines given the same calls among others answered and output the same");
    else
        r_.fail("independent", twinMismatch_);

    char cost[160];
    std::snprintf(
        cost, sizeof cost,
        "Work ran %.1f million frames per second in the session; an idle machine takes %.0f ns per block of 256 frames",
        workSeconds_ > 0 ? static_cast<double>(frames_) / workSeconds_ / 1e6 : 0.0, idleNanoseconds_);
    r_.info("cost", cost);
}

// The groups of checks in order, each run in a child process of its own, the checks each must
// report, and what the child does.
struct Group {
    std::string name;
    std::vector<std::string> checks;
    void (*body)(Reporter& r, const std::string& path, const Options& options);
};

std::vector<Group> groupsFor(const Options& options) {
    std::vector<std::string> session = {"finite-output", "no-alloc-in-work", "commands", "value-texts"};
    if (options.machines > 1) session.push_back("independent");
    return {
        {"load", {"load"},
         [](Reporter& r, const std::string& path, const Options&) {
             r.step("loading the library");
             auto library = Library::open(path);
             r.pass("load", "GetInfo and CreateMachine resolved; the machine is " + quoted(library->info().fullName));
         }},
        {"description", {"records", "getinfo-stable"},
         [](Reporter& r, const std::string& path, const Options&) { checkDescription(r, path); }},
        {"lifecycle", {"header", "init", "delete"},
         [](Reporter& r, const std::string& path, const Options&) {
             r.step("loading the library");
             auto library = Library::open(path);
             checkHeader(r, *library);
             checkInit(r, library);
             checkDelete(r, library);
         }},
        {"many-machines", {"many-machines"},
         [](Reporter& r, const std::string& path, const Options&) {
             r.step("loading the library");
             checkManyMachines(r, Library::open(path));
         }},
        {"session", session,
         [](Reporter& r, const std::string& path, const Options& sessionOptions) {
             r.step("loading the library");
             Session run(r, Library::open(path), sessionOptions);
             run.run();
         }},
    };
}

}  // namespace

std::vector<std::string> expectedChecks(const Options& options) {
    std::vector<std::string> checks = {"exports"};
    for (const Group& group : groupsFor(options)) checks.insert(checks.end(), group.checks.begin(), group.checks.end());
    return checks;
}

std::vector<Result> validateLibrary(const std::string& path, const Options& options) {
    std::vector<Result> results;
    const std::vector<Group> groups = groupsFor(options);
    auto passed = [&](const std::string& check) {
        return std::any_of(results.begin(), results.end(),
                           [&](const Result& r) { return r.check == check && r.status == Status::Pass; });
    };
    auto skipFrom = [&](size_t first, const std::string& why) {
        for (size_t g = first; g < groups.size(); ++g)
            for (const std::string& check : groups[g].checks) results.push_back({Status::Skip, check, "not run: " + why});
    };

    // Nothing is opened but a regular file of sane size: a FIFO would block, a device could
    // be read for ever, and dlopen would act on either.
    const ExportList exports = readExports(path);
    checkExports(exports, results);
    if (!exports.regularFile) {
        skipFrom(0, "no library file to load");
        return results;
    }

    for (size_t g = 0; g < groups.size(); ++g) {
        const std::vector<Result> more =
            runIsolated(groups[g].name, groups[g].checks, options.timeoutSeconds,
                        [&](Reporter& r) { groups[g].body(r, path, options); });
        results.insert(results.end(), more.begin(), more.end());
        if (groups[g].name == "load" && !passed("load")) {
            skipFrom(g + 1, "the library did not load");
            break;
        }
        if (groups[g].name == "description" && !passed("records")) {
            skipFrom(g + 1, "without sound records nothing else can be trusted");
            break;
        }
        // A library that ends, hangs or leaves processes behind while merely being described
        // would do the same in every later group: one failure, not four, and one timeout.
        if (groups[g].name == "description" && std::any_of(more.begin(), more.end(), [](const Result& r) {
                return r.check == "description" && r.status == Status::Fail;
            })) {
            skipFrom(g + 1, "the library failed while being described");
            break;
        }
    }
    return results;
}

}  // namespace pelmot::validate
