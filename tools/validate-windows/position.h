// The host's side of the binary contract at the level of raw table positions, for 32-bit Windows
// programs built with MinGW's g++, which shares no C++ ABI with the machine libraries: every
// machine and extension operation is called by its raw table position through thiscall function
// pointers, the host objects the machines call are tables of thiscall functions built by hand, and
// the records and the header are read at their 32-bit byte offsets. The test host
// (tests/windows/position_host.cpp) and pelmot-validate.exe both stand on it.
//
// A program that includes it defines the two reactions below.
#ifndef PELMOT_TOOLS_VALIDATE_WINDOWS_POSITION_H
#define PELMOT_TOOLS_VALIDATE_WINDOWS_POSITION_H

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "../../frame/host_timing.h"

#define THISCALL __attribute__((thiscall))

namespace position {

// A call at `position` returned with the stack pointer `bytes` off.
void stackMismatch(int position, int bytes);
// A machine called a HostCallbacks position that machines may not use. Its arguments are
// unknown, so the call cannot return: this must end the process.
[[noreturn]] void forbiddenHostCall(int position);

// ---------------------------------------------------------------------------------------------
// Raw access: 32-bit words at byte offsets, and calls by table position

typedef uint32_t Word;

inline Word wordAt(const void* base, int offset) {
    Word w;
    memcpy(&w, static_cast<const char*>(base) + offset, sizeof w);
    return w;
}
inline void setWordAt(void* base, int offset, Word value) {
    memcpy(static_cast<char*>(base) + offset, &value, sizeof value);
}
template <typename T>
T* pointerAt(const void* base, int offset) {
    return reinterpret_cast<T*>(uintptr_t(wordAt(base, offset)));
}
inline Word wordOf(const void* p) { return Word(uintptr_t(p)); }

inline void* entry(void* object, int position) { return (*static_cast<void***>(object))[position]; }

// Each call reads the stack pointer before and after: thiscall callees pop their own arguments,
// so a library that pops too few or too many bytes is caught at the call. The calls are frames
// of their own, built with a frame pointer, so that a wrong stack pointer ends with them.
#define READ_STACK(into) __asm__ __volatile__("movl %%esp, %0" : "=r"(into))
inline void checkStack(int position, Word stackBefore, Word stackAfter) {
    if (stackBefore != stackAfter) stackMismatch(position, int(stackAfter - stackBefore));
}

template <typename R, typename... A>
__attribute__((noinline)) R callAt(void* object, int position, A... args) {
    typedef R(THISCALL * Function)(void*, A...);
    Function function = reinterpret_cast<Function>(entry(object, position));
    Word before, after;
    READ_STACK(before);
    R result = function(object, args...);
    READ_STACK(after);
    checkStack(position, before, after);
    return result;
}

template <typename... A>
__attribute__((noinline)) void callVoidAt(void* object, int position, A... args) {
    typedef void(THISCALL * Function)(void*, A...);
    Function function = reinterpret_cast<Function>(entry(object, position));
    Word before, after;
    READ_STACK(before);
    function(object, args...);
    READ_STACK(after);
    checkStack(position, before, after);
}

// ---------------------------------------------------------------------------------------------
// What the machines do to the host objects, in order

struct Event {
    std::string name;
    Word args[4];
    int argCount;
    std::string text;
};
inline std::vector<Event> events;

inline void record(const char* name, int argCount = 0, Word a = 0, Word b = 0, Word c = 0, Word d = 0) {
    Event e;
    e.name = name;
    e.args[0] = a, e.args[1] = b, e.args[2] = c, e.args[3] = d;
    e.argCount = argCount;
    events.push_back(e);
}

inline std::string eventNames() {
    std::string names;
    for (const Event& e : events) names += (names.empty() ? "" : " ") + e.name;
    return names;
}

// ---------------------------------------------------------------------------------------------
// The WorkHelper: 11 positions, the MSVC deleting destructor first, its back pointer second

struct Helper {
    void** table;
    void* machine;  // written by the machine's Init
    int id;
    int deletions;
    Word lastDeleteFlags;
    bool forwardWork;  // position 6 calls the machine's StereoWork; otherwise it only records
    Word workAnswer;   // what position 6 answers when it only records: AL is the bool
    Word workDualAnswer;
    Word answers[6];  // positions 1 to 5
};

const int kStereoWork = 22;
const int kInitHook = 23;

inline void* THISCALL helperDelete(Helper* self, Word flags) {
    record("Helper.Delete", 2, Word(self->id), flags);
    self->deletions += 1;
    self->lastDeleteFlags = flags;
    return self;
}
inline Word THISCALL helper1(Helper* self, Word a, Word b) {
    record("Helper.1", 2, a, b);
    return self->answers[1];
}
inline Word THISCALL helper2(Helper* self, Word a) {
    record("Helper.2", 1, a);
    return self->answers[2];
}
inline Word THISCALL helper3(Helper* self, Word a, Word b) {
    record("Helper.3", 2, a, b);
    return self->answers[3];
}
inline Word THISCALL helper4(Helper* self, Word a, Word b) {
    record("Helper.4", 2, a, b);
    return self->answers[4];
}
inline Word THISCALL helper5(Helper* self, Word a, Word b, Word c) {
    record("Helper.5", 3, a, b, c);
    return self->answers[5];
}
// Answers through the whole of EAX: a bool result is AL alone, whatever the upper bits hold.
inline Word THISCALL helperWork(Helper* self, float* samples, int32_t count, int32_t mode) {
    if (self->forwardWork) return callAt<bool>(self->machine, kStereoWork, samples, count, mode) ? 1 : 0;
    record("Helper.Work", 3, wordOf(samples), Word(count), Word(mode));
    return self->workAnswer;
}
inline Word THISCALL helperWorkDual(Helper* self, Word a, Word b, Word c, Word d) {
    record("Helper.WorkDual", 4, a, b, c, d);
    return self->workDualAnswer;
}
inline void THISCALL helperInit(Helper* self, Word value) {
    record("Helper.Init", 1, value);
    callVoidAt(self->machine, kInitHook, value);
}
inline void THISCALL helper9(Helper*, Word a) { record("Helper.9", 1, a); }
inline void THISCALL helper10(Helper*, Word a) { record("Helper.10", 1, a); }

inline void* helperTable[] = {
    (void*)helperDelete, (void*)helper1,        (void*)helper2,    (void*)helper3, (void*)helper4,  (void*)helper5,
    (void*)helperWork,   (void*)helperWorkDual, (void*)helperInit, (void*)helper9, (void*)helper10,
};

// A ring of helpers: enough for every machine a program keeps alive at once.
const int kHelpers = 64;
inline Helper helpers[kHelpers];
inline int helpersHandedOut = 0;

inline Helper* freshHelper() {
    Helper* h = &helpers[helpersHandedOut++ % kHelpers];
    memset(h, 0, sizeof *h);
    h->table = helperTable;
    h->machine = reinterpret_cast<void*>(uintptr_t(0xDEADBEEF));
    h->id = helpersHandedOut;
    h->forwardWork = true;
    for (int i = 1; i <= 5; ++i) h->answers[i] = 0x1000u * Word(i) + Word(h->id);
    return h;
}

// ---------------------------------------------------------------------------------------------
// HostCallbacks: 30 positions, of which the machines may call 2, 16 and 29; a trap in every other

struct Callbacks {
    void** table;
    Helper* lastHelper;
    void* extension;
    std::vector<std::string> messages;
};

template <int N>
inline void THISCALL trap(Callbacks*) {
    forbiddenHostCall(N);
}

inline void THISCALL showMessage(Callbacks* self, const char* text) {
    record("ShowMessage", 1, wordOf(text));
    events.back().text = text != NULL ? text : "(null)";
    self->messages.push_back(text != NULL ? text : "(null)");
}
inline Helper* THISCALL acquireHelper(Callbacks* self, int32_t a, int32_t b) {
    record("AcquireHelper", 2, Word(a), Word(b));
    self->lastHelper = freshHelper();
    return self->lastHelper;
}
// Records what the machine had set up by the time the host received its extension: the helper's
// back pointer and the extension's helper word.
inline void THISCALL registerExtension(Callbacks* self, void* extension) {
    Helper* h = self->lastHelper;
    record("RegisterExtension", 3, wordOf(extension), h ? wordOf(h->machine) : 0, wordAt(extension, 4));
    self->extension = extension;
}

inline void* callbacksTable[30] = {
    (void*)trap<0>,  (void*)trap<1>,       (void*)showMessage, (void*)trap<3>,  (void*)trap<4>,
    (void*)trap<5>,  (void*)trap<6>,       (void*)trap<7>,     (void*)trap<8>,  (void*)trap<9>,
    (void*)trap<10>, (void*)trap<11>,      (void*)trap<12>,    (void*)trap<13>, (void*)trap<14>,
    (void*)trap<15>, (void*)acquireHelper, (void*)trap<17>,    (void*)trap<18>, (void*)trap<19>,
    (void*)trap<20>, (void*)trap<21>,      (void*)trap<22>,    (void*)trap<23>, (void*)trap<24>,
    (void*)trap<25>, (void*)trap<26>,      (void*)trap<27>,    (void*)trap<28>, (void*)registerExtension,
};

// HostTiming, the frame's own layout (frame/host_timing.h): four words, of which 2 and 3 are read.
static_assert(sizeof(HostTiming) == 16, "HostTiming is four 32-bit words");

// ---------------------------------------------------------------------------------------------
// The libraries

// GetProcAddress's FARPROC stands for any function type.
template <typename F>
F resolve(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

typedef void* (*GetInfoFunction)();
typedef void* (*CreateMachineFunction)();

struct Library {
    HMODULE module;
    GetInfoFunction getInfo;
    CreateMachineFunction createMachine;
    uintptr_t imageBegin, imageEnd;
};

// A Windows error in words, as FormatMessage gives them, with its number.
inline std::string errorWords(DWORD error) {
    char text[512];
    DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK, NULL,
                       error, 0, text, sizeof text, NULL);
    while (length > 0 &&
           (text[length - 1] == ' ' || text[length - 1] == '.' || text[length - 1] == '\r' || text[length - 1] == '\n'))
        --length;
    char number[32];
    snprintf(number, sizeof number, "error %lu", (unsigned long)error);
    // The file a message would name in place of its insert is the one the caller speaks of.
    std::string words(text, length);
    for (size_t at; (at = words.find("%1")) != std::string::npos;) words.replace(at, 2, "the file");
    return words.empty() ? std::string(number) : words + " (" + number + ")";
}

// The file behind `path` as the file system knows it, to tell two names of one file from two files.
struct FileIdentity {
    DWORD volume, high, low;
};
inline bool identify(const char* path, FileIdentity& identity) {
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION information;
    const bool known = GetFileInformationByHandle(file, &information) != 0;
    CloseHandle(file);
    identity = {information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
    return known;
}

// `path` made full against the current folder, as every name is before anything reads or loads it.
inline std::string fullPath(const char* path) {
    char full[4096];
    const DWORD length = GetFullPathNameA(path, sizeof full, full, NULL);
    return length > 0 && length < sizeof full ? std::string(full, length) : std::string(path);
}

// Loads the file at `path` itself: the name made full, loaded with the search path altered to the
// file's own folder (a bare name would find a library of that name in the program's folder
// first), and the module checked to be that file. False with the reason in `error` for a file that
// does not load, is not the file named, or lacks an export.
inline bool openLibrary(const char* path, Library& library, std::string& error) {
    library = Library();
    const std::string full = fullPath(path);
    FileIdentity named;
    if (!identify(full.c_str(), named)) {
        error = "cannot open the file: " + errorWords(GetLastError());
        return false;
    }
    library.module = LoadLibraryExA(full.c_str(), NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library.module == NULL) {
        error = "cannot load the library: " + errorWords(GetLastError());
        return false;
    }
    char loaded[4096];
    const DWORD length = GetModuleFileNameA(library.module, loaded, sizeof loaded);
    FileIdentity module;
    if (length == 0 || length >= sizeof loaded || !identify(loaded, module) || module.volume != named.volume ||
        module.high != named.high || module.low != named.low) {
        error = "the module loaded is " + std::string(length > 0 && length < sizeof loaded ? loaded : "unknown") +
                ", not the file named, " + full;
        return false;
    }
    library.getInfo = resolve<GetInfoFunction>(library.module, "GetInfo");
    library.createMachine = resolve<CreateMachineFunction>(library.module, "CreateMachine");
    const char* base = reinterpret_cast<const char*>(library.module);
    const IMAGE_NT_HEADERS* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    library.imageBegin = uintptr_t(base);
    library.imageEnd = uintptr_t(base) + nt->OptionalHeader.SizeOfImage;
    if (library.getInfo == NULL || library.createMachine == NULL) {
        error = std::string("the library loaded, but does not export ") +
                (library.getInfo == NULL && library.createMachine == NULL ? "GetInfo or CreateMachine"
                 : library.getInfo == NULL                                ? "GetInfo"
                                                                          : "CreateMachine");
        return false;
    }
    return true;
}

inline bool inImage(const Library& library, Word address) {
    return address >= library.imageBegin && address < library.imageEnd;
}

// ---------------------------------------------------------------------------------------------
// The machines' descriptions, as the host reads them

enum Offsets {
    // MachineInfo
    kMachineType = 0,
    kVersion = 4,
    kFlags = 8,
    kReserved1 = 12,
    kReserved2 = 16,
    kParameterCount = 20,
    kReserved3 = 24,
    kParameters = 28,
    kAttributeCount = 32,
    kAttributes = 36,
    kFullName = 40,
    kShortName = 44,
    kAuthor = 48,
    kCommands = 52,
    kReservedPointer = 56,
    // ParameterInfo
    kValueType = 0,
    kName = 4,
    kDescription = 8,
    kMin = 12,
    kMax = 16,
    kNoValue = 20,
    kParameterFlags = 24,
    kDefault = 28,
    // AttributeInfo
    kAttributeName = 0,
    kAttributeMin = 4,
    kAttributeMax = 8,
    kAttributeDefault = 12,
    // Machine header
    kGlobalValuesWord = 4,
    kReservedValuesWord = 8,
    kAttributeValuesWord = 12,
    kHostTimingWord = 16,
    kHostCallbacksWord = 20,
    kWorkHelperWord = 24,
    kExtension = 28,
    kExtensionHelperWord = 32,
    kHeaderSize = 36,
};

inline int valueWidth(int32_t valueType) { return valueType == 2 ? 1 : 2; }

// ---------------------------------------------------------------------------------------------
// One machine, driven by position

inline HostTiming timing = {0, 0, 44100, 5292};
inline Callbacks callbacks;

inline void* create(const Library& library) {
    // Fresh allocations of every small size come filled with garbage, so a header word that the
    // constructor forgets does not read as null by luck.
    typedef void* (*Malloc)(size_t);
    typedef void (*Free)(void*);
    HMODULE runtime = GetModuleHandleA("msvcrt.dll");
    Malloc crtMalloc = resolve<Malloc>(runtime, "malloc");
    Free crtFree = resolve<Free>(runtime, "free");
    void* blocks[64];
    for (int i = 0; i < 64; ++i) {
        blocks[i] = crtMalloc(size_t(16 * (i + 1)));
        memset(blocks[i], 0xA5, size_t(16 * (i + 1)));
    }
    for (int i = 63; i >= 0; --i) crtFree(blocks[i]);
    return library.createMachine();
}

inline void attach(void* machine) {
    setWordAt(machine, kHostTimingWord, wordOf(&timing));
    setWordAt(machine, kHostCallbacksWord, wordOf(&callbacks));
}

inline void destroy(void* machine) { callVoidAt(machine, 0, Word(1)); }

}  // namespace position

#endif
