// What the parts of pelmot-validate.exe share: its options, its groups of checks, the child's
// reporting (child.cpp), the group bodies (checks.cpp) and the parent (parent.cpp).
#ifndef PELMOT_TOOLS_VALIDATE_WINDOWS_VALIDATOR_H
#define PELMOT_TOOLS_VALIDATE_WINDOWS_VALIDATOR_H

#include <map>

#include "machine.h"
#include "position.h"
#include "text.h"

namespace validator {

using namespace position;

struct Options {
    uint32_t seed = 1;
    int ticks = 16;
    int timeoutSeconds = 600;
};

// The groups of checks, each run in a child process of its own, and the checks each must report.
struct Group {
    const char* name;
    std::vector<const char*> checks;
};
extern const std::vector<Group> kGroups;

// The text naming the call the child is in, in memory the parent shares.
const size_t kStepSize = 512;
// The exit status of a child that reported its own end (a fault, a forbidden host call), and of
// one that could no longer write its reports.
const DWORD kChildFailed = 3;
const DWORD kChannelLost = 4;

// An exception code in words, and whether it is a fault of the processor's or the runtime's,
// which no sound library raises on purpose.
const char* exceptionName(DWORD code);
bool isFault(DWORD code);

// ---------------------------------------------------------------------------------------------
// The child (child.cpp): reporting on the channel, one record a line, "K<tab>check<tab>detail":
//   B begun, P passed, F failed, I information, D the group finished, X how the child ends
//   (the parent adds the step), S the group ended at the failure reported before

extern char* currentStep;                   // the step last set, in the memory the parent shares
extern const char* currentCheck;            // the check begun, "" between checks
extern uintptr_t libraryBegin, libraryEnd;  // the library's image, once loaded

void send(char kind, const char* check, const std::string& detail);
// Reports how the child ends, which the parent completes with the step, and ends it: no library
// code runs after this, not even its detach handler.
[[noreturn]] void endChild(const std::string& detail);
// Ends the group at the failure just reported: the library is in no state to go on with.
[[noreturn]] void stopGroup();

void begin(const char* check);
void problem(const std::string& text);
void problem(const std::vector<std::string>& texts);
bool hasProblems();
// PASS with `detail`, or FAIL with the problems found.
bool finish(const std::string& detail);
void note(const char* check, const std::string& detail);

// The first call of each position that left the stack off, and how many did (by position).
struct StackMismatch {
    int calls = 0;
    std::string first;
};
extern std::map<int, StackMismatch> stackMismatches;

// A block of `samples` floats for the session's Work against a guard page, at its end and at its
// start in turn, with canary samples on the other side; null when there is no room for it. And
// what the machine did to the canaries of the block last placed: "" while they are whole.
float* placeBlock(size_t samples);
std::string blockDamage();

// One group on one library, with --group: reports on the channel whose handle the parent writes
// to standard input, unloads the library and ends the process.
int runChild(const std::string& group, const char* path, const Options& options);

// ---------------------------------------------------------------------------------------------
// The group bodies (checks.cpp): the library loaded and checked; its module, to unload, or null.

HMODULE runGroupBody(const std::string& group, const char* path, const Options& options);

// ---------------------------------------------------------------------------------------------
// The parent (parent.cpp): every group of one library in its child processes, and the report.
// Returns 0 when every check passed, 1 otherwise.

int validate(const std::string& name, const Options& options);

}  // namespace validator

#endif
