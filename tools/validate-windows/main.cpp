// pelmot-validate.exe DLL...: checks machine DLLs of the 32-bit Windows host's format the way a
// careful host would, knowing them only by table position (position.h). One PASS, FAIL or SKIP
// line per check, and exit status 0 only when every check of every DLL passes.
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
//
// The parts: position.h (the contract by table position), text.h, pe_exports.h (the exports),
// records.h (the records), machine.h (a machine driven by position) and position_cases.h (the
// defaults and the forwarding), which the Windows test host shares; validator.h, child.cpp (the
// child's reports, guard pages and faults), checks.cpp (the groups of checks) and parent.cpp (the
// parent process).
#include <stdlib.h>

#include "validator.h"

using namespace validator;

namespace {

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
