// The little that the plug-ins need of a C and C++ runtime on 32-bit Windows, where they link
// against msvcrt.dll alone (no startup objects, no C++ library): the DLL entry point with the
// static initialisers and exit functions, the global allocation functions, the symbols the
// compiler refers to, and a terminating snprintf.
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

typedef void (*InitFunction)(void);
typedef void (*ExitFunction)(void);

// The compiler puts a pointer to each translation unit's initialiser into .CRT$XCU. The linker
// sorts the .CRT$X* sections by name, so these two markers bracket all of them; the padding it
// may leave between sections reads as null.
__attribute__((section(".CRT$XCA"), used)) static const InitFunction initBegin = NULL;
__attribute__((section(".CRT$XCZ"), used)) static const InitFunction initEnd = NULL;

namespace {

// Destructors of static objects, registered by their initialisers through atexit. A plug-in has
// a handful at most; a full table makes atexit fail, as the C standard allows.
const int kExitCapacity = 32;
ExitFunction exitFunctions[kExitCapacity];
int exitCount = 0;

void runInitialisers() {
    for (const InitFunction* entry = &initBegin + 1; entry < &initEnd; ++entry) {
        if (*entry != NULL) (*entry)();
    }
}

void runExitFunctions() {
    while (exitCount > 0) exitFunctions[--exitCount]();
}

const unsigned long kProcessDetach = 0;
const unsigned long kProcessAttach = 1;

}  // namespace

extern "C" {

// lld-link's default entry point of a DLL. The loader calls it under its lock, one call at a
// time: at load (attach), at FreeLibrary or process exit (detach), and for every thread, which
// needs nothing here.
int __stdcall _DllMainCRTStartup(void* module, unsigned long reason, void* reserved) {
    (void)module;
    (void)reserved;
    if (reason == kProcessAttach) runInitialisers();
    if (reason == kProcessDetach) runExitFunctions();
    return 1;
}

int atexit(ExitFunction function) {
    if (exitCount == kExitCapacity) return -1;
    exitFunctions[exitCount++] = function;
    return 0;
}

// Referred to by every object that uses floating point; its presence is all that matters.
int _fltused = 0;

// Fills the table slots of pure virtual operations. Reaching one is a fault in the caller: stop
// right there rather than run on.
int _purecall(void) { __builtin_trap(); }

// msvcrt.dll's _vsnprintf neither terminates a text that fills the buffer nor says how long the
// whole text would be; this gives C99's snprintf.
int snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = size > 0 ? _vsnprintf(buffer, size, format, args) : -1;
    va_end(args);
    if (written >= 0 && static_cast<size_t>(written) < size) return written;
    if (size > 0) buffer[size - 1] = '\0';
    va_start(args, format);
    const int length = _vscprintf(format, args);
    va_end(args);
    return length;
}

}  // extern "C"

// No exceptions in the plug-ins: a failed allocation yields null. Machine objects come from
// MachineInterface's own allocation function, which the compiler checks for null.
void* operator new(size_t size) { return malloc(size); }
void* operator new[](size_t size) { return malloc(size); }
void operator delete(void* memory) noexcept { free(memory); }
void operator delete[](void* memory) noexcept { free(memory); }
void operator delete(void* memory, size_t) noexcept { free(memory); }
void operator delete[](void* memory, size_t) noexcept { free(memory); }
