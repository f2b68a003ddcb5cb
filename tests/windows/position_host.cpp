// A 32-bit Windows host that knows the machine libraries only by their binary contract, on the
// position-level host objects of tools/validate-windows/position.h, and checks our own libraries
// against the records the tests expect of them (tests/expected_records.h). It reads the exports and
// the records, drives the machines and runs the position cases with pelmot-validate.exe's own
// headers (pe_exports.h, records.h, machine.h, position_cases.h), so that the validator's cases run
// on our libraries here too.
//
//   position_host contract <library.dll>           the binary contract, checked
//   position_host session <library.dll> <output>   the scripted sessions of session.h
//   position_host runtime <runtime_probe.dll>      the plug-in runtime, checked
#include <stdlib.h>

#include "../../tools/validate-windows/machine.h"
#include "../../tools/validate-windows/pe_exports.h"
#include "../../tools/validate-windows/position.h"
#include "../../tools/validate-windows/position_cases.h"
#include "../../tools/validate-windows/records.h"
#include "../expected_records.h"
#include "session.h"

using namespace position;

namespace {

// ---------------------------------------------------------------------------------------------
// Checks

int failures = 0;
const char* currentSection = "";

void fail(const char* file, int line, const char* what) {
    ++failures;
    printf("FAILED [%s] %s:%d: %s\n", currentSection, file, line, what);
}

#define CHECK(condition)                                        \
    do {                                                        \
        if (!(condition)) fail(__FILE__, __LINE__, #condition); \
    } while (0)
#define CHECK_EQ(a, b)                                                                     \
    do {                                                                                   \
        const long long a_ = (long long)(a), b_ = (long long)(b);                          \
        if (a_ != b_) {                                                                    \
            char text_[256];                                                               \
            snprintf(text_, sizeof text_, "%s == %s (%lld against %lld)", #a, #b, a_, b_); \
            fail(__FILE__, __LINE__, text_);                                               \
        }                                                                                  \
    } while (0)

bool sameText(const char* a, const char* b) {
    if (a == NULL || b == NULL) return a == b;
    return strcmp(a, b) == 0;
}

#define CHECK_TEXT(a, b)                                                                                           \
    do {                                                                                                           \
        const char* a_ = (a);                                                                                      \
        const char* b_ = (b);                                                                                      \
        if (!sameText(a_, b_)) {                                                                                   \
            char text_[512];                                                                                       \
            snprintf(text_, sizeof text_, "%s is \"%s\", not \"%s\"", #a, a_ ? a_ : "(null)", b_ ? b_ : "(null)"); \
            fail(__FILE__, __LINE__, text_);                                                                       \
        }                                                                                                          \
    } while (0)

#define CHECK_EVENTS(expected)                   \
    do {                                         \
        const std::string names_ = eventNames(); \
        CHECK_TEXT(names_.c_str(), expected);    \
    } while (0)

bool openLibrary(const char* path, Library& library) {
    std::string error;
    if (openLibrary(path, library, error)) return true;
    printf("FAILED: %s: %s\n", path, error.c_str());
    return false;
}

}  // namespace

void position::stackMismatch(int position, int bytes) {
    char text[128];
    snprintf(text, sizeof text, "position %d left the stack %d bytes off", position, bytes);
    fail(__FILE__, __LINE__, text);
}

void position::forbiddenHostCall(int position) {
    printf("FAILED: a machine called HostCallbacks position %d\n", position);
    fflush(stdout);
    ExitProcess(3);
}

// The calls are not named: a failure here names its check instead.
void position::step(const char*, ...) {}

namespace {

// Each problem that a shared position case found, as a failure of the check that ran it.
void failEach(const char* file, int line, const std::vector<std::string>& problems) {
    for (const std::string& problem : problems) fail(file, line, problem.c_str());
}
#define CHECK_NONE(problems) failEach(__FILE__, __LINE__, problems)

// The records come from the tests' shared table; what this host adds is what only the raw
// object shows: which positions the machine replaces among 2, 7, 8 and 14 (the rest keep the
// frame's defaults).
struct MachineExpectation {
    const expected::Machine& records;
    bool ownTick, ownApplyAttributes, ownRunCommand, ownFormatValue;

    // Where the attribute block lies: at the first word boundary after the packed parameter
    // block; 0 when there is none and the header word is null.
    int attributeValuesOffset() const {
        return records.attributeCount != 0 ? (int(kHeaderSize) + records.blockSize() + 3) / 4 * 4 : 0;
    }
    // The index of "About..." among the commands; -1 when there is none.
    int aboutCommand() const {
        int index = 0;
        for (const char* line = records.commands; *line != '\0'; ++index) {
            const char* end = strchr(line, '\n');
            const size_t length = end != NULL ? size_t(end - line) : strlen(line);
            if (length == 8 && strncmp(line, "About...", 8) == 0) return index;
            line += length + (end != NULL ? 1 : 0);
        }
        return -1;
    }
};

const MachineExpectation kDelayExpected = {expected::kDelayRecords, true, true, true, true};
const MachineExpectation kDriveExpected = {expected::kDriveRecords, true, false, true, true};
// The frame's test machine replaces nothing but the hooks.
const MachineExpectation kTestmachine = {expected::kTestmachine, false, false, false, false};

const MachineExpectation* expectationFor(const char* path) {
    const MachineExpectation* all[] = {&kDelayExpected, &kDriveExpected, &kTestmachine};
    for (const MachineExpectation* e : all) {
        if (strstr(path, e->records.fullName) != NULL) return e;
    }
    return NULL;
}

// The header words and the value blocks, to see that an operation left them alone.
struct Snapshot {
    unsigned char bytes[kHeaderSize + 32];
    size_t size;
};
Snapshot snapshot(void* machine, const MachineExpectation& e) {
    Snapshot s;
    const int attributes = e.attributeValuesOffset();
    s.size =
        size_t(attributes != 0 ? attributes + 4 * e.records.attributeCount : int(kHeaderSize) + e.records.blockSize());
    CHECK(s.size <= sizeof s.bytes);
    if (s.size > sizeof s.bytes) s.size = sizeof s.bytes;
    memcpy(s.bytes, machine, s.size);
    return s;
}
bool same(const Snapshot& a, const Snapshot& b) { return a.size == b.size && memcmp(a.bytes, b.bytes, a.size) == 0; }

// ---------------------------------------------------------------------------------------------
// The contract

void checkRecords(const Library& library, const expected::Machine& e) {
    currentSection = "records";
    const void* info = library.getInfo();
    CHECK(info != NULL);
    if (info == NULL) return;
    CHECK(inImage(library, wordOf(info)));
    CHECK_EQ(wordAt(info, kMachineType), 2);
    CHECK_EQ(wordAt(info, kVersion), 15);
    CHECK_EQ(wordAt(info, kFlags), 16);
    CHECK_EQ(wordAt(info, kReserved1), 0);
    CHECK_EQ(wordAt(info, kReserved2), 0);
    CHECK_EQ(wordAt(info, kReserved3), 0);
    CHECK_EQ(wordAt(info, kReservedPointer), 0);
    CHECK_TEXT(pointerAt<const char>(info, kFullName), e.fullName);
    CHECK_TEXT(pointerAt<const char>(info, kShortName), e.shortName);
    CHECK_TEXT(pointerAt<const char>(info, kAuthor), e.author);
    CHECK_TEXT(pointerAt<const char>(info, kCommands), e.commands);

    CHECK_EQ(wordAt(info, kParameterCount), e.parameterCount);
    const void* parameters = pointerAt<const void>(info, kParameters);
    for (int i = 0; i < e.parameterCount && wordAt(info, kParameterCount) == Word(e.parameterCount); ++i) {
        const void* p = pointerAt<const void>(parameters, 4 * i);
        const expected::Parameter& x = e.parameters[i];
        CHECK_EQ(wordAt(p, kValueType), x.valueType);
        CHECK_TEXT(pointerAt<const char>(p, kName), x.name);
        CHECK_EQ(wordAt(p, kDescription), wordAt(p, kName));
        CHECK_EQ(int32_t(wordAt(p, kMin)), x.minValue);
        CHECK_EQ(int32_t(wordAt(p, kMax)), x.maxValue);
        CHECK_EQ(int32_t(wordAt(p, kNoValue)), x.noValue);
        CHECK_EQ(wordAt(p, kParameterFlags), 2);
        CHECK_EQ(int32_t(wordAt(p, kDefault)), x.defaultValue);
    }
    CHECK_EQ(wordAt(info, kAttributeCount), e.attributeCount);
    if (e.attributeCount == 0) {
        CHECK_EQ(wordAt(info, kAttributes), 0);
    } else if (wordAt(info, kAttributes) != 0 && wordAt(info, kAttributeCount) == Word(e.attributeCount)) {
        for (int i = 0; i < e.attributeCount; ++i) {
            const void* a = pointerAt<const void>(pointerAt<const void>(info, kAttributes), 4 * i);
            const expected::Attribute& x = e.attributes[i];
            CHECK_TEXT(pointerAt<const char>(a, kAttributeName), x.name);
            CHECK_EQ(int32_t(wordAt(a, kAttributeMin)), x.minValue);
            CHECK_EQ(int32_t(wordAt(a, kAttributeMax)), x.maxValue);
            CHECK_EQ(int32_t(wordAt(a, kAttributeDefault)), x.defaultValue);
        }
    }
    CHECK(library.getInfo() == info);
}

void checkConstruction(const Library& library, const MachineExpectation& e) {
    currentSection = "construction";
    events.clear();
    void* m = create(library);
    CHECK(m != NULL);
    if (m == NULL) return;
    const Word table = wordAt(m, 0);
    const Word extensionTable = wordAt(m, kExtension);
    CHECK(inImage(library, table));
    CHECK(inImage(library, extensionTable));
    // Every position of both tables leads into the library's code.
    for (int i = 0; i <= 24; ++i) CHECK(inImage(library, wordOf(entry(m, i))));
    for (int i = 0; i < 42; ++i) CHECK(inImage(library, wordOf(entry(static_cast<char*>(m) + kExtension, i))));
    CHECK_EQ(wordAt(m, kGlobalValuesWord), wordOf(m) + kHeaderSize);
    CHECK_EQ(wordAt(m, kReservedValuesWord), 0);
    CHECK_EQ(wordAt(m, kAttributeValuesWord),
             e.attributeValuesOffset() != 0 ? wordOf(m) + Word(e.attributeValuesOffset()) : 0);
    CHECK_EQ(wordAt(m, kHostTimingWord), 0);
    CHECK_EQ(wordAt(m, kHostCallbacksWord), 0);
    CHECK_EQ(wordAt(m, kWorkHelperWord), 0);
    CHECK_EQ(wordAt(m, kExtensionHelperWord), 0);

    // Two machines, two value blocks.
    void* other = create(library);
    CHECK(other != NULL && other != m);
    if (other != NULL) {
        unsigned char* mine = pointerAt<unsigned char>(m, kGlobalValuesWord);
        unsigned char* theirs = pointerAt<unsigned char>(other, kGlobalValuesWord);
        CHECK(theirs == static_cast<unsigned char*>(other) + kHeaderSize);
        memset(mine, 0x11, 6);
        memset(theirs, 0x22, 6);
        CHECK_EQ(mine[0], 0x11);
        destroy(other);
    }

    // Deleted without Init: no helper, and not one call on the host.
    attach(m);
    destroy(m);
    CHECK_EQ(events.size(), 0);
}

void checkInit(const Library& library) {
    currentSection = "Init";
    const int32_t arguments[] = {0, 42, -1, INT32_MIN};
    for (int32_t argument : arguments) {
        void* m = create(library);
        attach(m);
        events.clear();
        callVoidAt(m, 1, Word(argument));
        Helper* h = callbacks.lastHelper;
        const Word extension = wordOf(m) + kExtension;
        CHECK_EVENTS("AcquireHelper RegisterExtension Helper.Init Helper.10");
        if (events.size() == 4) {
            CHECK_EQ(events[0].args[0], 0xFFFFFFFFu);
            CHECK_EQ(events[0].args[1], 0xFFFFFFFFu);
            // The host receives word 7, with the back pointer and the extension's helper set.
            CHECK_EQ(events[1].args[0], extension);
            CHECK_EQ(events[1].args[1], wordOf(m));
            CHECK_EQ(events[1].args[2], wordOf(h));
            CHECK_EQ(events[2].args[0], Word(argument));
            CHECK_EQ(events[3].args[0], 1);  // InitHook's first step
        }
        CHECK_EQ(wordAt(m, kWorkHelperWord), wordOf(h));
        CHECK_EQ(wordAt(m, kExtensionHelperWord), wordOf(h));
        CHECK(h->machine == m);
        CHECK(callbacks.extension == reinterpret_cast<void*>(uintptr_t(extension)));
        // GetExtension, position 19: the same address every time.
        CHECK_EQ(wordOf(callAt<void*>(m, 19)), extension);
        CHECK_EQ(wordOf(callAt<void*>(m, 19)), extension);

        // Deleted after Init: the helper once, through its position 0 with flags 1.
        events.clear();
        destroy(m);
        CHECK_EVENTS("Helper.Delete");
        CHECK_EQ(h->deletions, 1);
        CHECK_EQ(h->lastDeleteFlags, 1);
    }
}

void* initialised(const Library& library) {
    void* m = create(library);
    attach(m);
    callVoidAt(m, 1, Word(0));
    events.clear();
    return m;
}

// Positions that do nothing (or answer a constant) in the frame, called with every kind of value:
// pelmot-validate.exe's cases, and the positions among 2, 7, 8 and 14 that the machine keeps.
void checkDefaults(const Library& library, const MachineExpectation& e) {
    currentSection = "defaults";
    void* m = initialised(library);
    for (Word v : kDefaultValues) {
        const Snapshot before = snapshot(m, e);
        CHECK_NONE(defaultProblems(m, v));
        if (!e.ownTick) callVoidAt(m, 2);
        if (!e.ownApplyAttributes) callVoidAt(m, 7);
        if (!e.ownRunCommand) callVoidAt(m, 8, v);
        if (!e.ownFormatValue) CHECK(callAt<const char*>(m, 14, v, v) == NULL);
        CHECK(same(before, snapshot(m, e)));
        CHECK_EQ(events.size(), 0);
        // Position 6 goes to helper position 9.
        CHECK_NONE(defaultToHelperProblems(m, v));
    }
    destroy(m);
}

// Work and WorkDual go to helper positions 6 and 7 through word 6; the extension's forwarders to
// positions 1, 2, 3, 5 and 4 through the extension's own word, with 6 and 8 crossing over:
// pelmot-validate.exe's cases.
void checkForwarding(const Library& library, const MachineExpectation& e) {
    currentSection = "forwarding";
    void* m = initialised(library);
    CHECK_NONE(workForwardingProblems(m, callbacks.lastHelper));
    CHECK_NONE(extensionForwardingProblems(m));

    // The positions that do nothing, after Init.
    events.clear();
    const Snapshot before = snapshot(m, e);
    CHECK_NONE(extensionDefaultProblems(m));
    CHECK(same(before, snapshot(m, e)));
    CHECK_EQ(events.size(), 0);
    destroy(m);

    // And before Init.
    void* fresh = create(library);
    attach(fresh);
    events.clear();
    CHECK_NONE(extensionDefaultProblems(fresh));
    CHECK_EQ(events.size(), 0);
    destroy(fresh);
}

// The operations each machine replaces, through its library: value texts from the runtime's
// snprintf, the about text through ShowMessage.
void checkOwnOperations(const Library& library, const MachineExpectation& e) {
    currentSection = "own operations";
    void* m = initialised(library);
    void* other = initialised(library);
    const char* buffer = NULL;
    for (int i = 0; i < e.records.valueTextCount; ++i) {
        const expected::ValueText& f = e.records.valueTexts[i];
        const char* text = callAt<const char*>(m, 14, f.parameter, f.value);
        CHECK_TEXT(text, f.text);
        if (text != NULL && buffer == NULL) buffer = text;
        if (text != NULL) CHECK(text == buffer);  // the library's one buffer
    }
    if (buffer != NULL) {
        CHECK(inImage(library, wordOf(buffer)));
        const expected::ValueText& f = e.records.valueTexts[0];
        CHECK(callAt<const char*>(other, 14, f.parameter, f.value) == buffer);
    }
    events.clear();
    for (int32_t command = -1; command <= 3; ++command) callVoidAt(m, 8, command);
    if (e.aboutCommand() >= 0) {
        CHECK_EVENTS("ShowMessage");
        events.clear();
        callVoidAt(m, 8, int32_t(e.aboutCommand()));
        CHECK_EQ(events.size(), 1);
        if (events.size() == 1) {
            CHECK(events[0].text.size() > 0);
            CHECK(inImage(library, events[0].args[0]));
        }
    } else {
        CHECK_EQ(events.size(), 0);
    }
    destroy(other);
    destroy(m);
}

int runContract(const char* path) {
    const MachineExpectation* e = expectationFor(path);
    if (e == NULL) {
        printf("FAILED: no expectations for %s\n", path);
        return 1;
    }
    callbacks.table = callbacksTable;
    currentSection = "exports";
    const std::string exports = exportProblems(readExports(fullPath(path)));
    if (!exports.empty()) fail(__FILE__, __LINE__, exports.c_str());
    Library library;
    if (!openLibrary(path, library)) return 1;
    const void* info = library.getInfo();
    currentSection = "records";
    std::vector<std::string> notes;
    CHECK_NONE(recordProblems(info, &notes));
    CHECK_EQ(notes.size(), 0);  // our texts are ASCII
    checkRecords(library, e->records);
    checkConstruction(library, *e);
    checkInit(library);
    checkDefaults(library, *e);
    checkForwarding(library, *e);
    checkOwnOperations(library, *e);
    currentSection = "unload";
    CHECK(library.getInfo() == info);
    CHECK(FreeLibrary(library.module) != 0);
    const char* name = path;
    for (const char* c = path; *c != '\0'; ++c) {
        if (*c == '/' || *c == '\\') name = c + 1;
    }
    CHECK(GetModuleHandleA(name) == NULL);
    // Loaded again, the library starts afresh.
    Library again;
    CHECK(openLibrary(path, again));
    if (again.module != NULL) {
        checkRecords(again, e->records);
        CHECK(FreeLibrary(again.module) != 0);
    }
    printf("%s: %s, %d failures\n", path, failures == 0 ? "contract kept" : "CONTRACT BROKEN", failures);
    return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Sessions

// The scripted sessions' host, on a machine driven by pelmot-validate.exe's own machine.h and
// described by its records.h.
class PositionHost : public session::Host {
public:
    PositionHost(const Library& library) : records_(describe(library.getInfo())) {
        description_ = session::Description();
        description_.parameterCount = int(records_.parameters.size());
        for (int i = 0; i < description_.parameterCount; ++i) {
            const Parameter& p = records_.parameters[size_t(i)];
            description_.parameters[i] = {p.minValue, p.maxValue};
            pending_.push_back(Word(p.defaultValue));
            hasPending_.push_back(true);
        }
        description_.attributeCount = int(records_.attributes.size());
        // As session_linux.cpp counts them: one more than the line feeds.
        description_.commandCount = 1;
        for (const char* c = pointerAt<const char>(library.getInfo(), kCommands); *c != '\0'; ++c)
            description_.commandCount += *c == '\n';
        firstMessage_ = callbacks.messages.size();
        CHECK(createMachine(library, machine_));
        initMachine(machine_);
        for (int i = 0; i < description_.attributeCount; ++i) {
            const Attribute& a = records_.attributes[size_t(i)];
            description_.attributes[i] = {a.minValue, a.maxValue};
            setAttribute(i, a.defaultValue);
        }
        applyAttributes();
    }
    ~PositionHost() { deleteMachine(machine_); }

    const session::Description& description() const { return description_; }

    void setTiming(int32_t samplesPerSecond, int32_t samplesPerTick) override {
        position::setTiming(machine_, samplesPerSecond, samplesPerTick);
    }
    void setParameter(int index, int32_t value) override {
        pending_[size_t(index)] = Word(value);
        hasPending_[size_t(index)] = true;
    }
    // The values set since the last Tick, the no-value sentinel for the others.
    void tick() override {
        std::vector<Word> values;
        for (size_t i = 0; i < pending_.size(); ++i) {
            values.push_back(hasPending_[i] ? pending_[i] : Word(records_.parameters[i].noValue));
            hasPending_[i] = false;
        }
        tickMachine(machine_, records_, values);
    }
    void setAttribute(int index, int32_t value) override {
        setWordAt(pointerAt<void>(machine_.object, kAttributeValuesWord), 4 * index, Word(value));
    }
    void applyAttributes() override { callVoidAt(machine_.object, 7); }
    bool work(float* frames, int32_t count, int32_t mode) override {
        return callAt<bool>(machine_.object, 3, frames, count, mode);
    }
    void runCommand(int32_t index) override { callVoidAt(machine_.object, 8, index); }
    const char* formatValue(int32_t parameter, int32_t value) override {
        return callAt<const char*>(machine_.object, 14, parameter, value);
    }
    int messageCount() override { return int(callbacks.messages.size() - firstMessage_); }
    const char* message(int index) override { return callbacks.messages[firstMessage_ + size_t(index)].c_str(); }

private:
    Description records_;
    Machine machine_;
    session::Description description_;
    std::vector<Word> pending_;
    std::vector<bool> hasPending_;
    size_t firstMessage_;
};

int runSessions(const char* path, const char* output) {
    callbacks.table = callbacksTable;
    Library library;
    if (!openLibrary(path, library)) return 1;
    FILE* out = fopen(output, "wb");
    if (out == NULL) {
        printf("FAILED: cannot write %s\n", output);
        return 1;
    }
    for (uint32_t seed : session::kSeeds) {
        PositionHost host(library);
        session::run(host, host.description(), seed, out);
    }
    const bool written = fclose(out) == 0;
    const bool unloaded = FreeLibrary(library.module) != 0;
    return written && unloaded && failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// The runtime

int runRuntime(const char* path) {
    typedef int (*InitCount)();
    typedef void (*WatchExit)(int*);
    typedef int (*Snprintf)(char*, size_t, int);
    typedef char* (*New)(size_t);
    typedef void (*Delete)(char*);
    for (int load = 0; load < 2; ++load) {
        currentSection = load == 0 ? "runtime, first load" : "runtime, second load";
        HMODULE module = LoadLibraryA(path);
        CHECK(module != NULL);
        if (module == NULL) break;
        InitCount initCount = resolve<InitCount>(module, "ProbeInitCount");
        WatchExit watchExit = resolve<WatchExit>(module, "ProbeWatchExit");
        Snprintf probeSnprintf = resolve<Snprintf>(module, "ProbeSnprintf");
        New probeNew = resolve<New>(module, "ProbeNew");
        Delete probeDelete = resolve<Delete>(module, "ProbeDelete");
        CHECK(initCount && watchExit && probeSnprintf && probeNew && probeDelete);
        if (!(initCount && watchExit && probeSnprintf && probeNew && probeDelete)) break;

        // The static initialiser ran once, at load, before anything was called.
        CHECK_EQ(initCount(), 101);

        // snprintf: "1234:text" is 9 characters.
        struct Case {
            size_t size;
            const char* text;
        };
        const Case cases[] = {{32, "1234:text"}, {10, "1234:text"}, {9, "1234:tex"}, {5, "1234"}, {1, ""}};
        for (const Case& c : cases) {
            char buffer[40];
            memset(buffer, '#', sizeof buffer);
            CHECK_EQ(probeSnprintf(buffer, c.size, 1234), 9);
            CHECK_TEXT(buffer, c.text);
            CHECK(buffer[c.size] == '#');  // nothing written past the size
        }
        char untouched = '#';
        CHECK_EQ(probeSnprintf(&untouched, 0, 1234), 9);
        CHECK(untouched == '#');

        // operator new: memory when there is some, null when there is none.
        char* some = probeNew(100);
        CHECK(some != NULL);
        if (some != NULL) memset(some, 1, 100);
        probeDelete(some);
        CHECK(probeNew(size_t(0xFFFFFFF0u)) == NULL);

        // The static object's destructor runs at FreeLibrary, once.
        int exits = 0;
        watchExit(&exits);
        CHECK(FreeLibrary(module) != 0);
        CHECK_EQ(exits, 1);
    }
    printf("%s: %s, %d failures\n", path, failures == 0 ? "runtime works" : "RUNTIME BROKEN", failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc == 3 && strcmp(argv[1], "contract") == 0) return runContract(argv[2]);
    if (argc == 4 && strcmp(argv[1], "session") == 0) return runSessions(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "runtime") == 0) return runRuntime(argv[2]);
    printf("usage: position_host contract <library.dll> | session <library.dll> <output> | runtime <probe.dll>\n");
    return 2;
}
