// pelmot-validate.exe's groups of checks, each the body of a child process: the load, the
// description, the lifecycle, the positions, many machines at once, and the seeded session.
#include <math.h>

#include <set>

#include "../validate/session_random.h"
#include "position_cases.h"
#include "records.h"
#include "validator.h"

namespace validator {

// The first text of each group is what runGroupBody compares; the list holds the names that the
// group's body gives to begin(), in the order it begins them. A check that is added or renamed
// must change in both places.
const std::vector<Group> kGroups = {
    {"load", {"load"}},
    {"description", {"records", "getinfo-stable"}},
    {"lifecycle", {"header", "init", "delete"}},
    {"positions", {"defaults", "forwarding", "stack"}},
    {"many-machines", {"many-machines"}},
    {"session", {"finite-output", "work-bounds", "host-timing", "commands", "value-texts", "independent"}},
};

namespace {

using pelmot::validate::Random;

// The page size of x86. readText lets no single read cross such a boundary.
const size_t kPage = 4096;
// groupManyMachines deletes its machines in a written-out order of the indexes 0 to 7, so a larger
// number here needs a longer list there.
const int kMachinesAtOnce = 8;
// At least 2, since runners 0 and 1 of the session are the twins.
const int kSessionMachines = 4;

// A machine created, or started as a host starts one; false, with the problem noted, when
// CreateMachine returned null.
bool created(const Library& library, Machine& m) {
    if (createMachine(library, m)) return true;
    problem("CreateMachine returned null");
    return false;
}

bool started(const Library& library, const Description& d, Machine& m) {
    if (startMachine(library, d, m)) return true;
    problem("CreateMachine returned null");
    return false;
}

// A text in memory the library may have given up: 1 with the text when it ends within `limit`
// bytes, 0 with the first `limit` bytes when it does not, -1 when it cannot be read.
int readText(const char* pointer, size_t limit, std::string& text) {
    text.clear();
    while (text.size() < limit) {
        const char* at = pointer + text.size();
        // Stops each read at the next page boundary, so that a text ending just before an
        // unreadable page is still read whole. A pointer ending in 0xFF0 gives a chunk of 16 bytes
        // first and then up to 4096, each cut to what is left of the limit.
        const size_t chunk = std::min<size_t>(kPage - uintptr_t(at) % kPage, limit - text.size());
        char buffer[kPage];
        SIZE_T got = 0;
        // ReadProcessMemory on the own process reports bad memory by its return value, where a
        // plain read would raise an access violation. A partial read counts as unreadable too.
        if (!ReadProcessMemory(GetCurrentProcess(), at, buffer, chunk, &got) || got != chunk) return -1;
        const char* end = static_cast<const char*>(memchr(buffer, 0, chunk));
        if (end != NULL) {
            text.append(buffer, size_t(end - buffer));
            return 1;
        }
        text.append(buffer, chunk);
    }
    return 0;
}

// Overwrites the stack below the caller, as later calls would: a text left on it changes.
__attribute__((noinline)) void scribbleStack() {
    // volatile keeps these stores, which nothing reads back, from being optimised away.
    volatile unsigned char below[16384];
    for (size_t i = 0; i < sizeof below; ++i) below[i] = 0x5A;
}

// FormatValue's texts: each must be a terminated text without control bytes, and stay as it was
// until the library's next FormatValue call, whatever other calls (Work, Tick, GetInfo) come
// between; never compared across a FormatValue call.
struct ValueTexts {
    // calls counts every take(), texts those that returned a pointer, and highTexts the texts with
    // high bytes but no control byte.
    long calls = 0, texts = 0, highTexts = 0;
    size_t longest = 0;
    std::string fault, firstHigh;
    // True while there is a text for check() to compare: pointer is where the library put it, text
    // the copy made at the time, and call its name for a message.
    bool held = false;
    const char* pointer = NULL;
    std::string text, call;

    // The first fault stays, so that the report names the earliest call that went wrong.
    void found(const std::string& what) {
        if (fault.empty()) fault = what;
    }

    long rate = 0;  // in the session, for the steps

    // Calls position 14, copies the result while it is still intact, judges it, and holds it for
    // check(). held goes false before the call, because the library may reuse its buffer from then
    // on, and turns true again only for a text that was read to its terminator. A text with a
    // control byte is a fault but is held all the same.
    __attribute__((noinline)) void take(Machine& m, int32_t parameter, int32_t value) {
        step("rate %ld Hz: FormatValue(%ld, %ld)", rate, long(parameter), long(value));
        held = false;
        const char* result = callAt<const char*>(m.object, 14, parameter, value);
        // A text on this thread's stack is copied before any call, which would overwrite it.
        const NT_TIB* tib;
        // On 32-bit Windows FS leads to the thread's information block, whose own address stands
        // at offset 0x18. StackLimit and StackBase in it bound the stack in use.
        __asm__("movl %%fs:0x18, %0" : "=r"(tib));  // NtCurrentTeb(), without a call
        const char* low = static_cast<const char*>(tib->StackLimit);
        const char* high = static_cast<const char*>(tib->StackBase);
        const bool onStack = result != NULL && result >= low && result < high;
        char copy[kMaxValueText + 2];
        size_t length = 0;
        // Written out because the frame of a string function could land on the text. It stops at
        // the terminator, at the top of the stack, or with length at kMaxValueText + 1; the last
        // two count as not terminated.
        if (onStack)
            while (length <= kMaxValueText && result + length < high && (copy[length] = result[length]) != '\0')
                ++length;
        ++calls;
        if (result == NULL) return;
        ++texts;
        std::string bytes;
        int readable = 1;
        if (onStack) {
            bytes.assign(copy, length);
            readable = length <= kMaxValueText && result + length < high ? 1 : 0;
        } else {
            // One byte more than the longest text, so that a text of exactly kMaxValueText
            // characters still has its terminator read.
            readable = readText(result, kMaxValueText + 1, bytes);
        }
        const std::string named = format("FormatValue(%ld, %ld)", long(parameter), long(value));
        if (readable < 0) {
            found(named + format(" returned 0x%08lX, which cannot be read", (unsigned long)wordOf(result)));
            return;
        }
        if (readable == 0) {
            found(named + format(" returned a text not terminated within %u characters", unsigned(kMaxValueText)));
            return;
        }
        longest = std::max(longest, bytes.size());
        const std::string control = controlByte(bytes, false);
        if (!control.empty()) found(named + " returned a text with " + control + ": " + quoted(bytes));
        // The counter sits last in the condition, so it rises only for texts that pass the two
        // tests before it, and firstHigh is written for the first of them alone.
        if (control.empty() && hasHighBytes(bytes) && highTexts++ == 0)
            firstHigh = named + " returned " + quoted(bytes);
        held = true;
        pointer = result;
        text = bytes;
        call = named;
        // A text left in a dead stack frame is overwritten now, so that check() finds it changed
        // without depending on how deep the next call happens to reach.
        scribbleStack();
    }

    // After a call that is not FormatValue (the step names it): the text last given is still
    // there.
    void check() {
        if (!held) return;
        std::string now;
        // Reads one byte past the old length: a text that kept its characters but lost its
        // terminator then gives 0 and not 1, and is reported as changed.
        const int readable = readText(pointer, text.size() + 1, now);
        if (readable == 1 && now == text) return;
        // Lets go of the text, so that one change is not reported again after each later call.
        held = false;
        if (readable < 0)
            found("the text of " + call + " (" + quoted(text) + ") could no longer be read after " + currentStep +
                  ", though it must stay valid until the library's next FormatValue");
        else
            found("the text of " + call + " (" + quoted(text) + ") changed to " + quoted(now) + " after " +
                  currentStep + ", though it must stay as it was until the library's next FormatValue");
    }
};

// What a group's process holds of the library. info points to the records that GetInfo returned;
// description is filled by loadSound once they proved sound, so the load and description groups
// leave it empty.
struct Loaded {
    Library library;
    const void* info = NULL;
    Description description;
};

// Loads the library; false with the reason in `error` otherwise.
bool load(const char* path, Loaded& loaded, std::string& error) {
    step("loading the library (LoadLibraryEx)");
    const bool opened = openLibrary(path, loaded.library, error);
    // Copied before the result is looked at, so the two globals match what openLibrary filled in
    // even when it failed.
    libraryBegin = loaded.library.imageBegin;
    libraryEnd = loaded.library.imageEnd;
    if (!opened) return false;
    step("GetInfo");
    loaded.info = loaded.library.getInfo();
    if (loaded.info == NULL) {
        error = "GetInfo returned null";
        return false;
    }
    return true;
}

// For the groups after the first two, which run only on a library that loaded and had sound
// records: loads it again and reads its records; false, with its group failed, otherwise.
bool loadSound(const char* group, const char* path, Loaded& loaded) {
    std::string error;
    if (!load(path, loaded, error)) {
        // Sent directly under the group's name, since none of the group's checks has begun at this
        // point.
        send('F', group, "the library did not load again: " + error);
        return false;
    }
    // This process has loaded the library anew, so the verdict of the description group is not
    // carried over. describe() below follows the records and needs them sound here.
    const std::vector<std::string> unsound = recordProblems(loaded.info);
    if (!unsound.empty()) {
        send('F', group, "the records were not sound in this process: " + join(unsound, "; "));
        return false;
    }
    loaded.description = describe(loaded.info);
    return true;
}

void groupLoad(const char* path, Loaded& loaded) {
    begin("load");
    std::string error;
    if (!load(path, loaded, error)) {
        problem(error);
        finish("");
        return;
    }
    // The records must be static data of the library: an address elsewhere, on the heap for
    // instance, is a problem.
    if (!inImage(loaded.library, wordOf(loaded.info))) problem("GetInfo's records lie outside the library's image");
    finish("loaded from " + std::string(path) +
           "; GetInfo and CreateMachine resolved; GetInfo gave records inside the library's image");
}

void groupDescription(const char* path, Loaded& loaded) {
    std::string error;
    if (!load(path, loaded, error)) {
        send('F', "description", "the library did not load again: " + error);
        return;
    }
    begin("records");
    step("reading the records");
    std::vector<std::string> notes;
    // Two results come back: the returned faults become problems of the check, while notes only
    // feeds the note below.
    problem(recordProblems(loaded.info, &notes));
    const bool sound = !hasProblems();
    Description d;
    std::vector<std::string> commands;
    // describe() and commandsOf() follow pointers in the records, so they run on sound records
    // only. Otherwise d stays empty, and the function ends after this check.
    if (sound) {
        d = describe(loaded.info);
        for (const std::string& command : commandsOf(pointerAt<const char>(loaded.info, kCommands)))
            commands.push_back(escaped(command));
    }
    finish(quoted(d.fullName.c_str()) + ", " + counted(int(d.parameters.size()), "parameter") + ", " +
           counted(int(d.attributes.size()), "attribute") + ", " + counted(d.commandCount, "command") +
           (commands.empty() ? "" : " (" + join(commands) + ")") + ", all well formed");
    if (!notes.empty())
        note("records", "bytes above 127, shown escaped, which the host shows in its own code page: " + join(notes));
    if (!sound) return;

    begin("getinfo-stable");
    // The records' bytes before any machine exists; compare() sets every later GetInfo against
    // this copy. Contents are compared only when the address is the same, so one call gives at
    // most one problem.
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
            // Ends the creating at the first failure; the two loops below pass over machines whose
            // object is null.
            if (!started(loaded.library, d, m)) break;
            compare("with machines alive");
        }
        float frames[512];
        for (Machine& m : machines) {
            if (m.object == NULL) continue;
            tickMachine(m, d, defaults(d));
            // Each mode from 0 to 3 gets 256 stereo frames, which are 512 floats. The block is
            // filled again each time, as the call before may have changed it.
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
}

void groupLifecycle(const char* path, Loaded& loaded) {
    if (!loadSound("lifecycle", path, loaded)) return;
    const Library& library = loaded.library;
    const Description& d = loaded.description;

    begin("header");
    // Three objects one after another, up to the first that shows a problem.
    for (int round = 0; round < 3 && !hasProblems(); ++round) {
        step("CreateMachine, object %d", round);
        // The bare object, without Init, so that the header words are seen as CreateMachine left
        // them.
        void* object = create(library);
        if (object == NULL) {
            problem("CreateMachine returned null");
            break;
        }
        // Header words are 4 bytes wide, so word 3 is read at byte 12. Only null against not null
        // is compared, and the message tells what was found, the opposite of what was wanted.
        auto expect = [&](int index, bool wantSet, const char* what) {
            if ((wordAt(object, 4 * index) != 0) != wantSet)
                problem(format("word %d (%s) is %s", index, what, wantSet ? "null" : "not null"));
        };
        expect(0, true, "operation table");
        // Without parameters nothing is asked of globalValues, set or null. attributeValues is
        // stricter: it must be null when there are no attributes.
        if (!d.parameters.empty()) expect(1, true, "globalValues");
        expect(2, false, "reserved");
        expect(3, !d.attributes.empty(), "attributeValues");
        expect(4, false, "hostTiming");
        expect(5, false, "hostCallbacks");
        expect(6, false, "workHelper");
        expect(7, true, "extension table");
        expect(8, false, "extension's workHelper");
        // The address ranges and tables below are taken from these words, so a word in the wrong
        // state ends the round first.
        if (hasProblems()) break;
        const Word base = wordOf(object), global = wordAt(object, kGlobalValuesWord),
                   attributes = wordAt(object, kAttributeValuesWord);
        // One 4-byte word for each attribute: three attributes make a block of 12 bytes.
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
        // hasProblems() in the condition does two things: no entry is read through a table just
        // found outside the image, and the loop ends at the first entry that leads astray.
        for (int i = 0; i < kMachinePositions && !hasProblems(); ++i)
            if (!inImage(library, wordOf(entry(object, i))))
                problem(format("operation %d leads outside the library", i));
        // The extension lies inside the machine and begins with its own table pointer, so its
        // address can go to entry() as an object's does.
        void* extension = static_cast<char*>(object) + kExtension;
        for (int i = 0; i < kExtensionPositions && !hasProblems(); ++i)
            if (!inImage(library, wordOf(entry(extension, i))))
                problem(format("extension operation %d leads outside the library", i));
        Machine m;
        m.object = object;
        // Attached only for the deletion, after all the words have been checked.
        attachTo(m);
        deleteMachine(m);
    }
    finish("tables inside the library, value blocks set, words 2, 4, 5, 6 and 8 null after CreateMachine");

    begin("init");
    // Differing values, negative ones among them, show whether the argument is really passed on: a
    // machine that always gave its helper 0 would pass with the first and fail with 42.
    for (int32_t argument : {int32_t(0), int32_t(42), int32_t(-1), INT32_MIN}) {
        Machine m;
        if (!created(library, m)) break;
        // events records what the machine calls on the host. Emptied right before Init, its entry
        // 0 is the first call that Init makes.
        events.clear();
        initMachine(m, Word(argument));
        const std::string when = format("Init(%ld): ", long(argument));
        const Word extension = wordOf(m.object) + kExtension;
        Helper* h = m.helper;
        // The size is tested first, so that the three indexed reads stay in bounds. The order of
        // the calls matters as much as their names.
        if (events.size() < 3 || events[0].name != "AcquireHelper" || events[1].name != "RegisterExtension" ||
            events[2].name != "Helper.Init") {
            problem(when + "the host saw \"" + eventNames() +
                    "\" instead of AcquireHelper RegisterExtension Helper.Init");
        } else {
            if (events[0].args[0] != 0xFFFFFFFFu || events[0].args[1] != 0xFFFFFFFFu)
                problem(when + "AcquireHelper was not given -1, -1");
            if (events[1].args[0] != extension) problem(when + "RegisterExtension was not given header word 7");
            // args[1] and args[2] are noted at the moment of registration. The pointers as they
            // stand after Init could not show whether they were set in time; that later state is
            // tested separately below.
            if (events[1].args[1] != wordOf(m.object))
                problem(when + "the helper's back pointer was not the machine when the extension was registered");
            if (events[1].args[2] != wordOf(h))
                problem(when + "the extension did not hold the helper when it was registered");
            if (events[2].args[0] != Word(argument))
                problem(when + "the helper's Init did not receive Init's argument unchanged");
            // Past the three fixed calls the machine may go on using its helper, but may neither
            // delete it nor call anything else of the host. rfind with position 0 tests for the
            // prefix "Helper.".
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
        // Asked twice, since the answer must be the same address each time.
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
        // created() and not started(): without Init the machine has acquired no helper, so its
        // deletion has nothing to hand back and must leave events empty.
        if (created(library, m)) {
            events.clear();
            deleteMachine(m);
            if (!events.empty()) problem("without Init the deletion called " + eventNames());
        }
    }
    {
        Machine m;
        if (started(library, d, m)) {
            tickMachine(m, d, defaults(d));
            float frames[64] = {0};
            work(m, frames, 32, 3);
            // Taken before the deletion, as its delete flags are read afterwards.
            Helper* h = m.helper;
            events.clear();
            deleteMachine(m);
            // eventNames() gives all recorded names as one text, so equality with this single name
            // also rules out a second deletion and any other call.
            if (eventNames() != "Helper.Delete")
                problem("after Init the deletion called \"" + eventNames() + "\", not the helper's deletion once");
            else if (h->lastDeleteFlags != 1)
                problem(format("the helper was deleted with flags %lu, not 1", (unsigned long)h->lastDeleteFlags));
        }
    }
    finish("without Init nothing called; after Init the WorkHelper deleted once, with flags 1, and nothing else");
}

// The positions whose defaults every machine keeps, called with every kind of value; the
// forwarding of Work, WorkDual and the extension to the helper; and every call's stack.
void groupPositions(const char* path, Loaded& loaded) {
    if (!loadSound("positions", path, loaded)) return;
    const Library& library = loaded.library;
    const Description& d = loaded.description;

    begin("defaults");
    Machine m;
    if (started(library, d, m)) {
        tickMachine(m, d, defaults(d));
        for (Word v : kDefaultValues) {
            // Taken anew for each value, so that a change is reported with the value that caused
            // it.
            const std::string before = snapshot(m, d);
            events.clear();
            problem(defaultProblems(m.object, v));
            if (snapshot(m, d) != before)
                problem(format("a position changed the header or the value blocks (value 0x%08lX)", (unsigned long)v));
            if (!events.empty()) problem("the positions with defaults called the host: " + eventNames());
            // Stands after the snapshot and event tests, which therefore judge the calls of
            // defaultProblems alone.
            problem(defaultToHelperProblems(m.object, v));
        }
        // The machine's own operations, for the stack: every command, FormatValue of every
        // parameter, ApplyAttributes, GetExtension and Work.
        for (int32_t c = -1; c <= d.commandCount; ++c) {
            // The index runs from -1 to commandCount inclusive, one outside at either end: with 3
            // commands, from -1 to 3. The FormatValue loop below does the same with the
            // parameters.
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
    // The first machine has been deleted; the same variable now takes a new one.
    if (started(library, d, m)) {
        problem(workForwardingProblems(m.object, m.helper));
        problem(extensionForwardingProblems(m.object));
        // Drops what the two forwarding tests recorded, so that the events and the snapshot below
        // concern the extension's default positions only.
        events.clear();
        const std::string before = snapshot(m, d);
        problem(extensionDefaultProblems(m.object));
        if (snapshot(m, d) != before) problem("an extension position changed the header or the value blocks");
        if (!events.empty()) problem("the extension's positions with defaults called the host: " + eventNames());
        deleteMachine(m);
    }
    finish(
        "Work and WorkDual to the helper's positions 6 and 7 (AL alone is the answer), the extension's forwarders "
        "through word 8, its other positions at their defaults");

    begin("stack");
    // Makes no calls of its own but reports what has gathered in stackMismatches, one problem for
    // each position with its first mismatch and the number of calls. It has to stay behind the
    // other two checks, or their calls would be missing from it.
    for (const auto& [position, mismatch] : stackMismatches)
        problem(format("position %d ", position) + mismatch.first + format(" (%d calls)", mismatch.calls));
    finish(format("every call of the %d operation and %d extension positions popped exactly its arguments",
                  kMachinePositions, kExtensionPositions));
}

// Distinct in-range values per machine, so that a write through one block shows in no other.
Word patternValue(const Parameter& p, int machine, int parameter) {
    // 64 bits wide, since a full int32_t range spans 2^32 values. The result wraps inside the
    // range: machine 2 and parameter 5 give 14 + 15 + 1 = 30, which is value 30 in 0..127 and
    // value 0 in 0..1.
    const int64_t span = int64_t(p.maxValue) - p.minValue + 1;
    return Word(p.minValue + (machine * 7 + parameter * 3 + 1) % span);
}

int32_t patternValue(const Attribute& a, int machine) {
    // Follows the machine's number alone: in 10..13, machines 0 to 5 get 10, 11, 12, 13, 10 and
    // 11.
    const int64_t span = int64_t(a.maxValue) - a.minValue + 1;
    return int32_t(a.minValue + machine % span);
}

Word readValue(const Machine& m, const Parameter& p) {
    const unsigned char* block = pointerAt<const unsigned char>(m.object, kGlobalValuesWord);
    // Put together from single bytes, low byte first, so the offset need not be even: 0x34
    // followed by 0x12 gives 0x1234. Any width other than 2 is read as one byte.
    return p.width == 2 ? Word(block[p.offset] | block[p.offset + 1] << 8) : Word(block[p.offset]);
}

void groupManyMachines(const char* path, Loaded& loaded) {
    if (!loadSound("many-machines", path, loaded)) return;
    const Description& d = loaded.description;
    begin("many-machines");
    Machine machines[kMachinesAtOnce];
    // Counts the machines that started. The first failure ends the loop, and everything below uses
    // only indexes under alive.
    int alive = 0;
    for (; alive < kMachinesAtOnce; ++alive)
        if (!started(loaded.library, d, machines[alive])) break;
    const Word attributeSize = Word(4 * d.attributes.size());
    // j stays below i, so each pair is compared once: 28 pairs for 8 machines.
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
    // Every block is written before any is read back. Reading each one right after its own write
    // would miss a later machine's write that lands in it.
    for (int i = 0; i < alive; ++i) {
        std::vector<Word> values;
        for (size_t p = 0; p < d.parameters.size(); ++p) values.push_back(patternValue(d.parameters[p], i, int(p)));
        unsigned char* block = pointerAt<unsigned char>(machines[i].object, kGlobalValuesWord);
        for (size_t p = 0; p < d.parameters.size(); ++p) {
            // Low byte first, as readValue expects. A one-byte parameter leaves the byte after it
            // alone, since that may belong to its neighbour.
            block[d.parameters[p].offset] = (unsigned char)(values[p] & 0xFF);
            if (d.parameters[p].width == 2) block[d.parameters[p].offset + 1] = (unsigned char)(values[p] >> 8);
        }
        for (size_t a = 0; a < d.attributes.size(); ++a)
            setWordAt(pointerAt<void>(machines[i].object, kAttributeValuesWord), int(4 * a),
                      Word(patternValue(d.attributes[a], i)));
    }
    // Passed over after an earlier problem: blocks already found to be shared would only fail here
    // once more.
    for (int i = 0; i < alive && !hasProblems(); ++i) {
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
        // Positions 2 and 7 are called directly, so that Tick and ApplyAttributes run on the
        // patterns just written; tickMachine takes a set of values of its own.
        callVoidAt(machines[i].object, 2);
        callVoidAt(machines[i].object, 7);
        std::fill(frames, frames + 1024, 100.0f * float(i));
        work(machines[i], frames, 512, 3);
    }
    // Out of creation order, as a host deletes machines whenever the user removes them.
    for (int i : {3, 0, 7, 1, 5, 2, 6, 4})
        if (i < alive) deleteMachine(machines[i]);
    finish(format("%d machines alive at once, each with its own value blocks and helper", alive));
}

int32_t tickLength(int32_t rate, Random& random) {
    // Samples in a tick: rate times 60, divided by the product of the two draws. At 48000 with
    // draws of 120 and 4 this is 2880000 / 480 = 6000. The shortest at 8000 is 480000 / 1920 =
    // 250; the lower bound of 1 guards against an empty tick at much lower rates.
    const double length = floor(double(rate) * 60.0 / (double(random.range(60, 240)) * double(random.range(4, 8))));
    return length >= 1.0 ? int32_t(length) : 1;
}

// The seeded session: machines ticked and worked as a host would, at sample rates from 8 to
// 384 kHz; machines 0 and 1 are twins given the same calls.
void groupSession(const char* path, Loaded& loaded, const Options& options) {
    if (!loadSound("session", path, loaded)) return;
    const Description& d = loaded.description;
    const int32_t parameterCount = int32_t(d.parameters.size());
    // Findings gather in these over the whole session, because the checks share the same calls.
    // The checks are then reported one by one at the end of the function.
    long blocks = 0, frames = 0, nonFinite = 0, commandCalls = 0, timingWrites = 0;
    std::string firstNonFinite, twinMismatch, timingWrite;
    ValueTexts texts;

    // HostTiming is the host's, and the machine only reads it: after every call it holds what the
    // host wrote, and header word 4 still points to it.
    auto checkTiming = [&](Machine& m) {
        // m.given is the copy of what the host last wrote, m.timing the memory that the machine's
        // pointer leads to. A moved pointer is a fault even when the contents are intact, so the
        // two are tested separately.
        const bool moved = wordAt(m.object, kHostTimingWord) != wordOf(&m.timing);
        if (!moved && memcmp(&m.timing, &m.given, sizeof m.timing) == 0) return;
        ++timingWrites;
        if (timingWrite.empty()) {
            if (moved) {
                timingWrite = std::string(currentStep) + " changed header word 4, the host's pointer to its timing";
            } else {
                const int32_t was[] = {m.given.word0, m.given.word1, m.given.samplesPerSecond, m.given.samplesPerTick};
                const int32_t is[] = {m.timing.word0, m.timing.word1, m.timing.samplesPerSecond,
                                      m.timing.samplesPerTick};
                const char* names[] = {"word 0", "word 1", "samplesPerSecond", "samplesPerTick"};
                // The condition on timingWrite ends the loop at the first word that differs, so
                // the message names one word with its old and new value.
                for (int i = 0; i < 4 && timingWrite.empty(); ++i)
                    if (was[i] != is[i])
                        timingWrite = std::string(currentStep) + " wrote into the host's timing: its " + names[i] +
                                      format(" %ld became %ld", long(was[i]), long(is[i]));
            }
        }
        // Pointer and contents are both put back, so that one stray write is counted once and not
        // again after every later call.
        setWordAt(m.object, kHostTimingWord, wordOf(&m.timing));
        m.timing = m.given;  // as the host would have it, for the rest of the session
    };
    // After each call that is not FormatValue.
    auto after = [&](Machine& m) {
        // Both tests blame the call named in currentStep, so step() must have named that call
        // before it was made, and no other step may come between.
        checkTiming(m);
        texts.check();
    };

    begin("finite-output");
    std::vector<int32_t> rates = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 384000};
    // The session's random choices all descend from options.seed, so the same seed and tick count
    // repeat the same calls.
    Random seeds(options.seed);
    rates.push_back(seeds.range32(8000, 384000));
    // The sweep over indexes and values is made once, at the first rate, and not again for the
    // others.
    bool swept = false;
    std::vector<float> spare;
    for (int32_t rate : rates) {
        // A machine, its own random source, and a running digest of its answers and output. With a
        // source each, the twins draw the same sequence although other machines take their turns
        // in between.
        struct Runner {
            Machine machine;
            Random random;
            uint64_t digest;
        };
        std::vector<Runner> runners;
        uint64_t twinSeed = 0;
        for (int i = 0; i < kSessionMachines; ++i) {
            // Runner 1 reuses the seed of runner 0 and takes none from seeds, so each rate uses up
            // three seeds for its four machines.
            const uint64_t seed = i == 1 ? twinSeed : seeds.next();
            if (i == 0) twinSeed = seed;
            Runner runner = {Machine(), Random(seed), 1469598103934665603ull};
            // Set before the machine is started below, so that its rate is already there by then.
            setTiming(runner.machine, rate, tickLength(rate, runner.random));
            runners.push_back(runner);
        }
        // The runners stay where they are from here on: each machine holds its timing's address.
        texts.rate = rate;
        bool allStarted = true;
        // Once one machine has failed, the && keeps the remaining ones from being started.
        for (Runner& r : runners) allStarted = allStarted && started(loaded.library, d, r.machine);
        if (!allStarted) {
            finish("");
            return;
        }
        if (!swept) {
            Machine& m = runners[0].machine;
            // A source of its own: drawing from runner 0's would put the twins' sequences out of
            // step.
            Random random(options.seed ^ 0x7E57);
            // Indexes below and above the parameters, with the extremes of int32_t; the valid ones
            // are added after them.
            std::vector<int32_t> indexes = {INT32_MIN, -2, -1, parameterCount, parameterCount + 1, INT32_MAX};
            for (int32_t p = 0; p < parameterCount; ++p) indexes.push_back(p);
            for (int32_t p : indexes) {
                std::vector<int32_t> values = {0, 1, -1, INT32_MIN, INT32_MAX, random.range32(INT32_MIN, INT32_MAX)};
                if (p >= 0 && p < parameterCount) {
                    const Parameter& x = d.parameters[size_t(p)];
                    // The range's ends, the default, noValue, and one step beyond either end.
                    for (int32_t v :
                         {x.minValue, x.maxValue, x.defaultValue, x.noValue, x.minValue - 1, x.maxValue + 1})
                        values.push_back(v);
                    // Walks the range in about 64 steps, and never tries more than 128 values:
                    // 0..65534 goes by 1023 and gives 65 of them, while 0..100 goes by 1, as 100 /
                    // 64 is 1. v has 64 bits, so it can step past INT32_MAX and end the loop.
                    for (int64_t v = x.minValue; v <= x.maxValue;
                         v += std::max<int64_t>(1, (x.maxValue - x.minValue) / 64))
                        values.push_back(int32_t(v));
                }
                for (int32_t v : values) {
                    texts.take(m, p, v);
                    // Not after(), which is for calls other than FormatValue. The next take() lets
                    // go of this text and holds its own.
                    checkTiming(m);
                }
            }
            for (int32_t c = 0; c < d.commandCount; ++c) {
                step("RunCommand(%ld) before any Tick", long(c));
                callVoidAt(m.object, 8, c);
                after(m);
                ++commandCalls;
            }
            swept = true;
        }
        for (int t = 0; t < options.ticks; ++t) {
            // The machines take turns within every tick, so that state they wrongly share in the
            // library can show as a difference between the twins.
            for (size_t i = 0; i < runners.size(); ++i) {
                Runner& r = runners[i];
                Machine& m = r.machine;
                Random& random = r.random;
                std::vector<Word> values;
                for (int32_t p = 0; p < parameterCount; ++p) {
                    const Parameter& x = d.parameters[size_t(p)];
                    // A parameter may be given its noValue only from the second tick on; at tick 0
                    // each one gets an actual value.
                    if (t > 0 && random.chance(2)) {
                        values.push_back(Word(x.noValue));
                        continue;
                    }
                    // Of the draws 0 to 7, three pick the smallest, the largest and the default
                    // value, and the other five a random one. The ends of a wide range would
                    // otherwise hardly ever come up.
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
                    setAttributes(
                        m, d, attributes,
                        format("rate %ld Hz, machine %d, tick %d: ApplyAttributes", long(rate), int(i), t).c_str());
                    after(m);
                }
                // Changes the tick length at the same rate, as a new tempo would, and before the
                // Tick it is meant for.
                if (random.chance(6)) setTiming(m, rate, tickLength(rate, random));
                tickMachine(m, d, values,
                            format("rate %ld Hz, machine %d, tick %d: Tick", long(rate), int(i), t).c_str());
                after(m);
                if (random.chance(4)) {
                    const int32_t count = d.commandCount;
                    const int32_t outside[] = {-1, count, count + 1, INT32_MIN, INT32_MAX};
                    // count > 0 is tested first, so that range32(0, -1) is never asked for;
                    // without commands an index outside is taken. With 3 commands those are -1, 3,
                    // 4 and the two extremes of int32_t.
                    const int32_t command =
                        count > 0 && !random.chance(3) ? random.range32(0, count - 1) : outside[random.range(0, 4)];
                    step("rate %ld Hz, machine %d, tick %d: RunCommand(%ld)", long(rate), int(i), t, long(command));
                    callVoidAt(m.object, 8, command);
                    after(m);
                    ++commandCalls;
                }
                for (int k = 0; k < 3 && parameterCount > 0; ++k) {
                    const int32_t p = random.range32(-1, parameterCount);
                    // p may lie one outside at either end, where there is no parameter whose range
                    // could be read; the value then comes from a fixed range.
                    const bool inside = p >= 0 && p < parameterCount;
                    texts.take(m, p,
                               inside
                                   ? random.range32(d.parameters[size_t(p)].minValue, d.parameters[size_t(p)].maxValue)
                                   : random.range32(-5, 70000));
                    checkTiming(m);
                }
                step("rate %ld Hz, machine %d, tick %d: GetInfo", long(rate), int(i), t);
                // The returned pointer is not needed: the call is made because the text last taken
                // must survive it.
                loaded.library.getInfo();
                texts.check();
                // Cuts the tick into Work calls of random length. Each takes at least 1 frame and
                // at most what is left, so the loop ends with exactly samplesPerTick frames
                // worked. The number comes from the host's own copy.
                for (int32_t left = m.given.samplesPerTick; left > 0;) {
                    const int32_t count =
                        std::min(left, random.chance(8) ? random.range32(1, 16) : random.range32(1, 4096));
                    const int32_t mode = random.range32(0, 3);
                    const size_t samples = 2 * size_t(count);
                    // Against a guard page, at the block's end and at its start in turn.
                    float* block = placeBlock(samples);
                    // Plain memory takes over when placeBlock gives none. blockDamage() is passed
                    // over for such a block, which has no guard around it.
                    if (block == NULL) {
                        spare.resize(samples);
                        block = spare.data();
                    }
                    // Two of the cases below build on the zeros: the first leaves the block
                    // silent, and the one with a single sample needs silence around it.
                    std::fill(block, block + samples, 0.0f);
                    switch (random.range(0, 4)) {
                        case 0:
                            break;
                        case 1:
                            for (size_t s = 0; s < samples; ++s) block[s] = random.sample(32767.0f);
                            break;
                        case 2:
                            // Every sample at one end or the other, so that neighbours can jump by
                            // 65536.
                            for (size_t s = 0; s < samples; ++s) block[s] = random.chance(2) ? 32768.0f : -32768.0f;
                            break;
                        case 3:
                            // A single impulse; its index counts samples and not frames, so it may
                            // fall into either channel.
                            block[size_t(random.range(0, int64_t(samples) - 1))] = random.sample(32767.0f);
                            break;
                        default:
                            // 1e-40 lies below the smallest normal float, about 1.18e-38, and is
                            // therefore a denormal. It is mixed among quiet samples.
                            for (size_t s = 0; s < samples; ++s)
                                block[s] = random.chance(4) ? 1e-40f : random.sample(1.0f);
                            break;
                    }
                    step("rate %ld Hz, machine %d, tick %d: Work(count %ld, mode %ld)", long(rate), int(i), t,
                         long(count), long(mode));
                    // Position 3 is called directly, as its answer goes into the digest and
                    // decides whether the block counts as output.
                    const bool answer = callAt<bool>(m.object, 3, block, count, mode);
                    const std::string damage = block == spare.data() ? std::string() : blockDamage();
                    if (!damage.empty()) {
                        // Sent at once and the group stopped, because after a write beyond the
                        // block later results would mean little. The work-bounds check begins only
                        // after the loop, so send() names it here.
                        send('F', "work-bounds", std::string(currentStep) + " " + damage);
                        stopGroup();
                    }
                    after(m);
                    ++blocks;
                    frames += count;
                    // The answer counts whether true or false, but the samples only after true: a
                    // block that Work answered false for is not taken as output, and neither its
                    // contents nor its finiteness is judged.
                    r.digest = (r.digest ^ (answer ? 1u : 0u)) * 1099511628211ull;
                    if (answer) {
                        for (size_t s = 0; s < samples; ++s) {
                            uint32_t bits;
                            // The exact bits and not the value: 0 and -0 then differ, and a NaN
                            // can be compared as well.
                            memcpy(&bits, &block[s], sizeof bits);
                            r.digest = (r.digest ^ bits) * 1099511628211ull;
                            if (!isfinite(block[s])) {
                                // Left and right alternate, so s / 2 is the frame and s % 2 the
                                // channel: sample 7 is the right one of frame 3.
                                if (nonFinite == 0)
                                    firstNonFinite = format(
                                        "rate %ld Hz, machine %d, tick %d: Work(count %ld, mode "
                                        "%ld) answered true with %s sample of frame %lu = %g",
                                        long(rate), int(i), t, long(count), long(mode), s % 2 == 0 ? "left" : "right",
                                        (unsigned long)(s / 2), double(block[s]));
                                ++nonFinite;
                            }
                        }
                    }
                    left -= count;
                }
            }
            // Compared once both twins have finished the tick. Equal data afterwards cannot bring
            // unequal digests together again, since multiplying by an odd number loses nothing
            // modulo 2^64; the first mismatch is therefore the only one worth noting.
            if (runners[0].digest != runners[1].digest && twinMismatch.empty())
                twinMismatch =
                    format("at %ld Hz two machines given the same calls answered or output differently in tick %d",
                           long(rate), t);
        }
        // Deleted before runners goes out of scope, as each machine holds the address of its
        // timing in there.
        for (Runner& r : runners) deleteMachine(r.machine);
    }
    const std::string where = format("%ld Work calls, %ld frames, %d sample rates from 8000 to 384000 Hz, seed %lu",
                                     blocks, frames, int(rates.size()), (unsigned long)options.seed);
    if (nonFinite > 0) problem(format("%ld samples not finite; the first: ", nonFinite) + firstNonFinite);
    finish("every sample finite for finite input, " + where);

    // Has no problem() of its own: damage to a block was sent from inside the loop, and the group
    // stopped there.
    begin("work-bounds");
    finish(
        "each block against a guard page, at its end and at its start in turn, with canary samples on its other side: "
        "no Work reached past either edge");

    begin("host-timing");
    if (timingWrites > 0)
        problem(format("%ld calls wrote into the host's timing, which machines only read; the first: ", timingWrites) +
                timingWrite);
    finish("no call wrote into the host's timing");

    begin("commands");
    // Sums up the calls made in the sweep and in the ticks; nothing is called here.
    finish(format("%ld RunCommand calls over ", commandCalls) + counted(d.commandCount, "command") +
           " and indexes beyond them; no call of a host position a machine may not use");

    if (texts.highTexts > 0)
        note("value-texts",
             "bytes above 127, shown escaped, which the host shows in its own code page: " + texts.firstHigh);
    begin("value-texts");
    // The first fault found at any time in the session, whether in a text as it was returned or in
    // one that changed later.
    if (!texts.fault.empty()) problem(texts.fault);
    finish(format("%ld FormatValue calls over every parameter and indexes beyond: ", texts.calls) +
           (texts.texts == 0 ? std::string("all null")
                             : format("%ld texts of at most %u characters, each unchanged until the next "
                                      "FormatValue call, the rest null",
                                      texts.texts, unsigned(texts.longest))));

    begin("independent");
    if (!twinMismatch.empty()) problem(twinMismatch);
    finish("two machines given the same calls among others answered and output the same");
}

}  // namespace

// group is one of the first texts in kGroups; any other name runs nothing. The bodies fill loaded
// through a reference, so the module handle they obtained is at hand here for the caller.
HMODULE runGroupBody(const std::string& group, const char* path, const Options& options) {
    Loaded loaded;
    if (group == "load") groupLoad(path, loaded);
    if (group == "description") groupDescription(path, loaded);
    if (group == "lifecycle") groupLifecycle(path, loaded);
    if (group == "positions") groupPositions(path, loaded);
    if (group == "many-machines") groupManyMachines(path, loaded);
    if (group == "session") groupSession(path, loaded, options);
    return loaded.library.module;
}

}  // namespace validator
