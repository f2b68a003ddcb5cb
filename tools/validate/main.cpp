// pelmot-validate LIBRARY...: checks machine libraries the way a careful host would and prints
// one line per check and a summary. Exit status 0 only if every check of every library passes.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "checks.h"
#include "host/child_process.h"

namespace {

// A child runs in its own process group, out of reach of the terminal's signals: it goes down
// with the validator.
extern "C" void endWithChild(int signal) {
    const pid_t group = pelmot::runningChildGroup();
    if (group > 0) kill(-group, SIGKILL);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

void killChildOnSignals() {
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction old;
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup's choice stays
        struct sigaction action = {};
        action.sa_handler = endWithChild;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

const char* const kFooter =
    "Each group of checks runs in a child process of its own. Its results come back on a pipe that the library is "
    "not told of, and each group must report every check of its own once and then that it finished; what the "
    "library writes to its standard output and error goes to a log of its own (the end of it is shown when a check "
    "of the group fails). So nothing a library prints, or writes into a descriptor it inherits, can pass a check. "
    "Every Work block lies against a guard page, at its end or at its start, with canary samples on its other side. "
    "A seccomp filter in the child refuses the library any signal or trace towards a process not its own (kill, "
    "tkill, tgkill, sigqueue, ptrace, process_vm_writev, pidfd_send_signal, I/O signals, setpgid, the terminal's "
    "foreground group), so it cannot stop the validator or its deadline. The validator is the subreaper of the "
    "library's processes: those it leaves "
    "behind, also after setsid, are found, killed, and fail the group. None of this needs root; where the kernel "
    "refuses the filter, an INFO isolation line says so.\n\n"
    "Beyond any checker that runs the library in its own process: a library that deliberately searches its "
    "process for the validator's pipe, or patches the validator's memory there, can forge what that group "
    "reports.\n\n"
    "Exit status: 0 every check of every library passed; 1 a check failed or was not run, or the report could not "
    "be written; 2 a usage error.";

// `text` with its lines broken at the last blank before `width` columns.
std::string wrapped(const std::string& text, size_t width) {
    std::string result;
    size_t lineStart = 0, lastBlank = std::string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        result += text[i];
        if (text[i] == '\n') {
            lineStart = result.size();
            lastBlank = std::string::npos;
        } else if (text[i] == ' ') {
            lastBlank = result.size() - 1;
        }
        if (result.size() - lineStart > width && lastBlank != std::string::npos) {
            result[lastBlank] = '\n';
            lineStart = lastBlank + 1;
            lastBlank = std::string::npos;
        }
    }
    return result;
}

// Standard output, once everything is written to it: whether all of it arrived. A report that
// cannot be written is a failure with a message, never an exit 0.
bool outputWritten() {
    errno = 0;
    std::cout.flush();
    const bool ok = std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout);
    const int error = errno;
    if (std::fclose(stdout) == 0 && ok) return true;
    std::fprintf(stderr, "pelmot-validate: cannot write to standard output: %s\n",
                 std::strerror(error != 0   ? error
                               : errno != 0 ? errno
                                            : EIO));
    return false;
}

// The end of a failed group's log, each line escaped and set off, so that nothing the library
// wrote reads as a line of the report.
void printOutput(const pelmot::validate::Result& result) {
    const size_t newline = result.detail.find('\n');
    const std::string total = result.detail.substr(0, newline);
    std::string_view log(result.detail);
    log.remove_prefix(newline + 1);
    const size_t kShownLines = 100, kShownBytes = 16384;
    bool cut = std::to_string(log.size()) != total;
    if (log.size() > kShownBytes) {
        log.remove_prefix(log.size() - kShownBytes);
        cut = true;
    }
    if (!log.empty() && log.back() == '\n') log.remove_suffix(1);
    std::vector<std::string_view> lines;
    for (size_t at = 0;;) {
        const size_t end = log.find('\n', at);
        lines.push_back(log.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    if (lines.size() > kShownLines) {
        lines.erase(lines.begin(), lines.end() - kShownLines);
        cut = true;
    }
    std::printf("OUTPUT %s: the library wrote %s bytes to stdout and stderr during the group%s\n", result.check.c_str(),
                total.c_str(), cut ? "; the last of them:" : ":");
    for (const std::string_view line : lines) std::printf("  | %s\n", pelmot::validate::escaped(line).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pelmot::validate;
    Options options;
    std::vector<std::string> libraries;
    CLI::App app{
        "Checks machine libraries the way a careful host would: exports, records, header, Init handshake, "
        "deletion, and a seeded randomized session (finite output, Work within its block, the host's timing left "
        "alone, no allocation in Work, commands, value texts that stay, machines side by side).",
        "pelmot-validate"};
    app.footer(wrapped(kFooter, 100));
    app.set_version_flag("--version", std::string("pelmot-validate ") + PELMOT_VERSION, "Print the version and exit");
    app.add_option("LIBRARY", libraries, "Machine library files (.so)")->required();
    app.add_option("--seed", options.seed, "Seed of the randomized session; the same seed gives the same session")
        ->capture_default_str();
    app.add_option("--ticks", options.ticks, "Ticks per sample rate in the session")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    app.add_option("--machines", options.machines, "Machines of one library running at once in the session")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    app.add_option("--timeout", options.timeoutSeconds,
                   "Seconds each group of checks may take; then its processes are killed and it fails")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e) == 0 ? 0 : 2;
        return outputWritten() ? status : 1;
    }
    // A closed descriptor would be taken by the next pipe, and the library's writes to it would
    // reach the validator's channel: each is held by /dev/null, and a closed stdout fails now.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
        if (fd == STDOUT_FILENO) {
            std::fprintf(stderr, "pelmot-validate: cannot write to standard output: it is closed\n");
            return 1;
        }
    }
    // The processes a library leaves come to the validator when their parent ends, also those
    // that left its process group, to be found and killed.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // Nor can a process of the user's trace the validator or write into its memory through /proc,
    // which the filter cannot refuse: opening and writing files are calls a library needs. The
    // child makes its own process dumpable again, as a host's is.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    // Fresh allocations come filled with garbage, so a header word that a constructor forgets
    // does not read as null by luck.
    mallopt(M_PERTURB, 0xA5);
    killChildOnSignals();

    const std::vector<std::string> expected = expectedChecks(options);
    int failedLibraries = 0;
    for (const std::string& path : libraries) {
        std::printf("== %s\n", path.c_str());
        std::fflush(stdout);
        std::vector<Result> results;
        try {
            results = validateLibrary(path, options);
        } catch (const std::exception& error) {  // the validator's own trouble: on to the next library
            results.push_back({Status::Fail, "validator", std::string("cannot check this library: ") + error.what()});
        }
        std::vector<std::string> failed;
        int skipped = 0;
        for (size_t i = 0; i < results.size(); ++i) {
            const Result& result = results[i];
            if (result.status == Status::Output) {
                printOutput(result);
                continue;
            }
            // A note that each group makes alike (no filter here) is said once.
            if (result.status == Status::Info &&
                std::any_of(results.begin(), results.begin() + i, [&](const Result& r) {
                    return r.status == Status::Info && r.check == result.check && r.detail == result.detail;
                }))
                continue;
            const char* label = result.status == Status::Pass   ? "PASS"
                                : result.status == Status::Fail ? "FAIL"
                                : result.status == Status::Skip ? "SKIP"
                                                                : "INFO";
            std::string checks = result.check;
            if (result.status == Status::Skip) {
                // Checks skipped for one reason share a line.
                ++skipped;
                for (; i + 1 < results.size() && results[i + 1].status == Status::Skip &&
                       results[i + 1].detail == result.detail;
                     ++i, ++skipped)
                    checks += ", " + results[i + 1].check;
            }
            std::printf("%s %s: %s\n", label, checks.c_str(), result.detail.c_str());
            if (result.status == Status::Fail && std::find(failed.begin(), failed.end(), result.check) == failed.end())
                failed.push_back(result.check);
        }
        // Counted against what was expected: a check that never reported has not passed.
        int passed = 0;
        for (const std::string& check : expected) {
            bool pass = false, fail = false;
            for (const Result& result : results) {
                if (result.check != check) continue;
                pass = pass || result.status == Status::Pass;
                fail = fail || result.status == Status::Fail;
            }
            if (pass && !fail) ++passed;
        }
        const int total = static_cast<int>(expected.size());
        if (failed.empty() && skipped == 0 && passed == total) {
            std::printf("%s: all %d checks passed\n", path.c_str(), total);
        } else {
            ++failedLibraries;
            std::printf("%s: %d of %d checks passed", path.c_str(), passed, total);
            if (!failed.empty()) std::printf("; failed: %s", join(failed).c_str());
            if (skipped > 0) std::printf("; not run: %d", skipped);
            std::printf("\n");
        }
        if (std::fflush(stdout) != 0) break;  // the report is lost; said below
    }
    const size_t count = libraries.size();
    if (failedLibraries == 0)
        std::printf("pelmot-validate: %zu %s, all passed\n", count, count == 1 ? "library" : "libraries");
    else
        std::printf("pelmot-validate: %d of %zu %s failed\n", failedLibraries, count,
                    count == 1 ? "library" : "libraries");
    if (!outputWritten()) return 1;
    return failedLibraries == 0 ? 0 : 1;
}
