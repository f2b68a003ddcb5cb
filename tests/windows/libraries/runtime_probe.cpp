// Exercises the Windows runtime from inside a DLL: static initialisers at load, exit functions at
// FreeLibrary, snprintf's termination and length, and operator new's null on failure.
#include <stddef.h>
#include <stdio.h>

namespace {

volatile int initialiserRuns = 0;

// Volatile accesses keep the compiler from running this at build time.
int countInitialiser() { return ++initialiserRuns; }
int initialised = countInitialiser();

// A static object with a destructor: the compiler registers it through atexit, and the runtime
// runs it when the library is unloaded.
struct ExitWatch {
    int* flag = NULL;
    ~ExitWatch() {
        if (flag != NULL) *flag += 1;
    }
};
ExitWatch exitWatch;

}  // namespace

extern "C" {

int ProbeInitCount() { return initialised * 100 + initialiserRuns; }

void ProbeWatchExit(int* flag) { exitWatch.flag = flag; }

int ProbeSnprintf(char* buffer, size_t size, int value) { return snprintf(buffer, size, "%d:%s", value, "text"); }

char* ProbeNew(size_t size) { return new char[size]; }

void ProbeDelete(char* memory) { delete[] memory; }

}  // extern "C"
