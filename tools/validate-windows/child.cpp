// pelmot-validate.exe's child process: its reports to the parent, the guard pages around the
// session's Work blocks, what it makes of a fault, and one group of checks from start to end.
#include <stdlib.h>

#include "validator.h"

namespace validator {

const char* exceptionName(DWORD code) {
    switch (code) {
        case 0xC0000005:
            return "access violation";
        case 0xC0000006:
            return "in-page error";
        case 0xC000001D:
            return "illegal instruction";
        case 0xC0000096:
            return "privileged instruction";
        case 0xC0000094:
            return "integer division by zero";
        case 0xC0000095:
            return "integer overflow";
        case 0xC00000FD:
            return "stack overflow";
        case 0xC000008C:
            return "array bounds exceeded";
        case 0xC000008D:
            return "floating-point denormal operand";
        case 0xC000008E:
            return "floating-point division by zero";
        case 0xC000008F:
            return "floating-point inexact result";
        case 0xC0000090:
            return "floating-point invalid operation";
        case 0xC0000091:
            return "floating-point overflow";
        case 0xC0000092:
            return "floating-point stack check";
        case 0xC0000093:
            return "floating-point underflow";
        case 0x80000002:
            return "datatype misalignment";
        case 0x80000003:
            return "breakpoint";
        case 0x80000004:
            return "single step";
        case 0xC0000409:
            return "stack buffer overrun";
        case 0xC0000374:
            return "heap corruption";
        case 0xE06D7363:
            return "a C++ exception nobody caught";
    }
    return "an exception of unknown kind";
}

// The exceptions a library raises and catches itself (C++ exceptions among them) are no faults.
bool isFault(DWORD code) {
    return code != 0xE06D7363 && strcmp(exceptionName(code), "an exception of unknown kind") != 0;
}

// ---------------------------------------------------------------------------------------------
// Reporting

namespace {

HANDLE channel = INVALID_HANDLE_VALUE;
char ownStep[kStepSize];
std::vector<std::string> problems;

std::string oneLine(const std::string& text) {
    std::string line = text;
    for (char& c : line)
        if ((unsigned char)c < 0x20) c = ' ';
    return line;
}

}  // namespace

char* currentStep = ownStep;
const char* currentCheck = "";
std::map<int, StackMismatch> stackMismatches;
uintptr_t libraryBegin = 0, libraryEnd = 0;

void send(char kind, const char* check, const std::string& detail) {
    const std::string line = std::string(1, kind) + "\t" + oneLine(check) + "\t" + oneLine(detail) + "\n";
    for (size_t done = 0; done < line.size();) {
        DWORD written = 0;
        if (!WriteFile(channel, line.data() + done, DWORD(line.size() - done), &written, NULL) || written == 0)
            TerminateProcess(GetCurrentProcess(), kChannelLost);
        done += written;
    }
}

void endChild(const std::string& detail) {
    send('X', currentCheck, detail);
    TerminateProcess(GetCurrentProcess(), kChildFailed);
    for (;;) Sleep(INFINITE);
}

void stopGroup() {
    fflush(NULL);  // what the library had buffered, into its log
    send('S', "", "");
    TerminateProcess(GetCurrentProcess(), kChildFailed);
    for (;;) Sleep(INFINITE);
}

void begin(const char* check) {
    currentCheck = check;
    problems.clear();
    send('B', check, "");
}

void problem(const std::string& text) {
    if (problems.size() < 8) problems.push_back(text);
    if (problems.size() == 8) problems.push_back("...");
}

void problem(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) problem(text);
}

bool hasProblems() { return !problems.empty(); }

bool finish(const std::string& detail) {
    const bool passed = problems.empty();
    send(passed ? 'P' : 'F', currentCheck, passed ? detail : join(problems, "; "));
    currentCheck = "";
    return passed;
}

void note(const char* check, const std::string& detail) { send('I', check, detail); }

// ---------------------------------------------------------------------------------------------
// Guard pages around the session's Work blocks

namespace {

const size_t kPage = 4096;
const size_t kBlockArea = 16 * kPage;      // room for 8192 frames and the canaries
const size_t kCanaryBytes = 256;           // beside the block, on its side without a guard page
const uint32_t kCanaryBits = 0xFFA5A55Au;  // a NaN no arithmetic makes

// A guard page, the area, a guard page. Each block lies at the end of the area or at its start,
// in turn, so that a Work that reaches past either edge of its block meets a guard page or a
// canary.
struct BlockGuard {
    char* base = NULL;
    char* start = NULL;  // the block in use
    char* end = NULL;
    bool atEnd = false;
    unsigned long blocks = 0;
} guard;

char* areaBegin() { return guard.base + kPage; }
char* areaEnd() { return guard.base + kPage + kBlockArea; }

}  // namespace

float* placeBlock(size_t samples) {
    if (guard.base == NULL) {
        char* base =
            static_cast<char*>(VirtualAlloc(NULL, kBlockArea + 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        if (base == NULL || !VirtualProtect(base, kPage, PAGE_NOACCESS, &old) ||
            !VirtualProtect(base + kPage + kBlockArea, kPage, PAGE_NOACCESS, &old))
            return NULL;
        guard.base = base;
    }
    const size_t bytes = 4 * samples;
    if (bytes + kCanaryBytes > kBlockArea) return NULL;
    guard.atEnd = guard.blocks++ % 2 == 0;
    guard.start = guard.atEnd ? areaEnd() - bytes : areaBegin();
    guard.end = guard.start + bytes;
    uint32_t* canary = reinterpret_cast<uint32_t*>(guard.atEnd ? guard.start - kCanaryBytes : guard.end);
    for (size_t i = 0; i < kCanaryBytes / 4; ++i) canary[i] = kCanaryBits;
    return reinterpret_cast<float*>(guard.start);
}

// The canaries nearest the block are looked at first: the first damaged word names the reach,
// "wrote past the end of the block (at offset +4 from its end)".
std::string blockDamage() {
    if (guard.start == NULL) return "";
    const char* canaries = guard.atEnd ? guard.start - kCanaryBytes : guard.end;
    for (size_t i = 0; i < kCanaryBytes; i += 4) {
        const size_t at = guard.atEnd ? kCanaryBytes - 4 - i : i;
        uint32_t word;
        memcpy(&word, canaries + at, sizeof word);
        if (word == kCanaryBits) continue;
        if (guard.atEnd)
            return format("wrote before the start of the block (at offset %ld from its start)",
                          long(canaries + at - guard.start));
        return format("wrote past the end of the block (at offset +%ld from its end)", long(canaries + at - guard.end));
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Faults, and one group on one library

namespace {

// What a fault at `address` in a guard page says Work did; empty for other memory.
std::string guardedFault(ULONG_PTR access, uintptr_t address) {
    if (guard.base == NULL) return "";
    const char* verb = access == 1 ? "wrote" : access == 0 ? "read" : "reached";
    const uintptr_t base = uintptr_t(guard.base), begin = uintptr_t(areaBegin()), end = uintptr_t(areaEnd());
    if (address >= base && address < begin)
        return format("%s before the start of the block (at offset %ld from its start, in the guard page)", verb,
                      long(address - uintptr_t(guard.start)));
    if (address >= end && address < end + kPage)
        return format("%s past the end of the block (at offset +%ld from its end, in the guard page)", verb,
                      long(address - uintptr_t(guard.end)));
    return "";
}

LONG WINAPI onFault(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD* r = exception->ExceptionRecord;
    const uintptr_t at = uintptr_t(r->ExceptionAddress);
    if (r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2) {
        const std::string guarded = guardedFault(r->ExceptionInformation[0], uintptr_t(r->ExceptionInformation[1]));
        if (!guarded.empty()) {
            send('F', "work-bounds", std::string(currentStep) + " " + guarded);
            stopGroup();
        }
    }
    std::string words =
        format("exception 0x%08lX, %s", (unsigned long)r->ExceptionCode, exceptionName(r->ExceptionCode));
    if (r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2) {
        const ULONG_PTR access = r->ExceptionInformation[0];
        words += format(" %s 0x%08lX",
                        access == 1   ? "writing"
                        : access == 8 ? "executing"
                                      : "reading",
                        (unsigned long)r->ExceptionInformation[1]);
    }
    words += format(" at 0x%08lX", (unsigned long)at);
    if (libraryEnd != 0) words += at >= libraryBegin && at < libraryEnd ? " in the library" : " outside the library";
    endChild("the library crashed (" + words + ")");
}

// At unload the loader catches what a library's detach handler raises, and would hide its
// crash: while the library is unloaded and the process ends, a fault is seen first.
LONG WINAPI onUnloadFault(EXCEPTION_POINTERS* exception) {
    if (!isFault(exception->ExceptionRecord->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
    return onFault(exception);
}

// Takes the channel's handle and the shared step's from the first line of standard input, which
// the parent writes before the child runs and closes after; false for a process started by
// hand, which has no parent to report to.
bool receiveChannel() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == NULL || input == INVALID_HANDLE_VALUE || GetFileType(input) != FILE_TYPE_PIPE) return false;
    char line[128];
    size_t length = 0;
    for (DWORD got = 0; length + 1 < sizeof line && ReadFile(input, line + length, 1, &got, NULL) && got == 1;) {
        if (line[length] == '\n') break;
        ++length;
    }
    line[length] = '\0';
    unsigned long report = 0, shared = 0;
    if (sscanf(line, "pelmot-validate channel %lu step %lu", &report, &shared) != 2) return false;
    channel = reinterpret_cast<HANDLE>(uintptr_t(report));
    const HANDLE mapping = reinterpret_cast<HANDLE>(uintptr_t(shared));
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kStepSize);
    CloseHandle(mapping);  // the view keeps it
    if (view == NULL) return false;
    currentStep = static_cast<char*>(view);
    // Not handed on to processes the library may start.
    SetHandleInformation(channel, HANDLE_FLAG_INHERIT, 0);
    return true;
}

}  // namespace

int runChild(const std::string& group, const char* path, const Options& options) {
    if (!receiveChannel()) {
        fprintf(stderr, "pelmot-validate: --group is for the validator's own child processes\n");
        return 2;
    }
    SetUnhandledExceptionFilter(onFault);
    callbacks.table = callbacksTable;
    const HMODULE module = runGroupBody(group, path, options);
    // Unloaded within the deadline, with the library's detach handler watched.
    currentCheck = "";
    if (module != NULL) {
        step("unloading the library (FreeLibrary)");
        AddVectoredExceptionHandler(1, onUnloadFault);
        if (!FreeLibrary(module)) send('F', group.c_str(), "FreeLibrary failed: " + errorWords(GetLastError()));
    }
    step("ending the process");
    send('D', group.c_str(), "");
    ExitProcess(0);
}

}  // namespace validator

// ---------------------------------------------------------------------------------------------
// What position.h and machine.h ask of the program

using namespace validator;

void position::step(const char* pattern, ...) {
    char text[kStepSize];
    va_list args;
    va_start(args, pattern);
    vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    memcpy(currentStep, text, kStepSize);
}

// Reported by the stack check alone, which calls every position: the first call of each
// position that went wrong, and how many did.
void position::stackMismatch(int position, int bytes) {
    StackMismatch& m = stackMismatches[position];
    if (m.calls++ == 0) m.first = format("left the stack %d bytes off, first in %s", bytes, currentStep);
}

void position::forbiddenHostCall(int position) {
    endChild(format("the machine called HostCallbacks position %d, which machines may not call", position));
}
