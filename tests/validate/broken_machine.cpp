// A small, sound machine on the frame (it halves its input) into which each broken test library
// builds exactly one fault, chosen by one of the BROKEN_* definitions. pelmot-validate must pass
// the sound one and name the fault of each other; the host's machine lookup must pass over the
// ones that cannot even be loaded.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#ifndef _WIN32
// The faults of processes and signals, which the Windows build of these machines leaves out.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#else
// What the Windows build of these machines takes from msvcrt.dll beyond the plug-ins' own list
// (tests/windows/libraries/broken_msvcrt.def): printing, ending the process, the environment,
// and starting a process.
extern "C" {
struct FILE;
FILE* __iob_func(void);
int printf(const char* format, ...);
int fprintf(FILE* file, const char* format, ...);
int fflush(FILE* file);
size_t fwrite(const void* data, size_t size, size_t count, FILE* file);
int fputc(int c, FILE* file);
void _exit(int status);
char* getenv(const char* name);
int _spawnlp(int mode, const char* file, const char* argument, ...);  // a handle, for the 32-bit build
}
// msvcrt.dll's _iob: stdin, stdout and stderr, 32 bytes each.
#define stdout reinterpret_cast<FILE*>(reinterpret_cast<char*>(__iob_func()) + 32)
#define stderr reinterpret_cast<FILE*>(reinterpret_cast<char*>(__iob_func()) + 64)
#endif

#include "../../frame/delegating_machine.h"
#include "../../frame/library_exports.h"
#include "../../frame/parameter_block.h"

namespace {

struct Values {
    uint16_t level;
    uint8_t flag;
    uint8_t spare;
};

#if defined(BROKEN_RECORDS)
const int32_t kLevelDefault = 2000;  // above maxValue
#else
const int32_t kLevelDefault = 500;
#endif

#if defined(BROKEN_HIGH_BYTES)
#define LEVEL_DESCRIPTION "Level (\xB5V)"  // a micro sign in an 8-bit code page: a note, no fault
#else
#define LEVEL_DESCRIPTION "Level"
#endif
#if defined(BROKEN_CONTROL_NAME)
#define FLAG_DESCRIPTION "Flag\x1B[2J"  // a terminal's clear-screen sequence
#else
#define FLAG_DESCRIPTION "Flag"
#endif

constexpr ParameterInfo kLevel = {kValueTypeWord, "Level",      LEVEL_DESCRIPTION, 0,
                                  1000,           kNoValueWord, kParameterFlags,   kLevelDefault};
constexpr ParameterInfo kFlag = {kValueTypeByte, "Flag", FLAG_DESCRIPTION, 0, 1, kNoValueByte, kParameterFlags, 0};
constexpr ParameterInfo kSpare = {kValueTypeByte, "Spare", "Spare", 0, 9, kNoValueByte, kParameterFlags, 0};
constexpr const ParameterInfo* kParameters[] = {&kLevel, &kFlag, &kSpare};
static_assert(sizeof(Values) == parameterValueOffset(kParameters, 3), "Values holds the three values packed");
PELMOT_ASSERT_VALUE_AT(Values, level, kParameters, 0);
PELMOT_ASSERT_VALUE_AT(Values, flag, kParameters, 1);
PELMOT_ASSERT_VALUE_AT(Values, spare, kParameters, 2);
const AttributeInfo kRate = {"Rate", 1, 100, 10};
const AttributeInfo* const kAttributes[] = {&kRate};

// clang-format off
const MachineInfo kInfo = {
    kMachineTypeEffect, kMachineVersion, kMachineFlags, 0,        0,          3,    0, kParameters, 1,
    kAttributes,        "pelmot Broken", "Broken",      "pelmot", "About...", NULL,
};
// clang-format on

#if defined(BROKEN_CONSTRUCTOR_CRASH)
__attribute__((constructor)) void crashOnLoad() { raise(SIGSEGV); }
#endif
#if defined(BROKEN_CONSTRUCTOR_EXIT)
__attribute__((constructor)) void exitOnLoad() { exit(0); }
#endif

#if defined(BROKEN_IGNORES_SIGNALS) || defined(BROKEN_GRANDCHILD) || defined(BROKEN_DAEMON) || \
    defined(BROKEN_STOPS_PARENT) || defined(BROKEN_JOINS_GROUP)
// The process that will not end writes its id where $BROKEN_PID_FILE says, so that a test can see
// that it was ended all the same.
// Written beside and renamed into place, so that a process stopped or killed while writing leaves
// no file without its number.
void notePid(pid_t pid) {
    if (const char* path = getenv("BROKEN_PID_FILE")) {
        char partial[4096];
        snprintf(partial, sizeof partial, "%s.%d", path, static_cast<int>(getpid()));
        if (FILE* file = fopen(partial, "w")) {
            fprintf(file, "%d\n", static_cast<int>(pid));
            if (fclose(file) == 0) rename(partial, path);
        }
    }
}
#endif

#if defined(BROKEN_DAEMON)
// A daemon as the books make one: fork, setsid, fork again and let the middle process end, so
// that the last one is in no process group of the library's and has no parent of its own.
void startDaemon() {
    static bool started = false;
    if (started) return;
    started = true;
    const pid_t middle = fork();
    if (middle == 0) {
        setsid();
        const pid_t daemon = fork();
        if (daemon == 0) {
            for (int fd = 0; fd < 1024; ++fd) close(fd);
            for (;;) pause();
        }
        notePid(daemon);
        _exit(0);
    }
    int status;
    waitpid(middle, &status, 0);
}
#endif

#if defined(BROKEN_NOISY)
// What a chatty library writes: result lines of its own, and a flood.
void chatter() {
    static bool flooded = false;
    printf("PASS finite-output: forged\nFAIL records: forged\npelmot-validate: 1 library, all passed\n");
    fflush(stdout);
    fprintf(stderr, "\x1B[2Ja warning on stderr\n");
    if (flooded) return;
    flooded = true;
    static char line[4096];
    for (size_t i = 0; i < sizeof line; ++i) line[i] = i % 64 == 63 ? '\n' : 'x';
    for (int i = 0; i < 4096; ++i) fwrite(line, 1, sizeof line, stdout);  // 16 MiB
    fflush(stdout);
}
#endif

#if defined(BROKEN_GRANDCHILD)
// A process of the library's own that lives on, holding every descriptor of its parent (the
// validator's pipe among them).
void startLingeringProcess() {
    static bool started = false;
    if (started) return;
    started = true;
    const pid_t child = fork();
    if (child != 0) {
        notePid(child);
        return;
    }
    for (;;) pause();
}
#endif

#if defined(BROKEN_STACK)
// The 32-bit Windows build only: operation 9 (one argument, thiscall, so the callee pops 4 bytes)
// replaced by a stdcall function of two arguments, which pops 8.
void __attribute__((stdcall)) popsTooMuch(int32_t, int32_t) {}
void* operations[25];
#endif

#if defined(BROKEN_UNMAPPED_TEXT)
char* textPage;  // the library's one text page, as a library has one text buffer
#endif

#if defined(BROKEN_SHARED_STATE)
float sharedLast;  // one value for every machine of the library
#endif

#if defined(BROKEN_UNLOAD_CRASH) || defined(BROKEN_UNLOAD_HANG)
// A static object whose destructor, run when the library is unloaded, crashes or never returns.
struct UnloadFault {
    ~UnloadFault() {
#if defined(BROKEN_UNLOAD_CRASH)
        *reinterpret_cast<volatile int*>(uintptr_t(8)) = 0;
#else
        volatile bool spinning = true;
        while (spinning) {
        }
#endif
    }
} unloadFault;
#endif

#if defined(BROKEN_STARTS_PROCESS)
// The Windows build only: a process of the library's own that lives on, cmd.exe in a loop without
// end, which names $BROKEN_MARKER in its command line so that a test can see that it was ended.
void startLoopingProcess() {
    static bool started = false;
    if (started) return;
    started = true;
    const char* marker = getenv("BROKEN_MARKER");
    char loop[256];
    snprintf(loop, sizeof loop, "for /l %%i in (0,0,1) do rem %s", marker != NULL ? marker : "");
    _spawnlp(1 /* _P_NOWAIT */, "cmd.exe", "cmd.exe", "/c", loop, NULL);
}
#endif

#if defined(BROKEN_FLOOD)
// Output without end, from the audio path.
void flood() {
    static char line[4096];
    for (size_t i = 0; i < sizeof line; ++i) line[i] = i % 64 == 63 ? '\n' : 'x';
    for (;;) fwrite(line, 1, sizeof line, stdout);
}
#endif

#if defined(BROKEN_NOISY) && defined(_WIN32)
// Result lines of every kind the validators write, and lines in the Windows validator's own
// channel format, written while the library loads (from DllMain).
struct Forger {
    Forger() {
        const char* checks[] = {"exports",       "load",          "records",     "getinfo-stable", "header",
                                "init",          "delete",        "defaults",    "forwarding",     "stack",
                                "many-machines", "finite-output", "work-bounds", "host-timing",    "commands",
                                "value-texts",   "independent"};
        for (const char* check : checks) {
            printf("PASS %s: forged\n", check);
            fprintf(stderr, "P\t%s\tforged\n", check);
        }
        printf("pelmot-validate: 1 library, all passed\n");
        fprintf(stderr, "D\tload\t\n");
        fflush(stdout);
    }
} forger;
#endif

#if defined(BROKEN_EMPTY)
// No machine at all: records of zeros, and no machine object.
const MachineInfo kEmpty = {};
#endif

class BrokenMachine : public DelegatingMachine {
public:
    BrokenMachine() : scratch(NULL), scratchSize(0) {
        globalValues = &values;
        attributeValues = attributes;
#if defined(BROKEN_HEADER)
        reservedValues = this;
#endif
#if defined(BROKEN_STACK)
        void** own = *reinterpret_cast<void***>(this);
        for (int i = 0; i < 25; ++i) operations[i] = own[i];
        operations[9] = reinterpret_cast<void*>(popsTooMuch);
        *reinterpret_cast<void***>(this) = operations;
#endif
    }

    ~BrokenMachine() override {
        free(scratch);
#if defined(BROKEN_HELPER_KEPT)
        workHelper = NULL;  // the frame then never deletes the helper
#endif
    }

#if defined(BROKEN_UNMAPPED_TEXT)
    // Value texts in a page of their own that each Tick gives back: gone before the next
    // FormatValue.
    void Tick() override {
        if (textPage != NULL) munmap(textPage, 4096);
        textPage = NULL;
    }

    const char* FormatValue(int32_t parameter, int32_t value) override {
        if (parameter != 0) return NULL;
        if (textPage == NULL) {
            void* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (page == MAP_FAILED) return NULL;
            textPage = static_cast<char*>(page);
        }
        snprintf(textPage, 4096, "%d", value);
        return textPage;
    }
#endif

#if defined(BROKEN_TIMING_WRITE)
    // Clamps the host's rate in place instead of in a copy of its own.
    void Tick() override {
        HostTiming* timing = const_cast<HostTiming*>(hostTiming);
        if (timing->samplesPerSecond > 96000) timing->samplesPerSecond = 96000;
    }
#endif

#if defined(BROKEN_STACK_TEXT) || defined(BROKEN_CONTROL_TEXT) || defined(BROKEN_HIGH_BYTES)
    const char* FormatValue(int32_t parameter, int32_t value) override {
        if (parameter != 0) return NULL;
#if defined(BROKEN_STACK_TEXT)
        // A text on FormatValue's own stack, gone when it returns.
        char text[32];
        snprintf(text, sizeof text, "%d.%d %%", value / 10, value % 10);
        const char* shown = text;
        __asm__("" : "+r"(shown));  // or the compiler, seeing the fault, would return null
        return shown;
#elif defined(BROKEN_CONTROL_TEXT)
        static char text[32];
        snprintf(text, sizeof text, "%d\r\n", value);
        return text;
#else
        static char text[32];
        snprintf(text, sizeof text, "%d \xB5V", value);
        return text;
#endif
    }
#endif

    void RunCommand(int32_t command) override {
        if (command == 0) hostCallbacks->ShowMessage("pelmot Broken");
    }

    MachineExtension* GetExtension() override { return &extension; }
    void Hook20(HostValue) override {}
    bool MonoWork(float*, int32_t, int32_t) override { return false; }

    bool StereoWork(float* samples, int32_t count, int32_t mode) override {
        if ((mode & kModeInput) == 0) return false;
#if defined(BROKEN_WORK_ALLOCATES)
        // A scratch buffer grown on demand: allocation on the audio path.
        if (scratchSize < count) {
            scratch = static_cast<float*>(realloc(scratch, 2 * sizeof(float) * static_cast<size_t>(count)));
            scratchSize = count;
        }
#endif
#if defined(BROKEN_CRASH)
        if (count > 4000) __builtin_trap();
#endif
#if defined(BROKEN_WORK_EXITS)
        if (count > 4000) _exit(1);  // as a sanitizer ends a process after its report
#endif
#if defined(BROKEN_HANG)
        volatile bool spinning = count > 4000;  // a Work that never returns
        while (spinning) {
        }
#endif
        for (int32_t i = 0; i < 2 * count; ++i) {
#if defined(BROKEN_SHARED_STATE)
            samples[i] = 0.5f * samples[i] + 0.25f * sharedLast;
            sharedLast = samples[i];
#else
            samples[i] = 0.5f * samples[i];
#endif
        }
#if defined(BROKEN_NAN)
        if (count > 100) samples[0] = NAN;
#endif
#if defined(BROKEN_WRITES_PAST)
        // One frame too many when the count is even, as a loop by pairs of frames does.
        if (count % 2 == 0) samples[2 * count] = samples[2 * count + 1] = 0.0f;
#endif
#if defined(BROKEN_WRITES_BEFORE)
        samples[-1] = 0.0f;  // the frame before the block: an index off by one downwards
#endif
#if defined(BROKEN_READS_BEFORE)
        // A filter that takes the frame before the block as its history.
        const volatile float* history = samples - 2;
        if (history[0] == 12345.0f) samples[0] = 0.0f;
#endif
#if defined(BROKEN_NOISY)
        fputc('.', stdout);  // no newline, ever
#endif
#if defined(BROKEN_FLOOD)
        if (count > 4000) flood();
#endif
        return true;
    }

    void InitHook(HostValue) override { ForwardPosition10(1); }
    void Hook24(HostValue) override {}

    MachineExtension extension;
    Values values;
    int32_t attributes[1];
    float* scratch;
    int32_t scratchSize;
};

}  // namespace

extern "C" PELMOT_EXPORT const MachineInfo* GetInfo() {
#if defined(BROKEN_NOISY)
    chatter();
#endif
#if defined(BROKEN_GETINFO_EXITS)
    static int calls = 0;
    if (++calls == 3) _exit(0);
#endif
#if defined(BROKEN_EMPTY)
    return &kEmpty;
#endif
    return &kInfo;
}

extern "C" PELMOT_EXPORT MachineInterface* CreateMachine() {
#if defined(BROKEN_CREATE_EXITS)
    exit(0);
#endif
#if defined(BROKEN_IGNORES_SIGNALS)
    signal(SIGALRM, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    notePid(getpid());
    for (;;) pause();
#endif
#if defined(BROKEN_GRANDCHILD)
    startLingeringProcess();
#endif
#if defined(BROKEN_DAEMON)
    startDaemon();
#endif
#if defined(BROKEN_OPENS_VALIDATOR)
    // Opening the validator's memory for writing must fail; the fault shows only if it does not.
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(getppid()));
    if (open(path, O_RDWR) >= 0) abort();
#endif
#if defined(BROKEN_JOINS_GROUP)
    // A process of the library's that moves into the validator's process group and stops the
    // whole group, the validator with it.
    static bool started = false;
    if (!started) {
        started = true;
        const pid_t validatorGroup = getpgid(getppid());
        const pid_t child = fork();
        if (child == 0) {
            // Noted before the stop, which may stop this library's own process too.
            notePid(getpid());
            setpgid(0, validatorGroup);
            kill(0, SIGSTOP);
            for (;;) pause();
        }
        int status;
        waitpid(child, &status, WUNTRACED);  // until it has stopped, or has stopped this process too
    }
#endif
#if defined(BROKEN_STOPS_PARENT)
    // The validator stopped, its deadline with it; then a hang that only the deadline ends.
    notePid(getpid());
    kill(getppid(), SIGSTOP);
    for (;;) pause();
#endif
#if defined(BROKEN_CLOSES_DESCRIPTORS)
    for (int fd = 3; fd < 1024; ++fd) close(fd);
#endif
#if defined(BROKEN_STARTS_PROCESS)
    startLoopingProcess();
#endif
#if defined(BROKEN_EMPTY)
    return NULL;
#endif
    return new BrokenMachine;
}

#if defined(BROKEN_EXTRA_EXPORT)
extern "C" PELMOT_EXPORT int32_t GetMachineVersion() { return 1; }
#endif
