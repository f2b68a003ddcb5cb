// pelmot-validate.exe DLL...: checks machine DLLs of the 32-bit Windows host's format the way a
// careful host would, knowing them only by table position (position.h): the exports and records,
// the header after CreateMachine, the Init handshake, the positions the frame gives defaults,
// thiscall stack discipline, deletion, many machines at once, and a seeded random session. One
// PASS/FAIL line per check, and exit status 0 only when every check of every DLL passes.
//
// Each group of checks runs in a child process (this program again, with --group), whose output
// goes to a file: a DLL that faults, calls the host where it may not, or hangs fails the check it
// was in, and the validator goes on.
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>

#include "position.h"

using namespace position;

namespace {

struct Options {
    uint32_t seed = 1;
    int ticks = 16;
    int timeoutSeconds = 600;
};

const char kUsage[] =
    "Usage: pelmot-validate.exe [OPTIONS] DLL...\n"
    "Checks machine DLLs of the 32-bit host's format by table position, each group of checks in a\n"
    "process of its own. One PASS/FAIL line per check; exit status 0 only if every check passes,\n"
    "1 if one fails, 2 for a command line it cannot use.\n"
    "\n"
    "Options:\n"
    "  -h,--help          Print this help message and exit\n"
    "  --seed N           Seed of the random session (default 1); the same seed, the same session\n"
    "  --ticks N          Ticks per sample rate in the session, 1 to 100000 (default 16)\n"
    "  --timeout SECONDS  Seconds each group of checks may take, 1 to 86400 (default 600)\n";

const size_t kMaxRecordText = 1024;
const size_t kMaxValueText = 255;
const int32_t kMaxCount = 1024;
const int kHeaderWords = 9;
const int kMachinePositions = 25;
const int kExtensionPositions = 42;
const int kMachinesAtOnce = 8;
const int kSessionMachines = 4;
// The exit status of a child that reported its own end (a fault, a forbidden host call).
const DWORD kChildFailed = 3;

// ---------------------------------------------------------------------------------------------
// Reporting, in the child

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

std::string join(const std::vector<std::string>& parts, const char* separator = "; ") {
    std::string result;
    for (const std::string& part : parts) result += (result.empty() ? "" : separator) + part;
    return result;
}

std::string counted(int count, const char* noun) { return format("%d %s%s", count, noun, count == 1 ? "" : "s"); }

// The check being made, the call into the library about to be made, and what is wrong so far.
const char* currentCheck = "";
char currentStep[200] = "";
std::vector<std::string> problems;
struct StackMismatch {
    int calls = 0;
    std::string first;
};
std::map<int, StackMismatch> stackMismatches;  // by table position

void begin(const char* check) {
    currentCheck = check;
    problems.clear();
    printf("BEGIN %s\n", check);
}

void step(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
void step(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    vsnprintf(currentStep, sizeof currentStep, pattern, args);
    va_end(args);
}

void problem(const std::string& text) {
    if (problems.size() < 8) problems.push_back(text);
    if (problems.size() == 8) problems.push_back("...");
}

// PASS with `detail`, or FAIL with the problems found.
bool finish(const std::string& detail) {
    if (problems.empty()) {
        printf("PASS %s: %s\n", currentCheck, detail.c_str());
        return true;
    }
    printf("FAIL %s: %s\n", currentCheck, join(problems).c_str());
    return false;
}

LONG WINAPI onFault(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD* r = exception->ExceptionRecord;
    printf("FAIL %s: exception 0x%08lX at 0x%08lX in %s\n", currentCheck, (unsigned long)r->ExceptionCode,
           (unsigned long)uintptr_t(r->ExceptionAddress), currentStep);
    fflush(stdout);
    ExitProcess(kChildFailed);
}

}  // namespace

// Reported by the stack check alone, which calls every position: the first call of each
// position that went wrong, and how many did.
void position::stackMismatch(int position, int bytes) {
    StackMismatch& m = stackMismatches[position];
    if (m.calls++ == 0) m.first = format("left the stack %d bytes off, first in %s", bytes, currentStep);
}

void position::forbiddenHostCall(int position) {
    printf("FAIL %s: the machine called HostCallbacks position %d, which machines may not call, in %s\n", currentCheck,
           position, currentStep);
    fflush(stdout);
    ExitProcess(kChildFailed);
}

namespace {

// ---------------------------------------------------------------------------------------------
// The exports, read from the file's export directory without loading it

struct Exports {
    bool ok = false;
    std::string error;
    std::vector<std::string> names;
    int unnamed = 0;  // exported by ordinal alone
};

Exports readExports(const char* path) {
    Exports result;
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        result.error = "cannot open the file";
        return result;
    }
    std::vector<unsigned char> bytes;
    unsigned char buffer[65536];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + got);
    fclose(file);
    const size_t size = bytes.size();
    auto word = [&](size_t offset) -> uint32_t { return offset + 4 <= size ? wordAt(bytes.data(), int(offset)) : 0; };
    auto half = [&](size_t offset) -> uint32_t {
        return offset + 2 <= size ? uint32_t(bytes[offset] | bytes[offset + 1] << 8) : 0;
    };
    if (size < 64 || half(0) != 0x5A4D) {
        result.error = "not a Windows executable file (no MZ header)";
        return result;
    }
    const size_t nt = word(0x3C);
    if (nt + 24 > size || word(nt) != 0x4550) {
        result.error = "not a Windows executable file (no PE header)";
        return result;
    }
    const uint32_t machine = half(nt + 4), sections = half(nt + 6), optionalSize = half(nt + 20);
    const size_t optional = nt + 24;
    if (machine != 0x14C || half(optional) != 0x10B) {
        result.error = "not a 32-bit x86 library";
        return result;
    }
    const uint32_t exportRva = word(optional + 96), exportSize = word(optional + 100);
    const size_t sectionTable = optional + optionalSize;
    // A virtual address into the file, through the section that holds it; 0 where none does.
    auto fileOffset = [&](uint32_t rva) -> size_t {
        for (uint32_t s = 0; s < sections; ++s) {
            const size_t header = sectionTable + 40 * s;
            const uint32_t virtualSize = word(header + 8), virtualAddress = word(header + 12);
            const uint32_t rawSize = word(header + 16), rawPointer = word(header + 20);
            if (rva >= virtualAddress && rva - virtualAddress < std::max(virtualSize, rawSize) &&
                rva - virtualAddress < rawSize)
                return rawPointer + (rva - virtualAddress);
        }
        return 0;
    };
    result.ok = true;
    if (exportRva == 0 || exportSize == 0) return result;
    const size_t directory = fileOffset(exportRva);
    if (directory == 0 || directory + 40 > size) {
        result.ok = false;
        result.error = "the export directory lies outside the file";
        return result;
    }
    const uint32_t functions = word(directory + 20), named = word(directory + 24);
    const size_t functionsTable = fileOffset(word(directory + 28));
    const size_t namesTable = fileOffset(word(directory + 32));
    const size_t ordinalsTable = fileOffset(word(directory + 36));
    std::vector<bool> hasName(std::min<uint32_t>(functions, 65536), false);
    for (uint32_t i = 0; i < named && i < 4096; ++i) {
        const size_t name = fileOffset(word(namesTable + 4 * i));
        if (namesTable == 0 || name == 0 || name >= size) {
            result.ok = false;
            result.error = "an export name lies outside the file";
            return result;
        }
        std::string text;
        for (size_t c = name; c < size && bytes[c] != 0 && text.size() < 256; ++c) text += char(bytes[c]);
        result.names.push_back(text);
        const uint32_t index = half(ordinalsTable + 2 * i);
        if (ordinalsTable != 0 && index < hasName.size()) hasName[index] = true;
    }
    // The table of functions may have empty slots; a filled one without a name is exported by
    // its ordinal alone.
    for (size_t i = 0; functionsTable != 0 && i < hasName.size(); ++i)
        if (!hasName[i] && word(functionsTable + 4 * i) != 0) ++result.unnamed;
    return result;
}

void checkExports(const char* path) {
    begin("exports");
    const Exports exports = readExports(path);
    if (!exports.ok) {
        problem(exports.error);
        finish("");
        return;
    }
    std::vector<std::string> missing, extra;
    for (const char* wanted : {"CreateMachine", "GetInfo"})
        if (std::find(exports.names.begin(), exports.names.end(), wanted) == exports.names.end())
            missing.push_back(wanted);
    for (const std::string& name : exports.names)
        if (name != "GetInfo" && name != "CreateMachine") extra.push_back(name);
    if (!missing.empty()) problem("does not export " + join(missing, ", "));
    if (!extra.empty()) problem("exports " + join(extra, ", ") + " besides GetInfo and CreateMachine");
    if (exports.unnamed > 0) problem(format("exports %d functions by ordinal alone", exports.unnamed));
    finish("exactly GetInfo and CreateMachine, undecorated");
}

// ---------------------------------------------------------------------------------------------
// The records, at their byte offsets

bool isText(const char* text, size_t limit) { return text != NULL && strnlen(text, limit + 1) <= limit; }

struct Parameter {
    int32_t valueType, minValue, maxValue, noValue, defaultValue;
    int width, offset;  // in the global value block
};
struct Attribute {
    int32_t minValue, maxValue, defaultValue;
};

// What a host reads of a machine's description, once the records are known to be sound.
struct Description {
    std::vector<Parameter> parameters;
    std::vector<Attribute> attributes;
    int commandCount = 0;
    int globalSize = 0;
    std::string fullName;
};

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

// Every way in which the records differ from the format, as problems.
void checkRecordContents(const void* info) {
    auto text = [&](const void* record, int offset, const std::string& what) {
        const char* value = pointerAt<const char>(record, offset);
        if (value == NULL)
            problem(what + " is null");
        else if (!isText(value, kMaxRecordText))
            problem(what + format(" is not terminated within %u characters", unsigned(kMaxRecordText)));
    };
    text(info, kFullName, "fullName");
    text(info, kShortName, "shortName");
    text(info, kAuthor, "author");
    text(info, kCommands, "the command list");
    const char* commands = pointerAt<const char>(info, kCommands);
    if (isText(commands, kMaxRecordText)) {
        const std::string list = commands;
        if (list.find('\r') != std::string::npos) problem("the command list holds a carriage return");
        if (!list.empty() && list.back() == '\n') problem("the command list ends in a line feed");
        for (const std::string& command : commandsOf(commands))
            if (command.empty()) {
                problem("the command list holds an empty command");
                break;
            }
    }
    const int32_t parameterCount = int32_t(wordAt(info, kParameterCount));
    const void* parameters = pointerAt<const void>(info, kParameters);
    if (parameterCount < 0 || parameterCount > kMaxCount) {
        problem(format("parameterCount %d is outside 0..%d", parameterCount, kMaxCount));
    } else if (parameterCount > 0 && parameters == NULL) {
        problem(format("parameters is null with parameterCount %d", parameterCount));
    } else {
        for (int i = 0; i < parameterCount; ++i) {
            const void* p = pointerAt<const void>(parameters, 4 * i);
            std::string what = format("parameter %d", i);
            if (p == NULL) {
                problem(what + " is null");
                continue;
            }
            text(p, kName, what + " name");
            text(p, kDescription, what + " description");
            const char* name = pointerAt<const char>(p, kName);
            if (isText(name, kMaxRecordText)) what += " (" + std::string(name) + ")";
            const int32_t type = int32_t(wordAt(p, kValueType)), minValue = int32_t(wordAt(p, kMin)),
                          maxValue = int32_t(wordAt(p, kMax)), noValue = int32_t(wordAt(p, kNoValue)),
                          defaultValue = int32_t(wordAt(p, kDefault));
            const int32_t sentinel = type == 2 ? 255 : type == 3 ? 65535 : 0;
            if (sentinel == 0) problem(what + format(" has the unknown value type %d", type));
            if (sentinel != 0 && noValue != sentinel)
                problem(what + format(": noValue %d is not the sentinel %d of its value type", noValue, sentinel));
            if (minValue < 0) problem(what + format(": minValue %d is negative, but values are unsigned", minValue));
            if (minValue > defaultValue)
                problem(what + format(": defaultValue %d is below minValue %d", defaultValue, minValue));
            if (defaultValue > maxValue)
                problem(what + format(": defaultValue %d is above maxValue %d", defaultValue, maxValue));
            if (maxValue >= noValue) problem(what + format(": maxValue %d is not below noValue %d", maxValue, noValue));
        }
    }
    const int32_t attributeCount = int32_t(wordAt(info, kAttributeCount));
    const void* attributes = pointerAt<const void>(info, kAttributes);
    if (attributeCount < 0 || attributeCount > kMaxCount) {
        problem(format("attributeCount %d is outside 0..%d", attributeCount, kMaxCount));
    } else if (attributeCount == 0 && attributes != NULL) {
        problem("attributes is not null with attributeCount 0");
    } else if (attributeCount > 0 && attributes == NULL) {
        problem(format("attributes is null with attributeCount %d", attributeCount));
    } else {
        for (int i = 0; i < attributeCount; ++i) {
            const void* a = pointerAt<const void>(attributes, 4 * i);
            std::string what = format("attribute %d", i);
            if (a == NULL) {
                problem(what + " is null");
                continue;
            }
            text(a, kAttributeName, what + " name");
            const int32_t minValue = int32_t(wordAt(a, kAttributeMin)), maxValue = int32_t(wordAt(a, kAttributeMax)),
                          defaultValue = int32_t(wordAt(a, kAttributeDefault));
            if (minValue > defaultValue || defaultValue > maxValue)
                problem(what + format(": defaultValue %d is outside %d..%d", defaultValue, minValue, maxValue));
        }
    }
}

// Sound records only.
Description describe(const void* info) {
    Description d;
    const void* parameters = pointerAt<const void>(info, kParameters);
    for (int i = 0; i < int32_t(wordAt(info, kParameterCount)); ++i) {
        const void* p = pointerAt<const void>(parameters, 4 * i);
        Parameter x;
        x.valueType = int32_t(wordAt(p, kValueType));
        x.minValue = int32_t(wordAt(p, kMin));
        x.maxValue = int32_t(wordAt(p, kMax));
        x.noValue = int32_t(wordAt(p, kNoValue));
        x.defaultValue = int32_t(wordAt(p, kDefault));
        x.width = valueWidth(x.valueType);
        x.offset = d.globalSize;
        d.globalSize += x.width;
        d.parameters.push_back(x);
    }
    const void* attributes = pointerAt<const void>(info, kAttributes);
    for (int i = 0; i < int32_t(wordAt(info, kAttributeCount)); ++i) {
        const void* a = pointerAt<const void>(attributes, 4 * i);
        d.attributes.push_back({int32_t(wordAt(a, kAttributeMin)), int32_t(wordAt(a, kAttributeMax)),
                                int32_t(wordAt(a, kAttributeDefault))});
    }
    d.commandCount = int(commandsOf(pointerAt<const char>(info, kCommands)).size());
    d.fullName = pointerAt<const char>(info, kFullName);
    return d;
}

// Everything of the records a host reads, as bytes, so that two readings compare.
std::string recordBytes(const void* info) {
    std::string bytes(static_cast<const char*>(info), 60);
    auto add = [&](const char* text) { bytes += text != NULL ? std::string(text) + '\n' : std::string("(null)\n"); };
    for (int offset : {kFullName, kShortName, kAuthor, kCommands}) add(pointerAt<const char>(info, offset));
    const void* parameters = pointerAt<const void>(info, kParameters);
    for (int i = 0; i < int32_t(wordAt(info, kParameterCount)); ++i) {
        const void* p = pointerAt<const void>(parameters, 4 * i);
        bytes.append(static_cast<const char*>(p), 32);
        add(pointerAt<const char>(p, kName));
        add(pointerAt<const char>(p, kDescription));
    }
    const void* attributes = pointerAt<const void>(info, kAttributes);
    for (int i = 0; i < int32_t(wordAt(info, kAttributeCount)); ++i) {
        const void* a = pointerAt<const void>(attributes, 4 * i);
        bytes.append(static_cast<const char*>(a), 16);
        add(pointerAt<const char>(a, kAttributeName));
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// Machines, driven by position

struct Machine {
    void* object = NULL;
    Timing timing = {0, 0, 44100, 5292};
    Helper* helper = NULL;
};

void attachTo(Machine& m) {
    setWordAt(m.object, kHostTimingWord, wordOf(&m.timing));
    setWordAt(m.object, kHostCallbacksWord, wordOf(&callbacks));
}

bool createMachine(const Library& library, Machine& m) {
    step("CreateMachine");
    m.object = create(library);
    if (m.object == NULL) {
        problem("CreateMachine returned null");
        return false;
    }
    attachTo(m);
    return true;
}

void initMachine(Machine& m, Word argument = 0) {
    step("Init(%ld)", long(int32_t(argument)));
    callVoidAt(m.object, 1, argument);
    m.helper = callbacks.lastHelper;
}

void deleteMachine(Machine& m) {
    step("deleting the machine");
    destroy(m.object);
    m.object = NULL;
}

// Writes the values into the global value block, then calls Tick.
void tickMachine(Machine& m, const Description& d, const std::vector<Word>& values) {
    unsigned char* block = pointerAt<unsigned char>(m.object, kGlobalValuesWord);
    for (size_t i = 0; i < d.parameters.size(); ++i) {
        block[d.parameters[i].offset] = (unsigned char)(values[i] & 0xFF);
        if (d.parameters[i].width == 2) block[d.parameters[i].offset + 1] = (unsigned char)(values[i] >> 8);
    }
    step("Tick");
    callVoidAt(m.object, 2);
}

std::vector<Word> defaults(const Description& d) {
    std::vector<Word> values;
    for (const Parameter& p : d.parameters) values.push_back(Word(p.defaultValue));
    return values;
}

void setAttributes(Machine& m, const Description& d, const std::vector<int32_t>& values) {
    for (size_t i = 0; i < d.attributes.size(); ++i)
        setWordAt(pointerAt<void>(m.object, kAttributeValuesWord), int(4 * i), Word(values[i]));
    step("ApplyAttributes");
    callVoidAt(m.object, 7);
}

bool work(Machine& m, float* frames, int32_t count, int32_t mode) {
    step("Work(count %ld, mode %ld)", long(count), long(mode));
    return callAt<bool>(m.object, 3, frames, count, mode);
}

// A machine created, attached, initialised and given its defaults, as a host starts one.
bool startMachine(const Library& library, const Description& d, Machine& m) {
    if (!createMachine(library, m)) return false;
    initMachine(m);
    std::vector<int32_t> attributes;
    for (const Attribute& a : d.attributes) attributes.push_back(a.defaultValue);
    if (!d.attributes.empty()) setAttributes(m, d, attributes);
    return true;
}

bool overlaps(Word a, Word aSize, Word b, Word bSize) {
    return aSize > 0 && bSize > 0 && a < b + bSize && b < a + aSize;
}

// The header words and both value blocks, to see that an operation left them alone.
std::string snapshot(const Machine& m, const Description& d) {
    std::string bytes(static_cast<const char*>(m.object), 4 * kHeaderWords);
    if (d.globalSize > 0) bytes.append(pointerAt<const char>(m.object, kGlobalValuesWord), size_t(d.globalSize));
    if (!d.attributes.empty())
        bytes.append(pointerAt<const char>(m.object, kAttributeValuesWord), 4 * d.attributes.size());
    return bytes;
}

// ---------------------------------------------------------------------------------------------
// The groups of checks

struct Loaded {
    Library library;
    const void* info = NULL;
    Description description;
};

// Loads the library and reads its sound records; false (with a FAIL printed) otherwise.
bool load(const char* path, Loaded& loaded) {
    step("LoadLibrary");
    std::string error;
    if (!openLibrary(path, loaded.library, error)) {
        problem(error);
        return false;
    }
    step("GetInfo");
    loaded.info = loaded.library.getInfo();
    if (loaded.info == NULL) {
        problem("GetInfo returned null");
        return false;
    }
    return true;
}

bool loadSound(const char* path, Loaded& loaded) {
    begin("load");
    if (!load(path, loaded)) return finish("");
    checkRecordContents(loaded.info);
    if (!problems.empty()) return finish("");
    loaded.description = describe(loaded.info);
    return true;
}

int groupLoad(const char* path) {
    checkExports(path);
    begin("load");
    Loaded loaded;
    if (!load(path, loaded)) return finish(""), 0;
    if (!inImage(loaded.library, wordOf(loaded.info))) problem("GetInfo's records lie outside the library's image");
    if (!finish("GetInfo and CreateMachine resolved; GetInfo gave records inside the library's image")) return 0;

    begin("records");
    step("reading the records");
    checkRecordContents(loaded.info);
    if (!problems.empty()) return finish(""), 0;
    const Description d = describe(loaded.info);
    finish("\"" + d.fullName + "\", " + counted(int(d.parameters.size()), "parameter") + ", " +
           counted(int(d.attributes.size()), "attribute") + ", " + counted(d.commandCount, "command") +
           ", all well formed");

    begin("getinfo-stable");
    const std::string before = recordBytes(loaded.info);
    auto compare = [&](const char* when) {
        step("GetInfo %s", when);
        const void* now = loaded.library.getInfo();
        if (now != loaded.info)
            problem(std::string("another address ") + when);
        else if (recordBytes(now) != before)
            problem(std::string("changed contents ") + when);
    };
    compare("on a second call");
    {
        Machine machines[3];
        for (Machine& m : machines) {
            if (!startMachine(loaded.library, d, m)) break;
            compare("with machines alive");
        }
        float frames[512];
        for (Machine& m : machines) {
            if (m.object == NULL) continue;
            tickMachine(m, d, defaults(d));
            for (int32_t mode = 0; mode < 4; ++mode) {
                std::fill(frames, frames + 512, 1000.0f);
                work(m, frames, 256, mode);
            }
        }
        compare("after machines worked");
        for (Machine& m : machines)
            if (m.object != NULL) deleteMachine(m);
    }
    compare("after all machines were deleted");
    finish("same address and contents across calls and machine lifetimes");
    return 0;
}

int groupLifecycle(const char* path) {
    Loaded loaded;
    if (!loadSound(path, loaded)) return 0;
    const Library& library = loaded.library;
    const Description& d = loaded.description;

    begin("header");
    for (int round = 0; round < 3 && problems.empty(); ++round) {
        step("CreateMachine, object %d", round);
        void* object = create(library);
        if (object == NULL) {
            problem("CreateMachine returned null");
            break;
        }
        auto expect = [&](int index, bool wantSet, const char* what) {
            if ((wordAt(object, 4 * index) != 0) != wantSet)
                problem(format("word %d (%s) is %s", index, what, wantSet ? "null" : "not null"));
        };
        expect(0, true, "operation table");
        if (!d.parameters.empty()) expect(1, true, "globalValues");
        expect(2, false, "reserved");
        expect(3, !d.attributes.empty(), "attributeValues");
        expect(4, false, "hostTiming");
        expect(5, false, "hostCallbacks");
        expect(6, false, "workHelper");
        expect(7, true, "extension table");
        expect(8, false, "extension's workHelper");
        if (!problems.empty()) break;
        const Word base = wordOf(object), global = wordAt(object, kGlobalValuesWord),
                   attributes = wordAt(object, kAttributeValuesWord);
        const Word attributeSize = Word(4 * d.attributes.size());
        if (overlaps(base, 4 * kHeaderWords, global, Word(d.globalSize)))
            problem("globalValues lies inside the header");
        if (overlaps(base, 4 * kHeaderWords, attributes, attributeSize))
            problem("attributeValues lies inside the header");
        if (overlaps(global, Word(d.globalSize), attributes, attributeSize))
            problem("globalValues and attributeValues overlap");
        if (!inImage(library, wordAt(object, 0))) problem("the operation table lies outside the library's image");
        if (!inImage(library, wordAt(object, kExtension)))
            problem("the extension's table lies outside the library's image");
        for (int i = 0; i < kMachinePositions && problems.empty(); ++i)
            if (!inImage(library, wordOf(entry(object, i))))
                problem(format("operation %d leads outside the library", i));
        void* extension = static_cast<char*>(object) + kExtension;
        for (int i = 0; i < kExtensionPositions && problems.empty(); ++i)
            if (!inImage(library, wordOf(entry(extension, i))))
                problem(format("extension operation %d leads outside the library", i));
        Machine m;
        m.object = object;
        attachTo(m);
        deleteMachine(m);
    }
    finish("tables inside the library, value blocks set, words 2, 4, 5, 6 and 8 null after CreateMachine");

    begin("init");
    for (int32_t argument : {int32_t(0), int32_t(42), int32_t(-1), INT32_MIN}) {
        Machine m;
        if (!createMachine(library, m)) break;
        events.clear();
        initMachine(m, Word(argument));
        const std::string when = format("Init(%ld): ", long(argument));
        const Word extension = wordOf(m.object) + kExtension;
        Helper* h = m.helper;
        if (events.size() < 3 || events[0].name != "AcquireHelper" || events[1].name != "RegisterExtension" ||
            events[2].name != "Helper.Init") {
            problem(when + "the host saw \"" + eventNames() +
                    "\" instead of AcquireHelper RegisterExtension Helper.Init");
        } else {
            if (events[0].args[0] != 0xFFFFFFFFu || events[0].args[1] != 0xFFFFFFFFu)
                problem(when + "AcquireHelper was not given -1, -1");
            if (events[1].args[0] != extension) problem(when + "RegisterExtension was not given header word 7");
            if (events[1].args[1] != wordOf(m.object))
                problem(when + "the helper's back pointer was not the machine when the extension was registered");
            if (events[1].args[2] != wordOf(h))
                problem(when + "the extension did not hold the helper when it was registered");
            if (events[2].args[0] != Word(argument))
                problem(when + "the helper's Init did not receive Init's argument unchanged");
            for (size_t i = 3; i < events.size(); ++i)
                if (events[i].name.rfind("Helper.", 0) != 0 || events[i].name == "Helper.Delete") {
                    problem(when + "after the helper's Init the machine called " + events[i].name);
                    break;
                }
            if (wordAt(m.object, kWorkHelperWord) != wordOf(h) || wordAt(m.object, kExtensionHelperWord) != wordOf(h))
                problem(when + "words 6 and 8 do not both hold the helper");
            if (h->machine != m.object) problem(when + "the helper's back pointer is not the machine");
        }
        step("GetExtension");
        const Word first = wordOf(callAt<void*>(m.object, 19)), second = wordOf(callAt<void*>(m.object, 19));
        if (first != extension || second != extension)
            problem(when + "GetExtension did not give header word 7's address");
        deleteMachine(m);
    }
    finish(
        "AcquireHelper(-1, -1), back pointer and extension set, RegisterExtension(word 7), helper Init with the "
        "argument unchanged, GetExtension gives word 7");

    begin("delete");
    {
        Machine m;
        if (createMachine(library, m)) {
            events.clear();
            deleteMachine(m);
            if (!events.empty()) problem("without Init the deletion called " + eventNames());
        }
    }
    {
        Machine m;
        if (startMachine(library, d, m)) {
            tickMachine(m, d, defaults(d));
            float frames[64] = {0};
            work(m, frames, 32, 3);
            Helper* h = m.helper;
            events.clear();
            deleteMachine(m);
            if (eventNames() != "Helper.Delete")
                problem("after Init the deletion called \"" + eventNames() + "\", not the helper's deletion once");
            else if (h->lastDeleteFlags != 1)
                problem(format("the helper was deleted with flags %lu, not 1", (unsigned long)h->lastDeleteFlags));
        }
    }
    finish("without Init nothing called; after Init the WorkHelper deleted once, with flags 1, and nothing else");
    return 0;
}

// The positions whose defaults every machine keeps, called with every kind of value; the
// forwarding of Work, WorkDual and the extension to the helper; and every call's stack.
int groupPositions(const char* path) {
    Loaded loaded;
    if (!loadSound(path, loaded)) return 0;
    const Library& library = loaded.library;
    const Description& d = loaded.description;

    begin("defaults");
    Machine m;
    if (startMachine(library, d, m)) {
        tickMachine(m, d, defaults(d));
        const Word values[] = {0, 1, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0x12345678};
        for (Word v : values) {
            const std::string before = snapshot(m, d);
            events.clear();
            step("the positions with defaults, value 0x%08lX", (unsigned long)v);
            auto answer = [&](int position, Word got, Word wanted) {
                if (got != wanted)
                    problem(format("position %d answered 0x%08lX for 0x%08lX, not 0x%08lX", position,
                                   (unsigned long)got, (unsigned long)v, (unsigned long)wanted));
            };
            callVoidAt(m.object, 5);
            callVoidAt(m.object, 9, v);
            callVoidAt(m.object, 10, v);
            answer(11, callAt<bool>(m.object, 11, v), 0);
            callVoidAt(m.object, 12, v, v ^ 1, v ^ 2);
            callVoidAt(m.object, 13, v);
            answer(15, callAt<Word>(m.object, 15), 0);
            answer(16, callAt<bool>(m.object, 16, v, v ^ 1, v ^ 2), 0);
            callVoidAt(m.object, 17);
            answer(18, callAt<Word>(m.object, 18, v), 0xFFFFFFFFu);
            callVoidAt(m.object, 20, v);
            callVoidAt(m.object, 24, v);
            float buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            answer(21, callAt<bool>(m.object, 21, buffer, int32_t(4), int32_t(v)), 0);
            if (buffer[0] != 1 || buffer[7] != 8) problem("MonoWork (position 21) changed the buffer");
            if (snapshot(m, d) != before)
                problem(format("a position changed the header or the value blocks (value 0x%08lX)", (unsigned long)v));
            if (!events.empty()) problem("the positions with defaults called the host: " + eventNames());
            events.clear();
            step("position 6, value 0x%08lX", (unsigned long)v);
            callVoidAt(m.object, 6, v);
            if (eventNames() != "Helper.9" || events[0].args[0] != v)
                problem("position 6 did not go to the helper's position 9 with its value: " + eventNames());
        }
        // The machine's own operations, for the stack: every command, FormatValue of every
        // parameter, ApplyAttributes, GetExtension and Work.
        for (int32_t c = -1; c <= d.commandCount; ++c) {
            step("RunCommand(%ld)", long(c));
            callVoidAt(m.object, 8, c);
        }
        for (int32_t p = -1; p <= int32_t(d.parameters.size()); ++p) {
            step("FormatValue(%ld, 0)", long(p));
            callAt<const char*>(m.object, 14, p, int32_t(0));
        }
        step("ApplyAttributes");
        callVoidAt(m.object, 7);
        step("GetExtension");
        callAt<void*>(m.object, 19);
        float frames[64] = {0};
        work(m, frames, 32, 3);  // through the helper to StereoWork, position 22
        deleteMachine(m);
    }
    finish("positions 5, 6, 9 to 13, 15 to 18, 20, 21 and 24 keep the frame's defaults for every kind of value");

    begin("forwarding");
    if (startMachine(library, d, m)) {
        void* extension = static_cast<char*>(m.object) + kExtension;
        Helper* h = m.helper;
        h->forwardWork = false;
        struct WorkCase {
            Word samples;
            int32_t count, mode;
            Word answer;  // upper bits set: only AL counts
            Word expected;
        };
        const WorkCase cases[] = {
            {0x00001000, 1, 3, 0xFFFFFF01u, 1},
            {0x12345678, 0, 0, 0xFFFFFF00u, 0},
            {0xFFFFFFF0, -5, -1, 0x00000001u, 1},
            {0x00000004, INT32_MAX, INT32_MIN, 0x7A7A7A00u, 0},
        };
        for (const WorkCase& c : cases) {
            h->workAnswer = c.answer;
            h->workDualAnswer = c.answer;
            events.clear();
            step("Work and WorkDual with the helper answering 0x%08lX", (unsigned long)c.answer);
            const bool single =
                callAt<bool>(m.object, 3, reinterpret_cast<float*>(uintptr_t(c.samples)), c.count, c.mode);
            const bool dual = callAt<bool>(m.object, 4, c.samples, Word(c.count), Word(c.mode), c.answer);
            if (Word(single) != c.expected || Word(dual) != c.expected)
                problem(format("Work and WorkDual answered %d and %d when the helper's AL was %lu", int(single),
                               int(dual), (unsigned long)c.expected));
            if (eventNames() != "Helper.Work Helper.WorkDual") {
                problem("Work and WorkDual went to \"" + eventNames() + "\", not the helper's positions 6 and 7");
            } else if (events[0].args[0] != c.samples || events[0].args[1] != Word(c.count) ||
                       events[0].args[2] != Word(c.mode) || events[1].args[0] != c.samples ||
                       events[1].args[1] != Word(c.count) || events[1].args[2] != Word(c.mode) ||
                       events[1].args[3] != c.answer) {
                problem("Work or WorkDual did not pass its arguments on unchanged");
            }
        }
        h->forwardWork = true;
        struct ExtensionCase {
            int position, argCount;
            const char* target;
            int targetPosition;
        };
        const ExtensionCase forwards[] = {
            {3, 2, "Helper.1", 1}, {4, 1, "Helper.2", 2}, {5, 2, "Helper.3", 3},
            {6, 3, "Helper.5", 5}, {8, 2, "Helper.4", 4},
        };
        // A second helper in the extension's word alone: the forwarders must reach it, not word 6's.
        Helper* second = freshHelper();
        setWordAt(m.object, kExtensionHelperWord, wordOf(second));
        const Word a = 0xA1A2A3A4u, b = 0x7FFFFFFF, c = 0x80000001u;
        for (const ExtensionCase& f : forwards) {
            events.clear();
            step("extension position %d", f.position);
            Word result = 0;
            if (f.argCount == 1) result = callAt<Word>(extension, f.position, a);
            if (f.argCount == 2) result = callAt<Word>(extension, f.position, a, b);
            if (f.argCount == 3) result = callAt<Word>(extension, f.position, a, b, c);
            const bool argsKept = events.size() == 1 && events[0].args[0] == a &&
                                  (f.argCount < 2 || events[0].args[1] == b) &&
                                  (f.argCount < 3 || events[0].args[2] == c);
            if (eventNames() != f.target || !argsKept || result != second->answers[f.targetPosition])
                problem(
                    format("extension position %d did not forward its arguments and answer to the helper's position %d "
                           "through word 8 (the host saw \"%s\")",
                           f.position, f.targetPosition, eventNames().c_str()));
        }
        setWordAt(m.object, kExtensionHelperWord, wordOf(h));
        events.clear();
        const std::string before = snapshot(m, d);
        step("the extension's positions with defaults");
        if (callAt<Word>(extension, 0, a) != 0) problem("extension position 0 did not answer 0");
        if (callAt<bool>(extension, 1, a)) problem("extension position 1 did not answer false");
        callVoidAt(extension, 2, a, b);
        callVoidAt(extension, 7, a, b, c);
        if (callAt<bool>(extension, 9, a, b, c)) problem("extension position 9 did not answer false");
        for (int p = 10; p < kExtensionPositions; ++p) callVoidAt(extension, p);
        if (snapshot(m, d) != before) problem("an extension position changed the header or the value blocks");
        if (!events.empty()) problem("the extension's positions with defaults called the host: " + eventNames());
        deleteMachine(m);
    }
    finish(
        "Work and WorkDual to the helper's positions 6 and 7 (AL alone is the answer), the extension's forwarders "
        "through word 8, its other positions at their defaults");

    begin("stack");
    for (const auto& [position, mismatch] : stackMismatches)
        problem(format("position %d ", position) + mismatch.first + format(" (%d calls)", mismatch.calls));
    finish(format("every call of the %d operation and %d extension positions popped exactly its arguments",
                  kMachinePositions, kExtensionPositions));
    return 0;
}

// Distinct in-range values per machine, so that a write through one block shows in no other.
Word patternValue(const Parameter& p, int machine, int parameter) {
    const int64_t span = int64_t(p.maxValue) - p.minValue + 1;
    return Word(p.minValue + (machine * 7 + parameter * 3 + 1) % span);
}

int32_t patternValue(const Attribute& a, int machine) {
    const int64_t span = int64_t(a.maxValue) - a.minValue + 1;
    return int32_t(a.minValue + machine % span);
}

Word readValue(const Machine& m, const Parameter& p) {
    const unsigned char* block = pointerAt<const unsigned char>(m.object, kGlobalValuesWord);
    return p.width == 2 ? Word(block[p.offset] | block[p.offset + 1] << 8) : Word(block[p.offset]);
}

int groupManyMachines(const char* path) {
    Loaded loaded;
    if (!loadSound(path, loaded)) return 0;
    const Description& d = loaded.description;
    begin("many-machines");
    Machine machines[kMachinesAtOnce];
    int alive = 0;
    for (; alive < kMachinesAtOnce; ++alive)
        if (!startMachine(loaded.library, d, machines[alive])) break;
    const Word attributeSize = Word(4 * d.attributes.size());
    for (int i = 0; i < alive; ++i)
        for (int j = 0; j < i; ++j) {
            const void* a = machines[i].object;
            const void* b = machines[j].object;
            if (overlaps(wordAt(a, kGlobalValuesWord), Word(d.globalSize), wordAt(b, kGlobalValuesWord),
                         Word(d.globalSize)) ||
                overlaps(wordAt(a, kAttributeValuesWord), attributeSize, wordAt(b, kAttributeValuesWord),
                         attributeSize))
                problem(format("machines %d and %d share value blocks", j, i));
            if (machines[i].helper == machines[j].helper) problem(format("machines %d and %d share a helper", j, i));
        }
    for (int i = 0; i < alive; ++i) {
        std::vector<Word> values;
        for (size_t p = 0; p < d.parameters.size(); ++p) values.push_back(patternValue(d.parameters[p], i, int(p)));
        unsigned char* block = pointerAt<unsigned char>(machines[i].object, kGlobalValuesWord);
        for (size_t p = 0; p < d.parameters.size(); ++p) {
            block[d.parameters[p].offset] = (unsigned char)(values[p] & 0xFF);
            if (d.parameters[p].width == 2) block[d.parameters[p].offset + 1] = (unsigned char)(values[p] >> 8);
        }
        for (size_t a = 0; a < d.attributes.size(); ++a)
            setWordAt(pointerAt<void>(machines[i].object, kAttributeValuesWord), int(4 * a),
                      Word(patternValue(d.attributes[a], i)));
    }
    for (int i = 0; i < alive && problems.empty(); ++i) {
        for (size_t p = 0; p < d.parameters.size(); ++p)
            if (readValue(machines[i], d.parameters[p]) != patternValue(d.parameters[p], i, int(p))) {
                problem(format("a value written into another machine's block changed machine %d's", i));
                break;
            }
        for (size_t a = 0; a < d.attributes.size(); ++a)
            if (int32_t(wordAt(pointerAt<void>(machines[i].object, kAttributeValuesWord), int(4 * a))) !=
                patternValue(d.attributes[a], i)) {
                problem(format("an attribute written into another machine's block changed machine %d's", i));
                break;
            }
    }
    float frames[1024];
    for (int i = 0; i < alive; ++i) {
        step("Tick, ApplyAttributes and Work on machine %d of %d", i, alive);
        callVoidAt(machines[i].object, 2);
        callVoidAt(machines[i].object, 7);
        std::fill(frames, frames + 1024, 100.0f * float(i));
        work(machines[i], frames, 512, 3);
    }
    // Out of creation order, as a host deletes machines whenever the user removes them.
    for (int i : {3, 0, 7, 1, 5, 2, 6, 4})
        if (i < alive) deleteMachine(machines[i]);
    finish(format("%d machines alive at once, each with its own value blocks and helper", alive));
    return 0;
}

// splitmix64, as pelmot-validate on Linux: the same sequence on every platform.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int64_t range(int64_t lo, int64_t hi) { return lo + int64_t(next() % uint64_t(hi - lo + 1)); }
    int32_t range32(int64_t lo, int64_t hi) { return int32_t(range(lo, hi)); }
    bool chance(int in) { return next() % uint64_t(in) == 0; }
    float sample(float magnitude) { return float((double(next() >> 11) / 9007199254740992.0 * 2.0 - 1.0) * magnitude); }

private:
    uint64_t state_;
};

int32_t tickLength(int32_t rate, Random& random) {
    const double length = floor(double(rate) * 60.0 / (double(random.range(60, 240)) * double(random.range(4, 8))));
    return length >= 1.0 ? int32_t(length) : 1;
}

// The seeded session: machines ticked and worked as a host would, at sample rates from 8 to
// 384 kHz; machines 0 and 1 are twins given the same calls.
int groupSession(const char* path, const Options& options) {
    Loaded loaded;
    if (!loadSound(path, loaded)) return 0;
    const Description& d = loaded.description;
    const int32_t parameterCount = int32_t(d.parameters.size());
    long blocks = 0, frames = 0, nonFinite = 0, texts = 0, textCalls = 0, commandCalls = 0;
    size_t longestText = 0;
    std::string firstNonFinite, badText, twinMismatch;

    auto formatValue = [&](Machine& m, int32_t parameter, int32_t value) {
        step("FormatValue(%ld, %ld)", long(parameter), long(value));
        const char* text = callAt<const char*>(m.object, 14, parameter, value);
        ++textCalls;
        if (text == NULL) return;
        ++texts;
        const size_t length = strnlen(text, kMaxValueText + 1);
        if (length > kMaxValueText && badText.empty())
            badText = format("FormatValue(%ld, %ld) gave a text not terminated within %u characters", long(parameter),
                             long(value), unsigned(kMaxValueText));
        longestText = std::max(longestText, length);
    };

    begin("finite-output");
    std::vector<int32_t> rates = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 384000};
    Random seeds(options.seed);
    rates.push_back(seeds.range32(8000, 384000));
    bool swept = false;
    std::vector<float> buffer;
    for (int32_t rate : rates) {
        struct Runner {
            Machine machine;
            Random random;
            uint64_t digest;
        };
        std::vector<Runner> runners;
        uint64_t twinSeed = 0;
        for (int i = 0; i < kSessionMachines; ++i) {
            const uint64_t seed = i == 1 ? twinSeed : seeds.next();
            if (i == 0) twinSeed = seed;
            Runner runner = {Machine(), Random(seed), 1469598103934665603ull};
            runner.machine.timing.samplesPerSecond = rate;
            runner.machine.timing.samplesPerTick = tickLength(rate, runner.random);
            runners.push_back(runner);
        }
        // The runners stay where they are from here on: each machine holds its timing's address.
        bool started = true;
        for (Runner& r : runners) started = started && startMachine(loaded.library, d, r.machine);
        if (!started) return finish(""), 0;
        if (!swept) {
            Machine& m = runners[0].machine;
            Random random(options.seed ^ 0x7E57);
            std::vector<int32_t> indexes = {INT32_MIN, -2, -1, parameterCount, parameterCount + 1, INT32_MAX};
            for (int32_t p = 0; p < parameterCount; ++p) indexes.push_back(p);
            for (int32_t p : indexes) {
                std::vector<int32_t> values = {0, 1, -1, INT32_MIN, INT32_MAX, random.range32(INT32_MIN, INT32_MAX)};
                if (p >= 0 && p < parameterCount) {
                    const Parameter& x = d.parameters[size_t(p)];
                    for (int32_t v :
                         {x.minValue, x.maxValue, x.defaultValue, x.noValue, x.minValue - 1, x.maxValue + 1})
                        values.push_back(v);
                    for (int64_t v = x.minValue; v <= x.maxValue;
                         v += std::max<int64_t>(1, (x.maxValue - x.minValue) / 64))
                        values.push_back(int32_t(v));
                }
                for (int32_t v : values) formatValue(m, p, v);
            }
            for (int32_t c = 0; c < d.commandCount; ++c) {
                step("RunCommand(%ld) before any Tick", long(c));
                callVoidAt(m.object, 8, c);
                ++commandCalls;
            }
            swept = true;
        }
        for (int t = 0; t < options.ticks; ++t) {
            for (size_t i = 0; i < runners.size(); ++i) {
                Runner& r = runners[i];
                Machine& m = r.machine;
                Random& random = r.random;
                std::vector<Word> values;
                for (int32_t p = 0; p < parameterCount; ++p) {
                    const Parameter& x = d.parameters[size_t(p)];
                    if (t > 0 && random.chance(2)) {
                        values.push_back(Word(x.noValue));
                        continue;
                    }
                    const int64_t pick = random.range(0, 7);
                    values.push_back(Word(pick == 0   ? x.minValue
                                          : pick == 1 ? x.maxValue
                                          : pick == 2 ? x.defaultValue
                                                      : random.range32(x.minValue, x.maxValue)));
                }
                if (!d.attributes.empty() && random.chance(6)) {
                    std::vector<int32_t> attributes;
                    for (const Attribute& a : d.attributes)
                        attributes.push_back(random.range32(a.minValue, a.maxValue));
                    setAttributes(m, d, attributes);
                }
                if (random.chance(6)) m.timing.samplesPerTick = tickLength(rate, random);
                step("rate %ld Hz, machine %d, tick %d: Tick", long(rate), int(i), t);
                tickMachine(m, d, values);
                if (random.chance(4)) {
                    const int32_t count = d.commandCount;
                    const int32_t outside[] = {-1, count, count + 1, INT32_MIN, INT32_MAX};
                    const int32_t command =
                        count > 0 && !random.chance(3) ? random.range32(0, count - 1) : outside[random.range(0, 4)];
                    step("rate %ld Hz, machine %d, tick %d: RunCommand(%ld)", long(rate), int(i), t, long(command));
                    callVoidAt(m.object, 8, command);
                    ++commandCalls;
                }
                for (int k = 0; k < 3 && parameterCount > 0; ++k) {
                    const int32_t p = random.range32(-1, parameterCount);
                    const bool inside = p >= 0 && p < parameterCount;
                    formatValue(m, p,
                                inside
                                    ? random.range32(d.parameters[size_t(p)].minValue, d.parameters[size_t(p)].maxValue)
                                    : random.range32(-5, 70000));
                }
                for (int32_t left = m.timing.samplesPerTick; left > 0;) {
                    const int32_t count =
                        std::min(left, random.chance(8) ? random.range32(1, 16) : random.range32(1, 4096));
                    const int32_t mode = random.range32(0, 3);
                    const size_t samples = 2 * size_t(count);
                    buffer.assign(samples, 0.0f);
                    switch (random.range(0, 4)) {
                        case 0:
                            break;
                        case 1:
                            for (float& s : buffer) s = random.sample(32767.0f);
                            break;
                        case 2:
                            for (float& s : buffer) s = random.chance(2) ? 32768.0f : -32768.0f;
                            break;
                        case 3:
                            buffer[size_t(random.range(0, int64_t(samples) - 1))] = random.sample(32767.0f);
                            break;
                        default:
                            for (float& s : buffer) s = random.chance(4) ? 1e-40f : random.sample(1.0f);
                            break;
                    }
                    step("rate %ld Hz, machine %d, tick %d: Work(count %ld, mode %ld)", long(rate), int(i), t,
                         long(count), long(mode));
                    const bool answer = callAt<bool>(m.object, 3, buffer.data(), count, mode);
                    ++blocks;
                    frames += count;
                    r.digest = (r.digest ^ (answer ? 1u : 0u)) * 1099511628211ull;
                    if (answer) {
                        for (size_t s = 0; s < samples; ++s) {
                            uint32_t bits;
                            memcpy(&bits, &buffer[s], sizeof bits);
                            r.digest = (r.digest ^ bits) * 1099511628211ull;
                            if (!isfinite(buffer[s])) {
                                if (nonFinite == 0)
                                    firstNonFinite = std::string(currentStep) +
                                                     format(" answered true with %s sample of frame %lu = %g",
                                                            s % 2 == 0 ? "left" : "right", (unsigned long)(s / 2),
                                                            double(buffer[s]));
                                ++nonFinite;
                            }
                        }
                    }
                    left -= count;
                }
            }
            if (runners[0].digest != runners[1].digest && twinMismatch.empty())
                twinMismatch =
                    format("at %ld Hz two machines given the same calls answered or output differently in tick %d",
                           long(rate), t);
        }
        for (Runner& r : runners) deleteMachine(r.machine);
    }
    const std::string where = format("%ld Work calls, %ld frames, %d sample rates from 8000 to 384000 Hz, seed %lu",
                                     blocks, frames, int(rates.size()), (unsigned long)options.seed);
    if (nonFinite > 0) problem(format("%ld samples not finite; the first: ", nonFinite) + firstNonFinite);
    finish("every sample finite for finite input, " + where);

    begin("value-texts");
    if (!badText.empty()) problem(badText);
    finish(
        format("%ld FormatValue calls over every parameter and indexes beyond: %ld texts of at most %u characters, "
               "the rest null",
               textCalls, texts, unsigned(longestText)));

    begin("commands");
    finish(format("%ld RunCommand calls over ", commandCalls) + counted(d.commandCount, "command") +
           " and indexes beyond them; no call of a host position a machine may not use");

    begin("independent");
    if (!twinMismatch.empty()) problem(twinMismatch);
    finish("two machines given the same calls among others answered and output the same");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The parent: each group in a child process

struct Group {
    const char* name;
    std::vector<const char*> checks;
};

const Group kGroups[] = {
    {"load", {"exports", "load", "records", "getinfo-stable"}},
    {"lifecycle", {"header", "init", "delete"}},
    {"positions", {"defaults", "forwarding", "stack"}},
    {"many-machines", {"many-machines"}},
    {"session", {"finite-output", "value-texts", "commands", "independent"}},
};

struct Line {
    std::string status, check, detail;
};

std::string quote(const std::string& argument) { return "\"" + argument + "\""; }

// Runs one group in a child and returns its result lines; a child that ended without reporting
// every check of the group gets a FAIL for the check it was in and for each one after.
std::vector<Line> runGroup(const Group& group, const char* path, const Options& options) {
    std::vector<Line> lines;
    auto failAll = [&](size_t from, const std::string& detail) {
        for (size_t i = from; i < group.checks.size(); ++i) lines.push_back({"FAIL", group.checks[i], detail});
    };
    char self[MAX_PATH];
    GetModuleFileNameA(NULL, self, sizeof self);
    char folder[MAX_PATH], file[MAX_PATH];
    if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, "pv", 0, file) == 0) {
        failAll(0, "cannot make a temporary file for the child's report");
        return lines;
    }
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE report = CreateFileA(file, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, NULL);
    if (report == INVALID_HANDLE_VALUE) {
        failAll(0, "cannot open a temporary file for the child's report");
        return lines;
    }
    std::string command = quote(self) + " --group " + group.name +
                          format(" --seed %lu --ticks %d ", (unsigned long)options.seed, options.ticks) + quote(path);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = report;
    startup.hStdError = report;
    PROCESS_INFORMATION child;
    std::vector<char> commandLine(command.begin(), command.end());
    commandLine.push_back('\0');
    if (!CreateProcessA(self, commandLine.data(), NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child)) {
        CloseHandle(report);
        failAll(0, format("cannot start the child process (error %lu)", (unsigned long)GetLastError()));
        return lines;
    }
    CloseHandle(child.hThread);
    std::string ended;
    if (WaitForSingleObject(child.hProcess, DWORD(options.timeoutSeconds) * 1000) == WAIT_TIMEOUT) {
        TerminateProcess(child.hProcess, 1);
        WaitForSingleObject(child.hProcess, INFINITE);
        ended = format("took longer than %d seconds and was stopped", options.timeoutSeconds);
    }
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    if (ended.empty() && status != 0 && status != kChildFailed)
        ended = format("the check's process ended with status 0x%08lX", (unsigned long)status);

    std::string text;
    SetFilePointer(report, 0, NULL, FILE_BEGIN);
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(report, chunk, sizeof chunk, &got, NULL) && got > 0) text.append(chunk, got);
    CloseHandle(report);

    std::set<std::string> reported;
    std::string begun;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string word = line.substr(0, space);
        if (word == "BEGIN") {
            begun = line.substr(space + 1);
            continue;
        }
        if (word != "PASS" && word != "FAIL" && word != "INFO") continue;
        const size_t colon = line.find(": ", space);
        if (colon == std::string::npos) continue;
        const std::string check = line.substr(space + 1, colon - space - 1);
        if (reported.count(check) != 0) continue;  // a later line about a check already reported
        reported.insert(check);
        lines.push_back({word, check, line.substr(colon + 2)});
    }
    // Checks without a line: the one the child was in failed with how it ended; the rest did not run.
    bool stopped = false;
    for (size_t i = 0; i < group.checks.size(); ++i) {
        if (reported.count(group.checks[i]) != 0) continue;
        if (!stopped && begun == group.checks[i] && !ended.empty()) {
            lines.push_back({"FAIL", group.checks[i], ended});
        } else if (!stopped && lines.empty()) {
            lines.push_back({"FAIL", group.checks[i], ended.empty() ? "the group ended before this check" : ended});
        } else {
            lines.push_back({"FAIL", group.checks[i], "not run: the group stopped at an earlier failure"});
        }
        stopped = true;
    }
    return lines;
}

int validate(const char* path, const Options& options) {
    printf("== %s\n", path);
    int checks = 0;
    std::vector<std::string> failed;
    std::string skip;  // why the groups after a failed load do not run
    for (const Group& group : kGroups) {
        std::vector<Line> lines;
        if (skip.empty()) {
            lines = runGroup(group, path, options);
        } else {
            for (const char* check : group.checks) lines.push_back({"FAIL", check, skip});
        }
        for (Line& line : lines) {
            if (!skip.empty() && line.detail.rfind("not run", 0) == 0) line.detail = skip;
            printf("%s %s: %s\n", line.status.c_str(), line.check.c_str(), line.detail.c_str());
            if (line.status == "INFO") continue;
            ++checks;
            if (line.status == "FAIL") failed.push_back(line.check);
            if (skip.empty() && line.status == "FAIL" && (line.check == "load" || line.check == "records"))
                skip = line.check == "load" ? "not checked: the library did not load as a machine library"
                                            : "not checked: its records are faulty";
        }
    }
    if (failed.empty())
        printf("%s: all %d checks passed\n", path, checks);
    else
        printf("%s: %d of %d checks failed (%s)\n", path, int(failed.size()), checks, join(failed, ", ").c_str());
    return failed.empty() ? 0 : 1;
}

bool number(const char* text, long lo, long hi, long& value) {
    char* end = NULL;
    value = strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= lo && value <= hi;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    // No dialog boxes for a faulting library or a missing file: this runs at terminals and in tests.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    Options options;
    std::string group;
    std::vector<const char*> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        long value = 0;
        if (arg == "-h" || arg == "--help") {
            printf("%s", kUsage);
            return 0;
        }
        if ((arg == "--seed" || arg == "--ticks" || arg == "--timeout" || arg == "--group") && i + 1 >= argc) {
            fprintf(stderr, "pelmot-validate: %s needs a value\n%s", arg.c_str(), kUsage);
            return 2;
        }
        if (arg == "--seed" || arg == "--ticks" || arg == "--timeout") {
            const long hi = arg == "--seed" ? 2147483647L : arg == "--ticks" ? 100000L : 86400L;
            if (!number(argv[++i], arg == "--seed" ? 0 : 1, hi, value)) {
                fprintf(stderr, "pelmot-validate: %s takes a whole number from %d to %ld, not '%s'\n", arg.c_str(),
                        arg == "--seed" ? 0 : 1, hi, argv[i]);
                return 2;
            }
            if (arg == "--seed") options.seed = uint32_t(value);
            if (arg == "--ticks") options.ticks = int(value);
            if (arg == "--timeout") options.timeoutSeconds = int(value);
        } else if (arg == "--group") {
            group = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            fprintf(stderr, "pelmot-validate: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        } else {
            paths.push_back(argv[i]);
        }
    }
    if (paths.empty()) {
        fprintf(stderr, "pelmot-validate: no DLL given\n%s", kUsage);
        return 2;
    }

    if (!group.empty()) {
        // A child: one group on one library; a fault reports the check it was in and ends here.
        SetUnhandledExceptionFilter(onFault);
        callbacks.table = callbacksTable;
        const char* path = paths[0];
        if (group == "load") return groupLoad(path);
        if (group == "lifecycle") return groupLifecycle(path);
        if (group == "positions") return groupPositions(path);
        if (group == "many-machines") return groupManyMachines(path);
        if (group == "session") return groupSession(path, options);
        fprintf(stderr, "pelmot-validate: unknown group %s\n", group.c_str());
        return 2;
    }

    int failedLibraries = 0;
    for (const char* path : paths) failedLibraries += validate(path, options);
    if (failedLibraries == 0)
        printf("pelmot-validate: %d libraries, all passed\n", int(paths.size()));
    else
        printf("pelmot-validate: %d of %d libraries failed\n", failedLibraries, int(paths.size()));
    return failedLibraries == 0 ? 0 : 1;
}
