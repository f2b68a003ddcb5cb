// pelmot-validate LIBRARY...: checks machine libraries the way a careful host would and prints
// one line per check and a summary. Exit status 0 only if every check of every library passes.
#include <malloc.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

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

const char* const kExitStatuses =
    "Exit status: 0 every check of every library passed; 1 a check failed or was not run; 2 a usage error.";

}  // namespace

int main(int argc, char** argv) {
    using namespace pelmot::validate;
    Options options;
    std::vector<std::string> libraries;
    CLI::App app{
        "Checks machine libraries the way a careful host would: exports, records, header, Init handshake, "
        "deletion, and a seeded randomized session (finite output, no allocation in Work, commands, value "
        "texts, machines side by side). Each group of checks runs in a child process of its own.",
        "pelmot-validate"};
    app.footer(kExitStatuses);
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
        return app.exit(e) == 0 ? 0 : 2;
    }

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
            if (result.status == Status::Fail) failed.push_back(result.check);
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
        std::fflush(stdout);
    }
    if (failedLibraries == 0)
        std::printf("pelmot-validate: %zu libraries, all passed\n", libraries.size());
    else
        std::printf("pelmot-validate: %d of %zu libraries failed\n", failedLibraries, libraries.size());
    return failedLibraries == 0 ? 0 : 1;
}
