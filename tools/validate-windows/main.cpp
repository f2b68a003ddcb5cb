// pelmot-validate.exe DLL...: checks machine DLLs of the 32-bit Windows host's format the way a
// careful host would, knowing them only by table position (position.h): the exports and records,
// the header after CreateMachine, the Init handshake, the positions the frame gives defaults,
// thiscall stack discipline, deletion, many machines at once, and a seeded random session. One
// PASS, FAIL or SKIP line per check, and exit status 0 only when every check of every DLL passes.
//
// Each group of checks runs in a child process (this program again, with --group) inside a job
// object of its own. The child reports on a pipe of its own, whose handle it reads from its
// standard input before it loads the library; the library is never told of it. The child's
// standard output and error, which the library shares, go to another pipe, which the parent keeps
// as a capped log and shows when a check of the group fails. The parent knows the checks of each
// group and takes each one's result once, from that group alone; a group must end with a finish
// mark, after the library is unloaded. A DLL that faults, ends the process, hangs, calls the host
// where it may not or leaves processes running fails the check it was in (or its group), and the
// validator goes on.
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
    "Checks machine DLLs of the 32-bit host's format by table position the way a careful host would:\n"
    "exports, records, header, Init handshake, the frame's defaults and forwarding, stack discipline,\n"
    "deletion, many machines at once, and a seeded random session (finite output, Work's bounds, the\n"
    "host's timing, commands, value texts, machines side by side). One PASS, FAIL or SKIP line per\n"
    "check (INFO lines only inform).\n"
    "\n"
    "Options:\n"
    "  -h,--help          Print this help message and exit\n"
    "  --seed N           Seed of the random session (default 1); the same seed, the same session\n"
    "  --ticks N          Ticks per sample rate in the session, 1 to 100000 (default 16)\n"
    "  --timeout SECONDS  Seconds each group of checks may take, 1 to 86400 (default 600); then\n"
    "                     every process of the group is killed and the group fails\n"
    "\n"
    "Each group of checks runs in a child process of its own, in a job object of its own. Its results\n"
    "come back on a pipe that the DLL is not told of, and each group must report every check of its\n"
    "own once and then that it finished, after the DLL is unloaded; what the DLL writes to its\n"
    "standard output and error goes to a log of its own (the end of it is shown when a check of the\n"
    "group fails). So nothing a DLL prints, or writes into a handle it inherits, can pass a check.\n"
    "Every Work block of the session lies against a guard page, at its end or at its start, with\n"
    "canary samples on its other side. Processes the DLL leaves running are killed with the job, and\n"
    "fail the group.\n"
    "Beyond any checker that runs the DLL in its own process: a DLL that deliberately searches its\n"
    "process for the validator's pipe, or patches the validator's memory there, can forge what that\n"
    "group reports.\n"
    "Exit status: 0 every check of every DLL passed; 1 a check failed or was not run; 2 a usage error.\n";

const size_t kMaxRecordText = 1024;
const size_t kMaxValueText = 255;
const int32_t kMaxCount = 1024;
const int kHeaderWords = 9;
const int kMachinePositions = 25;
const int kExtensionPositions = 42;
const int kMachinesAtOnce = 8;
const int kSessionMachines = 4;
// The text naming the call the child is in, in memory the parent shares.
const size_t kStepSize = 512;
// What the parent keeps of a group's output (the rest it reads and counts), of its reports, and
// shows of the output when the group fails.
const size_t kMaxLog = size_t(64) << 10;  // its end
const size_t kMaxReport = size_t(1) << 20;
const size_t kLogLinesShown = 100, kLogBytesShown = 16384;
// A library file larger than this is not read.
const uint64_t kMaxFileSize = uint64_t(256) << 20;
// The exit status of a child that reported its own end (a fault, a forbidden host call), and of
// one that could no longer write its reports.
const DWORD kChildFailed = 3;
const DWORD kChannelLost = 4;

// ---------------------------------------------------------------------------------------------
// Texts

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char text[1024];
    va_list args;
    va_start(args, pattern);
    vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

std::string join(const std::vector<std::string>& parts, const char* separator = ", ") {
    std::string result;
    for (const std::string& part : parts) result += (result.empty() ? "" : separator) + part;
    return result;
}

std::string counted(int count, const char* noun) { return format("%d %s%s", count, noun, count == 1 ? "" : "s"); }

// A text as the report shows it, as pelmot-validate on Linux shows it: control bytes and bytes
// above 127 (whose meaning is the host's code page's) as \xHH, the backslash as \\, so that no
// byte a library hands out can change the report's lines or the terminal.
std::string escaped(const char* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = (unsigned char)text[i];
        if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c < 0x7F)
            out += char(c);
        else
            out += format("\\x%02X", c);
    }
    return out;
}
std::string escaped(const std::string& text) { return escaped(text.data(), text.size()); }

// A record's text in quotes, escaped; "(null)" for none.
std::string quoted(const char* text, size_t limit = kMaxRecordText) {
    return text == NULL ? std::string("(null)") : "\"" + escaped(text, strnlen(text, limit)) + "\"";
}
std::string quoted(const std::string& text) { return "\"" + escaped(text) + "\""; }

// "" for a text without control bytes (below 0x20, and 0x7F), else the first: "the control byte
// 0x1B (escape) at byte 3". `lineFeeds`: line feeds are no control bytes here (they part a command
// list's commands).
std::string controlByte(const std::string& text, bool lineFeeds) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = (unsigned char)text[i];
        if ((c >= 0x20 && c != 0x7F) || (lineFeeds && c == '\n')) continue;
        const char* name = c == '\t'   ? " (tab)"
                           : c == '\n' ? " (line feed)"
                           : c == '\r' ? " (carriage return)"
                           : c == 0x1B ? " (escape)"
                           : c == 0x7F ? " (delete)"
                                       : "";
        return format("the control byte 0x%02X%s at byte %u", c, name, unsigned(i));
    }
    return "";
}

bool hasHighBytes(const std::string& text) {
    for (char c : text)
        if ((unsigned char)c > 127) return true;
    return false;
}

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

// A fault of the processor's or the runtime's, which no sound library raises on purpose; the
// exceptions a library raises and catches itself (C++ exceptions among them) are not.
bool isFault(DWORD code) {
    return code != 0xE06D7363 && strcmp(exceptionName(code), "an exception of unknown kind") != 0;
}

// ---------------------------------------------------------------------------------------------
// Reporting, in the child: one record a line on the channel, "K<tab>check<tab>detail"
//   B begun, P passed, F failed, I information, D the group finished, X how the child ends
//   (the parent adds the step), S the group ended at the failure reported before

HANDLE channel = INVALID_HANDLE_VALUE;
char ownStep[kStepSize];
char* currentStep = ownStep;  // the parent's shared memory once the child has it
const char* currentCheck = "";
std::vector<std::string> problems;
struct StackMismatch {
    int calls = 0;
    std::string first;
};
std::map<int, StackMismatch> stackMismatches;  // by table position

std::string oneLine(const std::string& text) {
    std::string line = text;
    for (char& c : line)
        if ((unsigned char)c < 0x20) c = ' ';
    return line;
}

void send(char kind, const char* check, const std::string& detail) {
    const std::string line = std::string(1, kind) + "\t" + oneLine(check) + "\t" + oneLine(detail) + "\n";
    for (size_t done = 0; done < line.size();) {
        DWORD written = 0;
        if (!WriteFile(channel, line.data() + done, DWORD(line.size() - done), &written, NULL) || written == 0)
            TerminateProcess(GetCurrentProcess(), kChannelLost);
        done += written;
    }
}

// Reports how the child ends, which the parent completes with the step, and ends it: no
// library code runs after this, not even its detach handler.
[[noreturn]] void endChild(const std::string& detail) {
    send('X', currentCheck, detail);
    TerminateProcess(GetCurrentProcess(), kChildFailed);
    for (;;) Sleep(INFINITE);
}

// Ends the group at the failure just reported: the library is in no state to go on with.
[[noreturn]] void stopGroup() {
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

void step(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
void step(const char* pattern, ...) {
    char text[kStepSize];
    va_list args;
    va_start(args, pattern);
    vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    memcpy(currentStep, text, kStepSize);
}

void problem(const std::string& text) {
    if (problems.size() < 8) problems.push_back(text);
    if (problems.size() == 8) problems.push_back("...");
}

// PASS with `detail`, or FAIL with the problems found.
bool finish(const std::string& detail) {
    const bool passed = problems.empty();
    send(passed ? 'P' : 'F', currentCheck, passed ? detail : join(problems, "; "));
    currentCheck = "";
    return passed;
}

void note(const char* check, const std::string& detail) { send('I', check, detail); }

// ---------------------------------------------------------------------------------------------
// Guard pages around the session's Work blocks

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

// A block of `samples` floats against a guard page, at its end and at its start in turn, with
// the canaries set; null when there is no room (or no memory) for it.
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

// "" while the canaries of the block last placed are whole, else what the machine did: "wrote
// past the end of the block (at offset +4 from its end)".
std::string blockDamage() {
    if (guard.start == NULL) return "";
    const char* canaries = guard.atEnd ? guard.start - kCanaryBytes : guard.end;
    for (size_t i = 0; i < kCanaryBytes; i += 4) {
        // Nearest the block first: the first damaged word names the reach.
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

// ---------------------------------------------------------------------------------------------
// Faults, in the child

uintptr_t libraryBegin = 0, libraryEnd = 0;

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

}  // namespace

// Reported by the stack check alone, which calls every position: the first call of each
// position that went wrong, and how many did.
void position::stackMismatch(int position, int bytes) {
    StackMismatch& m = stackMismatches[position];
    if (m.calls++ == 0) m.first = format("left the stack %d bytes off, first in %s", bytes, currentStep);
}

void position::forbiddenHostCall(int position) {
    endChild(format("the machine called HostCallbacks position %d, which machines may not call", position));
}

namespace {
// ---------------------------------------------------------------------------------------------
// The exports, read from the file's export directory without loading it

struct Exports {
    bool file = false;  // a regular file that could be read: there is something to load
    bool ok = false;
    std::string error;
    std::vector<std::string> names;
    int unnamed = 0;  // exported by ordinal alone
};

// Reads no more than a library file can hold, and nothing that is not a file: a device or a pipe
// could be read for ever.
bool readFile(const std::string& path, std::vector<unsigned char>& bytes, std::string& error) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = "not a regular file (a folder)";
        return false;
    }
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open the file: " + errorWords(GetLastError());
        return false;
    }
    LARGE_INTEGER size;
    bool ok = false;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        error = "not a regular file";
    } else if (!GetFileSizeEx(file, &size)) {
        error = "cannot read the file: " + errorWords(GetLastError());
    } else if (uint64_t(size.QuadPart) > kMaxFileSize) {
        error = "not read: the file is larger than 256 MiB";
    } else {
        bytes.resize(size_t(size.QuadPart));
        DWORD got = 0;
        size_t done = 0;
        while (done < bytes.size() && ReadFile(file, bytes.data() + done, DWORD(bytes.size() - done), &got, NULL) &&
               got > 0)
            done += got;
        ok = done == bytes.size();
        if (!ok) error = "cannot read the file: " + errorWords(GetLastError());
    }
    CloseHandle(file);
    return ok;
}

Exports readExports(const std::string& path) {
    Exports result;
    std::vector<unsigned char> bytes;
    if (!readFile(path, bytes, result.error)) return result;
    result.file = true;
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

// Empty when the file exports exactly GetInfo and CreateMachine by name; otherwise what it
// exports instead.
std::string exportProblems(const Exports& exports) {
    if (!exports.ok) return exports.error;
    std::vector<std::string> missing, extra, shown;
    for (const char* wanted : {"GetInfo", "CreateMachine"})
        if (std::find(exports.names.begin(), exports.names.end(), wanted) == exports.names.end())
            missing.push_back(wanted);
    for (const std::string& name : exports.names) {
        shown.push_back(escaped(name));
        if (name != "GetInfo" && name != "CreateMachine") extra.push_back(shown.back());
    }
    std::vector<std::string> found;
    if (!missing.empty())
        found.push_back("does not export " + join(missing, " or ") + "; it exports " +
                        (shown.empty() ? std::string("no function by name") : join(shown)));
    else if (!extra.empty())
        found.push_back("exports " + join(extra) + " besides GetInfo and CreateMachine");
    if (exports.unnamed > 0) found.push_back(format("exports %d functions by ordinal alone", exports.unnamed));
    return join(found, "; ");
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

// Every way in which the records differ from the format, as problems; the texts with bytes above
// 127 (which the host shows in its own code page) into `notes`.
void checkRecordContents(const void* info, std::vector<std::string>* notes = NULL) {
    auto text = [&](const void* record, int offset, const std::string& what, bool commandList = false) {
        const char* value = pointerAt<const char>(record, offset);
        if (value == NULL) {
            problem(what + " is null");
        } else if (!isText(value, kMaxRecordText)) {
            problem(what + format(" is not terminated within %u characters", unsigned(kMaxRecordText)));
        } else {
            const std::string control = controlByte(value, commandList);
            if (!control.empty()) problem(what + " holds " + control + ": " + quoted(value));
            if (hasHighBytes(value) && notes != NULL) notes->push_back(what + " " + quoted(value));
        }
    };
    text(info, kFullName, "fullName");
    text(info, kShortName, "shortName");
    text(info, kAuthor, "author");
    text(info, kCommands, "the command list", true);
    const char* commands = pointerAt<const char>(info, kCommands);
    if (isText(commands, kMaxRecordText)) {
        const std::string list = commands;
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
            if (isText(name, kMaxRecordText)) what += " (" + escaped(name, strlen(name)) + ")";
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
    Timing timing = {0, 0, 44100, 5292};  // the machine's HostTiming, which it only reads
    Timing given = timing;                // what the host wrote into it
    Helper* helper = NULL;
};

void setTiming(Machine& m, int32_t samplesPerSecond, int32_t samplesPerTick) {
    m.given = {0, 0, samplesPerSecond, samplesPerTick};
    m.timing = m.given;
}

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

// Writes the values into the global value block, then calls Tick; `named` names the call in the
// steps, "Tick" if null.
void tickMachine(Machine& m, const Description& d, const std::vector<Word>& values, const char* named = NULL) {
    unsigned char* block = pointerAt<unsigned char>(m.object, kGlobalValuesWord);
    for (size_t i = 0; i < d.parameters.size(); ++i) {
        block[d.parameters[i].offset] = (unsigned char)(values[i] & 0xFF);
        if (d.parameters[i].width == 2) block[d.parameters[i].offset + 1] = (unsigned char)(values[i] >> 8);
    }
    step("%s", named != NULL ? named : "Tick");
    callVoidAt(m.object, 2);
}

std::vector<Word> defaults(const Description& d) {
    std::vector<Word> values;
    for (const Parameter& p : d.parameters) values.push_back(Word(p.defaultValue));
    return values;
}

void setAttributes(Machine& m, const Description& d, const std::vector<int32_t>& values, const char* named = NULL) {
    for (size_t i = 0; i < d.attributes.size(); ++i)
        setWordAt(pointerAt<void>(m.object, kAttributeValuesWord), int(4 * i), Word(values[i]));
    step("%s", named != NULL ? named : "ApplyAttributes");
    callVoidAt(m.object, 7);
}

// Work outside the session, on a copy with room on both sides: those groups check other things,
// and a reach past a block is for the session's work-bounds to name.
bool work(Machine& m, float* frames, int32_t count, int32_t mode) {
    const int kRoom = 64;
    static float roomy[2 * 4096 + 2 * kRoom];
    step("Work(count %ld, mode %ld)", long(count), long(mode));
    const size_t samples = std::min<size_t>(2 * size_t(std::max<int32_t>(count, 0)), 2 * 4096);
    std::copy(frames, frames + samples, roomy + kRoom);
    const bool answer = callAt<bool>(m.object, 3, roomy + kRoom, count, mode);
    std::copy(roomy + kRoom, roomy + kRoom + samples, frames);
    return answer;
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

// A text in memory the library may have given up: 1 with the text when it ends within `limit`
// bytes, 0 with the first `limit` bytes when it does not, -1 when it cannot be read.
int readText(const char* pointer, size_t limit, std::string& text) {
    text.clear();
    while (text.size() < limit) {
        const char* at = pointer + text.size();
        const size_t chunk = std::min<size_t>(kPage - uintptr_t(at) % kPage, limit - text.size());
        char buffer[kPage];
        SIZE_T got = 0;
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
    volatile unsigned char below[16384];
    for (size_t i = 0; i < sizeof below; ++i) below[i] = 0x5A;
}

// FormatValue's texts: each must be a terminated text without control bytes, and stay as it was
// until the library's next FormatValue call, whatever other calls (Work, Tick, GetInfo) come
// between; never compared across a FormatValue call.
struct ValueTexts {
    long calls = 0, texts = 0, highTexts = 0;
    size_t longest = 0;
    std::string fault, firstHigh;
    bool held = false;
    const char* pointer = NULL;
    std::string text, call;

    void found(const std::string& what) {
        if (fault.empty()) fault = what;
    }

    long rate = 0;  // in the session, for the steps

    __attribute__((noinline)) void take(Machine& m, int32_t parameter, int32_t value) {
        step("rate %ld Hz: FormatValue(%ld, %ld)", rate, long(parameter), long(value));
        held = false;
        const char* result = callAt<const char*>(m.object, 14, parameter, value);
        // A text on this thread's stack is copied before any call, which would overwrite it.
        const NT_TIB* tib;
        __asm__("movl %%fs:0x18, %0" : "=r"(tib));  // NtCurrentTeb(), without a call
        const char* low = static_cast<const char*>(tib->StackLimit);
        const char* high = static_cast<const char*>(tib->StackBase);
        const bool onStack = result != NULL && result >= low && result < high;
        char copy[kMaxValueText + 2];
        size_t length = 0;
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
        if (control.empty() && hasHighBytes(bytes) && highTexts++ == 0)
            firstHigh = named + " returned " + quoted(bytes);
        held = true;
        pointer = result;
        text = bytes;
        call = named;
        scribbleStack();
    }

    // After a call that is not FormatValue (the step names it): the text last given is still
    // there.
    void check() {
        if (!held) return;
        std::string now;
        const int readable = readText(pointer, text.size() + 1, now);
        if (readable == 1 && now == text) return;
        held = false;
        if (readable < 0)
            found("the text of " + call + " (" + quoted(text) + ") could no longer be read after " + currentStep +
                  ", though it must stay valid until the library's next FormatValue");
        else
            found("the text of " + call + " (" + quoted(text) + ") changed to " + quoted(now) + " after " +
                  currentStep + ", though it must stay as it was until the library's next FormatValue");
    }
};

// ---------------------------------------------------------------------------------------------
// The groups of checks

struct Loaded {
    Library library;
    const void* info = NULL;
    Description description;
};

// Loads the library; false with the problem noted otherwise.
bool load(const char* path, Loaded& loaded) {
    step("loading the library (LoadLibraryEx)");
    std::string error;
    const bool opened = openLibrary(path, loaded.library, error);
    libraryBegin = loaded.library.imageBegin;
    libraryEnd = loaded.library.imageEnd;
    if (!opened) {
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

// For the groups after the first two, which run only on a library that loaded and had sound
// records: loads it again and reads its records; false, with its group failed, otherwise.
bool loadSound(const char* group, const char* path, Loaded& loaded) {
    problems.clear();
    if (!load(path, loaded)) {
        send('F', group, "the library did not load again: " + join(problems, "; "));
        return false;
    }
    checkRecordContents(loaded.info);
    if (!problems.empty()) {
        send('F', group, "the records were not sound in this process: " + join(problems, "; "));
        return false;
    }
    loaded.description = describe(loaded.info);
    return true;
}

void groupLoad(const char* path, Loaded& loaded) {
    begin("load");
    if (!load(path, loaded)) {
        finish("");
        return;
    }
    if (!inImage(loaded.library, wordOf(loaded.info))) problem("GetInfo's records lie outside the library's image");
    finish("loaded from " + std::string(path) +
           "; GetInfo and CreateMachine resolved; GetInfo gave records inside the library's image");
}

void groupDescription(const char* path, Loaded& loaded) {
    problems.clear();
    if (!load(path, loaded)) {
        send('F', "description", "the library did not load again: " + join(problems, "; "));
        return;
    }
    begin("records");
    step("reading the records");
    std::vector<std::string> notes;
    checkRecordContents(loaded.info, &notes);
    const bool sound = problems.empty();
    Description d;
    std::vector<std::string> commands;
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
}

void groupLifecycle(const char* path, Loaded& loaded) {
    if (!loadSound("lifecycle", path, loaded)) return;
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
}

// The positions whose defaults every machine keeps, called with every kind of value; the
// forwarding of Work, WorkDual and the extension to the helper; and every call's stack.
void groupPositions(const char* path, Loaded& loaded) {
    if (!loadSound("positions", path, loaded)) return;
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

void groupManyMachines(const char* path, Loaded& loaded) {
    if (!loadSound("many-machines", path, loaded)) return;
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
void groupSession(const char* path, Loaded& loaded, const Options& options) {
    if (!loadSound("session", path, loaded)) return;
    const Description& d = loaded.description;
    const int32_t parameterCount = int32_t(d.parameters.size());
    long blocks = 0, frames = 0, nonFinite = 0, commandCalls = 0, timingWrites = 0;
    std::string firstNonFinite, twinMismatch, timingWrite;
    ValueTexts texts;

    // HostTiming is the host's, and the machine only reads it: after every call it holds what the
    // host wrote, and header word 4 still points to it.
    auto checkTiming = [&](Machine& m) {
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
                for (int i = 0; i < 4 && timingWrite.empty(); ++i)
                    if (was[i] != is[i])
                        timingWrite = std::string(currentStep) + " wrote into the host's timing: its " + names[i] +
                                      format(" %ld became %ld", long(was[i]), long(is[i]));
            }
        }
        setWordAt(m.object, kHostTimingWord, wordOf(&m.timing));
        m.timing = m.given;  // as the host would have it, for the rest of the session
    };
    // After each call that is not FormatValue.
    auto after = [&](Machine& m) {
        checkTiming(m);
        texts.check();
    };

    begin("finite-output");
    std::vector<int32_t> rates = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 384000};
    Random seeds(options.seed);
    rates.push_back(seeds.range32(8000, 384000));
    bool swept = false;
    std::vector<float> spare;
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
            setTiming(runner.machine, rate, tickLength(rate, runner.random));
            runners.push_back(runner);
        }
        // The runners stay where they are from here on: each machine holds its timing's address.
        texts.rate = rate;
        bool started = true;
        for (Runner& r : runners) started = started && startMachine(loaded.library, d, r.machine);
        if (!started) {
            finish("");
            return;
        }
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
                for (int32_t v : values) {
                    texts.take(m, p, v);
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
                    setAttributes(
                        m, d, attributes,
                        format("rate %ld Hz, machine %d, tick %d: ApplyAttributes", long(rate), int(i), t).c_str());
                    after(m);
                }
                if (random.chance(6)) setTiming(m, rate, tickLength(rate, random));
                tickMachine(m, d, values,
                            format("rate %ld Hz, machine %d, tick %d: Tick", long(rate), int(i), t).c_str());
                after(m);
                if (random.chance(4)) {
                    const int32_t count = d.commandCount;
                    const int32_t outside[] = {-1, count, count + 1, INT32_MIN, INT32_MAX};
                    const int32_t command =
                        count > 0 && !random.chance(3) ? random.range32(0, count - 1) : outside[random.range(0, 4)];
                    step("rate %ld Hz, machine %d, tick %d: RunCommand(%ld)", long(rate), int(i), t, long(command));
                    callVoidAt(m.object, 8, command);
                    after(m);
                    ++commandCalls;
                }
                for (int k = 0; k < 3 && parameterCount > 0; ++k) {
                    const int32_t p = random.range32(-1, parameterCount);
                    const bool inside = p >= 0 && p < parameterCount;
                    texts.take(m, p,
                               inside
                                   ? random.range32(d.parameters[size_t(p)].minValue, d.parameters[size_t(p)].maxValue)
                                   : random.range32(-5, 70000));
                    checkTiming(m);
                }
                step("rate %ld Hz, machine %d, tick %d: GetInfo", long(rate), int(i), t);
                loaded.library.getInfo();
                texts.check();
                for (int32_t left = m.given.samplesPerTick; left > 0;) {
                    const int32_t count =
                        std::min(left, random.chance(8) ? random.range32(1, 16) : random.range32(1, 4096));
                    const int32_t mode = random.range32(0, 3);
                    const size_t samples = 2 * size_t(count);
                    // Against a guard page, at the block's end and at its start in turn.
                    float* block = placeBlock(samples);
                    if (block == NULL) {
                        spare.resize(samples);
                        block = spare.data();
                    }
                    std::fill(block, block + samples, 0.0f);
                    switch (random.range(0, 4)) {
                        case 0:
                            break;
                        case 1:
                            for (size_t s = 0; s < samples; ++s) block[s] = random.sample(32767.0f);
                            break;
                        case 2:
                            for (size_t s = 0; s < samples; ++s) block[s] = random.chance(2) ? 32768.0f : -32768.0f;
                            break;
                        case 3:
                            block[size_t(random.range(0, int64_t(samples) - 1))] = random.sample(32767.0f);
                            break;
                        default:
                            for (size_t s = 0; s < samples; ++s)
                                block[s] = random.chance(4) ? 1e-40f : random.sample(1.0f);
                            break;
                    }
                    step("rate %ld Hz, machine %d, tick %d: Work(count %ld, mode %ld)", long(rate), int(i), t,
                         long(count), long(mode));
                    const bool answer = callAt<bool>(m.object, 3, block, count, mode);
                    const std::string damage = block == spare.data() ? std::string() : blockDamage();
                    if (!damage.empty()) {
                        send('F', "work-bounds", std::string(currentStep) + " " + damage);
                        stopGroup();
                    }
                    after(m);
                    ++blocks;
                    frames += count;
                    r.digest = (r.digest ^ (answer ? 1u : 0u)) * 1099511628211ull;
                    if (answer) {
                        for (size_t s = 0; s < samples; ++s) {
                            uint32_t bits;
                            memcpy(&bits, &block[s], sizeof bits);
                            r.digest = (r.digest ^ bits) * 1099511628211ull;
                            if (!isfinite(block[s])) {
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
    finish(format("%ld RunCommand calls over ", commandCalls) + counted(d.commandCount, "command") +
           " and indexes beyond them; no call of a host position a machine may not use");

    if (texts.highTexts > 0)
        note("value-texts",
             "bytes above 127, shown escaped, which the host shows in its own code page: " + texts.firstHigh);
    begin("value-texts");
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

// ---------------------------------------------------------------------------------------------
// The child: one group on one library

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

int runChild(const std::string& group, const char* path, const Options& options) {
    if (!receiveChannel()) {
        fprintf(stderr, "pelmot-validate: --group is for the validator's own child processes\n");
        return 2;
    }
    SetUnhandledExceptionFilter(onFault);
    callbacks.table = callbacksTable;
    Loaded loaded;
    if (group == "load") groupLoad(path, loaded);
    if (group == "description") groupDescription(path, loaded);
    if (group == "lifecycle") groupLifecycle(path, loaded);
    if (group == "positions") groupPositions(path, loaded);
    if (group == "many-machines") groupManyMachines(path, loaded);
    if (group == "session") groupSession(path, loaded, options);
    // Unloaded within the deadline, with the library's detach handler watched.
    currentCheck = "";
    if (loaded.library.module != NULL) {
        step("unloading the library (FreeLibrary)");
        AddVectoredExceptionHandler(1, onUnloadFault);
        if (!FreeLibrary(loaded.library.module))
            send('F', group.c_str(), "FreeLibrary failed: " + errorWords(GetLastError()));
    }
    step("ending the process");
    send('D', group.c_str(), "");
    ExitProcess(0);
}

// ---------------------------------------------------------------------------------------------
// The parent: each group in a child process, in a job object

struct Group {
    const char* name;
    std::vector<const char*> checks;
};

const Group kGroups[] = {
    {"load", {"load"}},
    {"description", {"records", "getinfo-stable"}},
    {"lifecycle", {"header", "init", "delete"}},
    {"positions", {"defaults", "forwarding", "stack"}},
    {"many-machines", {"many-machines"}},
    {"session", {"finite-output", "work-bounds", "host-timing", "commands", "value-texts", "independent"}},
};

enum class Status { Pass, Fail, Info, Skip };

struct Result {
    Status status;
    std::string check, detail;
};

// What a pipe gave, read as it comes whatever its amount: the first `cap` bytes kept, or with
// `keepEnd` the last, and all of them counted.
struct Drain {
    HANDLE pipe = NULL;
    size_t cap = 0;
    bool keepEnd = false;
    std::string kept;
    uint64_t total = 0;
};

DWORD WINAPI drainPipe(void* argument) {
    Drain* drain = static_cast<Drain*>(argument);
    std::vector<char> buffer(65536);
    DWORD got = 0;
    while (ReadFile(drain->pipe, buffer.data(), DWORD(buffer.size()), &got, NULL) && got > 0) {
        drain->total += got;
        if (drain->keepEnd) {
            drain->kept.append(buffer.data(), got);
            if (drain->kept.size() > 2 * drain->cap) drain->kept.erase(0, drain->kept.size() - drain->cap);
        } else if (drain->kept.size() < drain->cap) {
            drain->kept.append(buffer.data(), std::min<size_t>(got, drain->cap - drain->kept.size()));
        }
    }
    return 0;
}

struct GroupRun {
    std::vector<Result> results;
    std::string log;  // what the library wrote, as far as it was kept
    uint64_t logBytes = 0;
};

std::string quote(const std::string& argument) { return "\"" + argument + "\""; }

DWORD activeProcesses(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
    memset(&accounting, 0, sizeof accounting);
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting, NULL))
        return 0;
    return accounting.ActiveProcesses;
}

// Why a child that did not finish ended, in words.
std::string causeOf(bool timedOut, const std::string& ended, DWORD status, const std::string& step,
                    const Options& options) {
    const std::string during = " during " + step;
    if (timedOut)
        return format("did not finish within %d s (killed with its processes)", options.timeoutSeconds) + during;
    if (!ended.empty()) return ended + during;
    if (status == kChannelLost)
        return "the checks' reports did not all arrive: the library closed or wrote into the validator's channel";
    if (status >= 0xC0000000u)
        return format("the library crashed (exception 0x%08lX, %s)", (unsigned long)status, exceptionName(status)) +
               during;
    return format("the library ended the process (exit status %lu)", (unsigned long)status) + during;
}

// Runs one group in a child and returns what it reported, completed: a child that ended in any
// way but its own after the finish mark fails the check it was in (or the group), and the checks
// it did not reach are SKIP; so is a group that left processes running.
GroupRun runGroup(const Group& group, const std::string& path, const Options& options) {
    GroupRun run;
    auto failGroup = [&](const std::string& detail) {
        run.results.push_back({Status::Fail, group.name, detail});
        return run;
    };
    char self[MAX_PATH];
    GetModuleFileNameA(NULL, self, sizeof self);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE reportRead = NULL, reportWrite = NULL, logRead = NULL, logWrite = NULL, handRead = NULL, handWrite = NULL;
    if (!CreatePipe(&reportRead, &reportWrite, &inherit, 65536) || !CreatePipe(&logRead, &logWrite, &inherit, 65536) ||
        !CreatePipe(&handRead, &handWrite, &inherit, 4096))
        return failGroup("cannot make the pipes to a child process: " + errorWords(GetLastError()));
    for (HANDLE own : {reportRead, logRead, handWrite}) SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, kStepSize, NULL);
    char* shared = mapping != NULL ? static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, kStepSize)) : NULL;
    HANDLE job = CreateJobObjectA(NULL, NULL);
    if (shared == NULL || job == NULL)
        return failGroup("cannot share memory with a child process or make a job object: " +
                         errorWords(GetLastError()));
    strcpy(shared, "starting the child process");
    // The job's processes die with the validator, whatever happens to it.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    // The child inherits these four handles and no other of the validator's.
    HANDLE inherited[] = {handRead, logWrite, reportWrite, mapping};
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(NULL, 1, 0, &listSize);
    std::vector<char> list(listSize);
    STARTUPINFOEXA startup;
    memset(&startup, 0, sizeof startup);
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = handRead;
    startup.StartupInfo.hStdOutput = logWrite;
    startup.StartupInfo.hStdError = logWrite;
    DWORD flags = CREATE_SUSPENDED;
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
    if (InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &listSize) &&
        UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  sizeof inherited, NULL, NULL))
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    else
        startup.lpAttributeList = NULL;
    std::string command = quote(self) + " --group " + group.name +
                          format(" --seed %lu --ticks %d ", (unsigned long)options.seed, options.ticks) + quote(path);
    std::vector<char> commandLine(command.begin(), command.end());
    commandLine.push_back('\0');
    PROCESS_INFORMATION child;
    const bool started = CreateProcessA(self, commandLine.data(), NULL, NULL, TRUE, flags, NULL, NULL,
                                        &startup.StartupInfo, &child) != 0;
    const DWORD startError = GetLastError();
    if (startup.lpAttributeList != NULL) DeleteProcThreadAttributeList(startup.lpAttributeList);
    for (HANDLE theirs : {handRead, logWrite, reportWrite}) CloseHandle(theirs);
    CloseHandle(mapping);
    if (!started) return failGroup("cannot start the child process: " + errorWords(startError));
    if (!AssignProcessToJobObject(job, child.hProcess)) {
        const DWORD error = GetLastError();
        TerminateProcess(child.hProcess, 1);
        return failGroup("cannot run the child process in a job object: " + errorWords(error));
    }
    const std::string hand = format("pelmot-validate channel %lu step %lu\n", (unsigned long)uintptr_t(reportWrite),
                                    (unsigned long)uintptr_t(mapping));
    DWORD written = 0;
    WriteFile(handWrite, hand.data(), DWORD(hand.size()), &written, NULL);
    CloseHandle(handWrite);

    // Each pipe is read to its end by a thread of its own, so that neither fills; they are left
    // to themselves if a pipe never ends.
    Drain* report = new Drain;
    Drain* log = new Drain;
    report->pipe = reportRead;
    report->cap = kMaxReport;
    log->pipe = logRead;
    log->cap = kMaxLog;
    log->keepEnd = true;
    HANDLE readers[2] = {CreateThread(NULL, 0, drainPipe, report, 0, NULL),
                         CreateThread(NULL, 0, drainPipe, log, 0, NULL)};
    ResumeThread(child.hThread);
    CloseHandle(child.hThread);

    const bool timedOut = WaitForSingleObject(child.hProcess, DWORD(options.timeoutSeconds) * 1000) == WAIT_TIMEOUT;
    bool leftProcesses = false;
    if (timedOut) {
        TerminateJobObject(job, 1);
        WaitForSingleObject(child.hProcess, 10000);
    } else if (activeProcesses(job) > 0) {
        leftProcesses = true;
        TerminateJobObject(job, 1);
    }
    for (int wait = 0; wait < 1000 && activeProcesses(job) > 0; ++wait) Sleep(10);
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    const bool drained = WaitForMultipleObjects(2, readers, TRUE, 10000) == WAIT_OBJECT_0;
    if (drained) {
        for (HANDLE reader : readers) CloseHandle(reader);
        CloseHandle(reportRead);
        CloseHandle(logRead);
    }
    const std::string text = report->kept;
    run.log = log->kept.substr(log->kept.size() > kMaxLog ? log->kept.size() - kMaxLog : 0);
    run.logBytes = log->total;
    if (drained) {
        delete report;
        delete log;
    }
    CloseHandle(job);
    const std::string step(shared, strnlen(shared, kStepSize - 1));
    UnmapViewOfFile(shared);

    // The reports: each check of the group once, its beginning first; nothing after the finish
    // mark but how the child ended.
    std::set<std::string> checks(group.checks.begin(), group.checks.end());
    std::set<std::string> reported;
    std::string begun, ended;
    bool finished = false, stopped = false;
    int foreign = 0;  // lines that no check of the group could have written
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // cut off by the child's end
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t tab1 = line.find('\t');
        const size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab1 != 1 || tab2 == std::string::npos) {
            ++foreign;
            continue;
        }
        const char kind = line[0];
        const std::string check = line.substr(2, tab2 - 2), detail = line.substr(tab2 + 1);
        const bool known = checks.count(check) != 0;
        if (kind == 'X') {
            if (ended.empty()) ended = detail;
        } else if (kind == 'S' && !finished) {
            stopped = true;
        } else if (finished || stopped) {
            ++foreign;
        } else if (kind == 'D' && check == group.name) {
            finished = true;
        } else if (kind == 'B' && known && reported.count(check) == 0) {
            begun = check;
        } else if ((kind == 'P' || kind == 'F') && known && reported.count(check) == 0) {
            reported.insert(check);
            run.results.push_back({kind == 'P' ? Status::Pass : Status::Fail, check, detail});
        } else if ((kind == 'P' || kind == 'F') && known) {
            // Reported twice: one of them is not the check's, and a failure is never lost.
            ++foreign;
            for (Result& r : run.results)
                if (kind == 'F' && r.check == check && r.status != Status::Info) r = {Status::Fail, check, detail};
        } else if (kind == 'F' && check == group.name) {
            run.results.push_back({Status::Fail, check, detail});
        } else if (kind == 'I' && (known || check == group.name)) {
            run.results.push_back({Status::Info, check, detail});
        } else {
            ++foreign;
        }
    }
    const bool failedSoFar =
        std::any_of(run.results.begin(), run.results.end(), [](const Result& r) { return r.status == Status::Fail; });
    // A handler that caught the library reported the failure and ended the child at once.
    const bool stoppedAtFailure = stopped && failedSoFar && !timedOut && status == kChildFailed && ended.empty();
    finished = finished && !timedOut && status == 0 && ended.empty();
    if (!finished && !stoppedAtFailure) {
        // The check the child was in when it ended fails with the cause; outside one, the group.
        const std::string where = !begun.empty() && reported.count(begun) == 0 ? begun : std::string(group.name);
        run.results.push_back({Status::Fail, where, causeOf(timedOut, ended, status, step, options)});
        reported.insert(where);
    }
    if (foreign > 0)
        run.results.push_back({Status::Fail, group.name,
                               format("the validator's channel carried %d lines that no check of this group wrote (the "
                                      "library wrote into it)",
                                      foreign)});
    const bool failed =
        std::any_of(run.results.begin(), run.results.end(), [](const Result& r) { return r.status == Status::Fail; });
    std::vector<std::string> unreported;
    for (const char* check : group.checks)
        if (reported.count(check) == 0) unreported.push_back(check);
    if (failed) {
        for (const std::string& check : unreported)
            run.results.push_back({Status::Skip, check, "not run after the failure above"});
    } else if (!unreported.empty()) {
        run.results.push_back({Status::Fail, group.name, "finished without reporting " + join(unreported)});
    }
    if (leftProcesses)
        run.results.push_back(
            {Status::Fail, group.name, "the library left processes running after the checks (killed)"});
    return run;
}

const char* label(Status status) {
    return status == Status::Pass ? "PASS" : status == Status::Fail ? "FAIL" : status == Status::Skip ? "SKIP" : "INFO";
}

// Prints results in order; SKIP lines of one reason share a line.
void print(const std::vector<Result>& results) {
    for (size_t i = 0; i < results.size(); ++i) {
        const Result& result = results[i];
        std::string checks = result.check;
        if (result.status == Status::Skip)
            for (; i + 1 < results.size() && results[i + 1].status == Status::Skip &&
                   results[i + 1].detail == result.detail;
                 ++i)
                checks += ", " + results[i + 1].check;
        printf("%s %s: %s\n", label(result.status), checks.c_str(), result.detail.c_str());
    }
}

// The end of what the library wrote in a group that failed, each line escaped and set off, so
// that nothing the library wrote reads as a line of the report.
void printLog(const Group& group, const GroupRun& run) {
    if (run.logBytes == 0) return;
    std::string log = run.log;
    bool cut = run.logBytes > log.size();
    if (log.size() > kLogBytesShown) {
        log.erase(0, log.size() - kLogBytesShown);
        cut = true;
    }
    if (!log.empty() && log.back() == '\n') log.pop_back();
    std::vector<std::string> lines;
    for (size_t start = 0;;) {
        const size_t end = log.find('\n', start);
        lines.push_back(log.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (lines.size() > kLogLinesShown) {
        lines.erase(lines.begin(), lines.end() - kLogLinesShown);
        cut = true;
    }
    printf("OUTPUT %s: the library wrote %llu bytes to stdout and stderr during the group%s\n", group.name,
           (unsigned long long)run.logBytes, cut ? "; the last of them:" : ":");
    // Lines end in CR LF where the library's C runtime writes text.
    for (std::string& line : lines) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        printf("  | %s\n", escaped(line).c_str());
    }
}

int validate(const std::string& name, const Options& options) {
    printf("== %s\n", name.c_str());
    const std::string path = fullPath(name.c_str());
    std::vector<Result> results;
    auto passed = [&](const char* check) {
        return std::any_of(results.begin(), results.end(),
                           [&](const Result& r) { return r.check == check && r.status == Status::Pass; });
    };
    auto failedIn = [&](const std::vector<Result>& more, const char* check) {
        return std::any_of(more.begin(), more.end(),
                           [&](const Result& r) { return r.check == check && r.status == Status::Fail; });
    };
    auto skipFrom = [&](size_t first, const std::string& why) {
        std::vector<Result> skipped;
        for (size_t g = first; g < sizeof kGroups / sizeof kGroups[0]; ++g)
            for (const char* check : kGroups[g].checks) skipped.push_back({Status::Skip, check, "not run: " + why});
        print(skipped);
        results.insert(results.end(), skipped.begin(), skipped.end());
    };

    const Exports exports = readExports(path);
    const std::string exportsFound = exportProblems(exports);
    results.push_back(exportsFound.empty()
                          ? Result{Status::Pass, "exports", "exactly GetInfo and CreateMachine, undecorated"}
                          : Result{Status::Fail, "exports", exportsFound});
    print(results);
    if (!exports.file) {
        skipFrom(0, "no library file to load");
    } else {
        for (size_t g = 0; g < sizeof kGroups / sizeof kGroups[0]; ++g) {
            const Group& group = kGroups[g];
            const GroupRun run = runGroup(group, path, options);
            print(run.results);
            if (std::any_of(run.results.begin(), run.results.end(),
                            [](const Result& r) { return r.status == Status::Fail; }))
                printLog(group, run);
            results.insert(results.end(), run.results.begin(), run.results.end());
            const std::string name = group.name;
            if (name == "load" && !passed("load")) {
                skipFrom(g + 1, "the library did not load");
                break;
            }
            // A library that crashes, hangs or leaves processes behind while merely being loaded
            // or described would do the same in every later group: one failure, not five.
            if (name == "load" && failedIn(run.results, "load")) {
                skipFrom(g + 1, "the library failed while being loaded or unloaded");
                break;
            }
            if (name == "description" && !passed("records")) {
                skipFrom(g + 1, "without sound records nothing else can be trusted");
                break;
            }
            if (name == "description" && failedIn(run.results, "description")) {
                skipFrom(g + 1, "the library failed while being described");
                break;
            }
        }
    }

    // Counted against what was expected: a check that never reported has not passed.
    std::vector<std::string> failed;
    int skipped = 0, passedChecks = 0, total = 1;
    for (const Result& result : results) {
        if (result.status == Status::Fail) failed.push_back(result.check);
        if (result.status == Status::Skip) ++skipped;
    }
    std::vector<std::string> expected = {"exports"};
    for (const Group& group : kGroups)
        for (const char* check : group.checks) expected.push_back(check);
    total = int(expected.size());
    for (const std::string& check : expected) {
        bool pass = false, fail = false;
        for (const Result& result : results) {
            if (result.check != check) continue;
            pass = pass || result.status == Status::Pass;
            fail = fail || result.status == Status::Fail;
        }
        if (pass && !fail) ++passedChecks;
    }
    if (failed.empty() && skipped == 0 && passedChecks == total) {
        printf("%s: all %d checks passed\n", name.c_str(), total);
        return 0;
    }
    printf("%s: %d of %d checks passed", name.c_str(), passedChecks, total);
    if (!failed.empty()) printf("; failed: %s", join(failed).c_str());
    if (skipped > 0) printf("; not run: %d", skipped);
    printf("\n");
    return 1;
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

    if (!group.empty()) return runChild(group, paths[0], options);

    int failedLibraries = 0;
    for (const char* path : paths) failedLibraries += validate(path, options);
    const int count = int(paths.size());
    if (failedLibraries == 0)
        printf("pelmot-validate: %d %s, all passed\n", count, count == 1 ? "library" : "libraries");
    else
        printf("pelmot-validate: %d of %d %s failed\n", failedLibraries, count, count == 1 ? "library" : "libraries");
    return failedLibraries == 0 ? 0 : 1;
}
