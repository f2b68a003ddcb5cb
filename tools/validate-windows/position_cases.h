// The position cases that pelmot-validate.exe ships and the Windows test host
// (tests/windows/position_host.cpp) runs on our own libraries: the positions every machine keeps at
// the frame's defaults, called with every kind of value, and the forwarding of Work, WorkDual and
// the extension's positions to the helper. Each returns what went wrong, in words; the events the
// calls caused and the bytes they changed are the caller's to judge.
#ifndef PELMOT_TOOLS_VALIDATE_WINDOWS_POSITION_CASES_H
#define PELMOT_TOOLS_VALIDATE_WINDOWS_POSITION_CASES_H

#include "machine.h"
#include "position.h"
#include "text.h"

namespace position {

const int kMachinePositions = 25;
const int kExtensionPositions = 42;

// The values the positions with defaults are called with.
inline const Word kDefaultValues[] = {0, 1, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0x12345678};

// Positions 5, 9 to 13, 15 to 18, 20, 21 and 24 with `v` (and v ^ 1, v ^ 2 where they take more):
// each answers the frame's default, and MonoWork (21) declines without touching the buffer. Tick,
// ApplyAttributes, RunCommand and FormatValue (2, 7, 8 and 14) are the machine's own to replace;
// position 6 goes to the helper (defaultToHelperProblems).
inline std::vector<std::string> defaultProblems(void* machine, Word v) {
    std::vector<std::string> problems;
    step("the positions with defaults, value 0x%08lX", (unsigned long)v);
    auto answer = [&](int position, Word got, Word wanted) {
        if (got != wanted)
            problems.push_back(format("position %d answered 0x%08lX for 0x%08lX, not 0x%08lX", position,
                                      (unsigned long)got, (unsigned long)v, (unsigned long)wanted));
    };
    callVoidAt(machine, 5);
    callVoidAt(machine, 9, v);
    callVoidAt(machine, 10, v);
    answer(11, callAt<bool>(machine, 11, v), 0);
    callVoidAt(machine, 12, v, v ^ 1, v ^ 2);
    callVoidAt(machine, 13, v);
    answer(15, callAt<Word>(machine, 15), 0);
    answer(16, callAt<bool>(machine, 16, v, v ^ 1, v ^ 2), 0);
    callVoidAt(machine, 17);
    answer(18, callAt<Word>(machine, 18, v), 0xFFFFFFFFu);
    callVoidAt(machine, 20, v);
    callVoidAt(machine, 24, v);
    float buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    answer(21, callAt<bool>(machine, 21, buffer, int32_t(4), int32_t(v)), 0);
    if (buffer[0] != 1 || buffer[7] != 8) problems.push_back("MonoWork (position 21) changed the buffer");
    return problems;
}

// Position 6 with `v`: the helper's position 9 with the value, and nothing else. Clears the events.
inline std::vector<std::string> defaultToHelperProblems(void* machine, Word v) {
    std::vector<std::string> problems;
    events.clear();
    step("position 6, value 0x%08lX", (unsigned long)v);
    callVoidAt(machine, 6, v);
    if (eventNames() != "Helper.9" || events[0].args[0] != v)
        problems.push_back("position 6 did not go to the helper's position 9 with its value: " + eventNames());
    events.clear();
    return problems;
}

// Work and WorkDual with the helper only recording (`helper`, the machine's): each goes to the
// helper's position 6 or 7 with its arguments unchanged, and answers the helper's AL alone, whatever
// the upper bits of its EAX.
inline std::vector<std::string> workForwardingProblems(void* machine, Helper* helper) {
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
    std::vector<std::string> problems;
    const bool forwarded = helper->forwardWork;
    helper->forwardWork = false;
    for (const WorkCase& c : cases) {
        helper->workAnswer = c.answer;
        helper->workDualAnswer = c.answer;
        events.clear();
        step("Work and WorkDual with the helper answering 0x%08lX", (unsigned long)c.answer);
        const bool single = callAt<bool>(machine, 3, reinterpret_cast<float*>(uintptr_t(c.samples)), c.count, c.mode);
        const bool dual = callAt<bool>(machine, 4, c.samples, Word(c.count), Word(c.mode), c.answer);
        if (Word(single) != c.expected || Word(dual) != c.expected)
            problems.push_back(format("Work and WorkDual answered %d and %d when the helper's AL was %lu", int(single),
                                      int(dual), (unsigned long)c.expected));
        if (eventNames() != "Helper.Work Helper.WorkDual") {
            problems.push_back("Work and WorkDual went to \"" + eventNames() +
                               "\", not the helper's positions 6 and 7");
        } else if (events[0].args[0] != c.samples || events[0].args[1] != Word(c.count) ||
                   events[0].args[2] != Word(c.mode) || events[1].args[0] != c.samples ||
                   events[1].args[1] != Word(c.count) || events[1].args[2] != Word(c.mode) ||
                   events[1].args[3] != c.answer) {
            problems.push_back("Work or WorkDual did not pass its arguments on unchanged");
        }
    }
    helper->forwardWork = forwarded;
    events.clear();
    return problems;
}

// The arguments the extension's positions are called with.
inline const Word kExtensionArguments[3] = {0xA1A2A3A4u, 0x7FFFFFFF, 0x80000001u};

// The extension's forwarders, 3, 4, 5, 6 and 8, with a second helper in the extension's helper word
// (8) alone: each reaches that helper's position 1, 2, 3, 5 or 4 through word 8, not word 6, with
// its arguments, and gives that position's answer. Word 8 is restored after.
inline std::vector<std::string> extensionForwardingProblems(void* machine) {
    struct ExtensionCase {
        int position, argCount;
        const char* target;
        int targetPosition;
    };
    const ExtensionCase forwards[] = {
        {3, 2, "Helper.1", 1}, {4, 1, "Helper.2", 2}, {5, 2, "Helper.3", 3},
        {6, 3, "Helper.5", 5}, {8, 2, "Helper.4", 4},
    };
    std::vector<std::string> problems;
    void* extension = static_cast<char*>(machine) + kExtension;
    const Word own = wordAt(machine, kExtensionHelperWord);
    Helper* second = freshHelper();
    setWordAt(machine, kExtensionHelperWord, wordOf(second));
    const Word a = kExtensionArguments[0], b = kExtensionArguments[1], c = kExtensionArguments[2];
    for (const ExtensionCase& f : forwards) {
        events.clear();
        step("extension position %d", f.position);
        Word result = 0;
        if (f.argCount == 1) result = callAt<Word>(extension, f.position, a);
        if (f.argCount == 2) result = callAt<Word>(extension, f.position, a, b);
        if (f.argCount == 3) result = callAt<Word>(extension, f.position, a, b, c);
        const bool argsKept = events.size() == 1 && events[0].argCount == f.argCount && events[0].args[0] == a &&
                              (f.argCount < 2 || events[0].args[1] == b) && (f.argCount < 3 || events[0].args[2] == c);
        if (eventNames() != f.target || !argsKept || result != second->answers[f.targetPosition])
            problems.push_back(
                format("extension position %d did not forward its arguments and answer to the helper's position %d "
                       "through word 8 (the host saw \"%s\")",
                       f.position, f.targetPosition, eventNames().c_str()));
    }
    setWordAt(machine, kExtensionHelperWord, own);
    events.clear();
    return problems;
}

// The extension's other positions, 0, 1, 2, 7, 9 and 10 to 41, at the frame's defaults: 0 answers
// 0, 1 and 9 answer false, and none calls the host (the caller looks at the events).
inline std::vector<std::string> extensionDefaultProblems(void* machine) {
    std::vector<std::string> problems;
    void* extension = static_cast<char*>(machine) + kExtension;
    const Word a = kExtensionArguments[0], b = kExtensionArguments[1], c = kExtensionArguments[2];
    step("the extension's positions with defaults");
    if (callAt<Word>(extension, 0, a) != 0) problems.push_back("extension position 0 did not answer 0");
    if (callAt<bool>(extension, 1, a)) problems.push_back("extension position 1 did not answer false");
    callVoidAt(extension, 2, a, b);
    callVoidAt(extension, 7, a, b, c);
    if (callAt<bool>(extension, 9, a, b, c)) problems.push_back("extension position 9 did not answer false");
    for (int p = 10; p < kExtensionPositions; ++p) callVoidAt(extension, p);
    return problems;
}

}  // namespace position

#endif
