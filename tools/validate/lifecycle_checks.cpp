// The lifecycle checks: the header after CreateMachine, the Init handshake, deletion, and many
// machines of one library alive at once.
#include <algorithm>
#include <cinttypes>
#include <memory>

#include "check_groups.h"
#include "frame/parameter_block.h"
#include "host/machine.h"

namespace pelmot::validate {
namespace {

// Each check takes a library through one stretch of a machine's life, collects what went wrong as
// sentences in a vector, and hands that vector to verdict along with the text for a good result.
// checkHeader reads the raw object straight from the library's own function, word by word. The
// others go through the Machine wrapper, and the Init and deletion checks give it a CallLog whose
// entries show what the machine asked of its host, and in which order. Steps are named to the
// Reporter ahead of the calls into the library.
const int kHeaderWords = 9;

// HostError for a value type of no known width, as the host stand-in refuses such a machine.
size_t blockSizeOf(const MachineInfo& info) {
    // The width itself is dropped: the call is made for the error it raises. The offset asked for
    // below is that of the index one past the last parameter, where another value would begin, and
    // so the size of the whole block.
    for (int i = 0; i < info.parameterCount; ++i) valueWidth(*info.parameters[i]);
    return parameterValueOffset(info.parameters, info.parameterCount);
}

// Treats both blocks as half-open ranges, so neighbours that touch do not overlap: 8 bytes at
// 0x100 and 4 bytes at 0x108 fail the second comparison, 0x108 < 0x108. A block of size 0 overlaps
// nothing, which covers machines without parameters or attributes. The addresses are compared as
// integers because ordering pointers into unrelated objects has no defined result.
bool overlaps(const void* a, size_t aSize, const void* b, size_t bSize) {
    const auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return aSize > 0 && bSize > 0 && x < y + bSize && y < x + aSize;
}

// Distinct in-range values per machine, so that a write through one block shows in no other.
uint32_t patternValue(const ParameterInfo& p, int machine, int parameter) {
    // Widened to 64 bits because maxValue - minValue + 1 can exceed 32. With a range of 0..127 the
    // span is 128, and parameter 1 of machine 2 gets 0 + (14 + 3 + 1) % 128 = 18.
    const int64_t span = static_cast<int64_t>(p.maxValue) - p.minValue + 1;
    return static_cast<uint32_t>(p.minValue + (machine * 7 + parameter * 3 + 1) % span);
}

int32_t patternValue(const AttributeInfo& a, int machine) {
    // For a range of -10..10 the span is 21, so machine 7 gets -3. The full int32_t range gives
    // 2^32, which only the wider type holds.
    const int64_t span = static_cast<int64_t>(a.maxValue) - a.minValue + 1;
    return static_cast<int32_t>(a.minValue + machine % span);
}

}  // namespace

void checkHeader(Reporter& r, Library& library) {
    const MachineInfo& info = library.info();
    // Worked out before the first CreateMachine, so a value type of unknown width ends the check
    // while no object exists that would need deleting.
    const size_t globalSize = blockSizeOf(info);
    const size_t attributeSize = static_cast<size_t>(info.attributeCount) * sizeof(int32_t);
    std::vector<std::string> problems;
    // Several objects: allocations come filled with garbage, and a later one may reuse the
    // memory of an earlier one, so a word the constructor forgets does not read as null by luck.
    for (int round = 0; round < 3 && problems.empty(); ++round) {
        r.step("CreateMachine, object %d", round);
        // The first parentheses fetch the library's function, the second call it. No Machine
        // wrapper takes part, so the words are seen as the constructor left them, before any Init.
        MachineInterface* object = library.createMachine()();
        if (object == nullptr) {
            problems.push_back("CreateMachine returned null");
            break;
        }
        // The object is read as a plain run of pointer-sized words, so the check sees what lies at
        // each index whatever the members are called.
        void* const* word = reinterpret_cast<void* const*>(object);
        // Compares only set against null and words the state it found: a reserved word that is not
        // null gives "word 2 (reserved) is not null".
        auto expect = [&](int index, bool wantSet, const char* what) {
            if ((word[index] != nullptr) != wantSet)
                problems.push_back("word " + std::to_string(index) + " (" + what + ") is " +
                                   (wantSet ? "null" : "not null"));
        };
        expect(0, true, "operation table");
        // Without parameters globalValues may be null or set, and neither is reported.
        // attributeValues is held to more: without attributes it has to be null.
        if (info.parameterCount > 0) expect(1, true, "globalValues");
        expect(2, false, "reserved");
        expect(3, info.attributeCount > 0, "attributeValues");
        expect(4, false, "hostTiming");
        expect(5, false, "hostCallbacks");
        expect(6, false, "workHelper");
        expect(7, true, "extension table");
        expect(8, false, "extension's workHelper");
        // With 8-byte pointers the header takes 9 * 8 = 72 bytes. These three tests compare
        // addresses and read nothing through words 1 and 3, so they can run even after expect has
        // reported one of them.
        if (overlaps(word, kHeaderWords * sizeof(void*), word[1], globalSize))
            problems.push_back("globalValues lies inside the header");
        if (overlaps(word, kHeaderWords * sizeof(void*), word[3], attributeSize))
            problems.push_back("attributeValues lies inside the header");
        if (overlaps(word[1], globalSize, word[3], attributeSize))
            problems.push_back("globalValues and attributeValues overlap");
        r.step("deleting object %d, never initialised", round);
        delete object;
    }
    verdict(r, "header", problems,
            "table pointers and value blocks set, words 2, 4, 5, 6 and 8 null after CreateMachine");
}

void checkInit(Reporter& r, const std::shared_ptr<Library>& library) {
    std::vector<std::string> problems;
    // Zero, a positive and a negative argument: a helper that is given a fixed value, or -1
    // widened without its sign, shows up in at least one round.
    for (HostValue argument : {HostValue{0}, HostValue{42}, HostValue{-1}}) {
        // Declared before the machine, so it is destroyed after it and can still take the calls
        // made during the machine's deletion.
        CallLog log;
        r.step("Init(%" PRIdPTR ")", argument);
        Machine m(library, Timing{}, Machine::Start::Attached, &log);
        m.init(argument);
        void* const* word = reinterpret_cast<void* const*>(m.object());
        const HostValue object = reinterpret_cast<HostValue>(m.object());
        // The address of word 7, not its content: the extension is an object inside the header
        // that starts with its table pointer in word 7 and keeps its helper in word 8.
        const HostValue extension = reinterpret_cast<HostValue>(&word[7]);
        Helper* helper = m.callbacks().lastHelper();
        const std::string when = "Init(" + std::to_string(argument) + "): ";
        const std::vector<std::string> names = log.names();
        const std::vector<std::string> handshake = {"AcquireHelper", "RegisterExtension", "Helper.Init"};
        // The size is tested first because std::equal reads as many names as the handshake has.
        // Past this test, calls 0, 1 and 2 are known to be the handshake, and the lines below
        // index them without asking again.
        if (names.size() < 3 || !std::equal(handshake.begin(), handshake.end(), names.begin())) {
            problems.push_back(when + "the host saw " + join(names) +
                               " instead of AcquireHelper, RegisterExtension, Helper.Init");
            continue;
        }
        if (log.calls[0].args != std::vector<HostValue>{-1, -1})
            problems.push_back(when + "AcquireHelper was not given -1, -1");
        // These are the values at the moment of the call, so they prove the order: a back pointer
        // stored only after RegisterExtension would pass the later test of helper->machine and
        // still fail here.
        const std::vector<HostValue>& registered = log.calls[1].args;  // extension, back pointer, its helper
        if (registered[0] != extension) problems.push_back(when + "RegisterExtension was not given header word 7");
        if (registered[1] != object)
            problems.push_back(when +
                               "the helper's back pointer was not the machine when the extension was registered");
        if (registered[2] != reinterpret_cast<HostValue>(helper))
            problems.push_back(when + "the extension did not hold the helper when it was registered");
        if (log.calls[2].args != std::vector<HostValue>{argument})
            problems.push_back(when + "the helper's Init did not receive Init's argument unchanged");
        // After the handshake the machine may go on calling its helper, but may neither delete it
        // nor call anything else. rfind from position 0 matches only at the start of the name, and
        // the first offender ends the search.
        for (size_t i = 3; i < names.size(); ++i)
            if (names[i].rfind("Helper.", 0) != 0 || names[i] == "Helper.Deleted") {
                problems.push_back(when + "after the helper's Init the machine called " + names[i]);
                break;
            }
        // word points into the live object, so this reads the header as Init left it, unlike the
        // logged arguments above.
        if (word[6] != helper || word[8] != helper)
            problems.push_back(when + "words 6 and 8 do not both hold the helper");
        if (helper != nullptr && helper->machine != m.object())
            problems.push_back(when + "the helper's back pointer is not the machine");
        if (m.callbacks().unexpectedCalls() != 0)
            problems.push_back(when + "the machine called a host position it may not use");
        // Names the step for the destructor of m, which runs as this round of the loop ends.
        r.step("deleting the machine after Init(%" PRIdPTR ")", argument);
    }
    verdict(r, "init", problems,
            "AcquireHelper(-1, -1), back pointer and extension set, RegisterExtension(word 7), helper Init with the "
            "argument unchanged");
}

void checkDelete(Reporter& r, const std::shared_ptr<Library>& library) {
    std::vector<std::string> problems;
    {
        CallLog log;
        r.step("deleting a machine that never received Init");
        // Held by a unique_ptr so that reset deletes the machine at a chosen point, while the log
        // can still be read afterwards.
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
        RoomyBlock frames(64);
        m->work(frames.data(), 32, kModeInput | kModeOutput);
        // Drops the calls of Init, Tick and Work, so that whatever the log holds after reset comes
        // from the deletion.
        log.calls.clear();
        r.step("deleting an initialised machine");
        m.reset();
        const std::vector<std::string> names = log.names();
        // Counted first so that a helper never deleted, or deleted twice, gets a message of its
        // own. Only with exactly one deletion is the whole list compared, which brings out any
        // other call.
        const long deleted = std::count(names.begin(), names.end(), "Helper.Deleted");
        if (deleted != 1)
            problems.push_back("the WorkHelper was deleted " + std::to_string(deleted) + " times, not once");
        else if (names != std::vector<std::string>{"Helper.Deleted"})
            problems.push_back("the deletion called " + join(names));
    }
    verdict(r, "delete", problems,
            "without Init nothing called; after Init the WorkHelper deleted once and nothing else");
}

void checkManyMachines(Reporter& r, const std::shared_ptr<Library>& library) {
    const int kMachines = 8;
    std::vector<std::unique_ptr<Machine>> machines;
    // All machines are created before any are compared: were one deleted in between, its memory
    // could pass to the next, and equal addresses would prove nothing.
    for (int i = 0; i < kMachines; ++i) {
        r.step("creating machine %d of %d alive at once", i, kMachines);
        machines.push_back(std::make_unique<Machine>(library));
    }
    std::vector<std::string> problems;
    for (int i = 0; i < kMachines; ++i) {
        // With j below i each pair is compared once, 8 * 7 / 2 = 28 pairs in all.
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
    // Every machine is written before any is read back. Reading straight after each write would
    // return the machine's own value even from a shared block.
    for (int i = 0; i < kMachines; ++i) {
        for (int p = 0; p < machines[i]->parameterCount(); ++p)
            machines[i]->writeParameterRaw(p, patternValue(machines[i]->parameter(p), i, p));
        for (int a = 0; a < machines[i]->attributeCount(); ++a)
            machines[i]->object()->attributeValues[a] = patternValue(machines[i]->attribute(a), i);
    }
    // Skipped when blocks are already known to overlap, since the values would then differ for
    // that reason. It also stops after the first machine whose values changed.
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
    RoomyBlock frames(1024);
    for (int i = 0; i < kMachines; ++i) {
        r.step("Tick and Work on machine %d of %d", i, kMachines);
        machines[i]->object()->Tick();
        machines[i]->applyAttributes();
        // Each machine gets a level of its own, from 0 for the first to 700 for the last.
        frames.fill(100.0f * static_cast<float>(i));
        machines[i]->work(frames.data(), 512, kModeInput | kModeOutput);
    }
    // Out of creation order, as a host deletes machines whenever the user removes them.
    for (int i : {3, 0, 7, 1, 5, 2, 6, 4}) {
        r.step("deleting machine %d of %d", i, kMachines);
        // reset empties the slot but keeps it, so the remaining indices still fit. The list names
        // each index below kMachines once and has to change along with that number.
        machines[i].reset();
    }
    verdict(r, "many-machines", problems,
            std::to_string(kMachines) + " machines alive at once, each with its own value blocks");
}

}  // namespace pelmot::validate
