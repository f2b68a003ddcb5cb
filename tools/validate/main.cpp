// pelmot-validate LIBRARY...: checks machine libraries the way a careful host would and prints
// one line per check and a summary. Exit status 0 only if every check of every library passes.
#include <malloc.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "checks.h"

int main(int argc, char** argv) {
    using namespace pelmot::validate;
    Options options;
    std::vector<std::string> libraries;
    CLI::App app{
        "Checks machine libraries the way a careful host would: exports, records, header, Init handshake, "
        "deletion, and a seeded randomized session (finite output, no allocation in Work, commands, value "
        "texts, machines side by side). Exit status 0 only if every check passes."};
    app.add_option("LIBRARY", libraries, "Machine library files (.so)")->required();
    app.add_option("--seed", options.seed, "Seed of the randomized session; the same seed gives the same session")
        ->capture_default_str();
    app.add_option("--ticks", options.ticks, "Ticks per sample rate in the session")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    app.add_option("--machines", options.machines, "Machines of one library running at once in the session")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    app.add_option("--timeout", options.timeoutSeconds, "Seconds each group of checks may take")
        ->check(CLI::Range(1, 86400))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    // Fresh allocations come filled with garbage, so a header word that a constructor forgets
    // does not read as null by luck.
    mallopt(M_PERTURB, 0xA5);

    int failedLibraries = 0;
    for (const std::string& path : libraries) {
        std::printf("== %s\n", path.c_str());
        std::fflush(stdout);
        int checks = 0;
        std::vector<std::string> failed;
        for (const Result& result : validateLibrary(path, options)) {
            const char* label = result.status == Status::Pass   ? "PASS"
                                : result.status == Status::Fail ? "FAIL"
                                                                : "INFO";
            std::printf("%s %s: %s\n", label, result.check.c_str(), result.detail.c_str());
            if (result.status == Status::Info) continue;
            ++checks;
            if (result.status == Status::Fail) failed.push_back(result.check);
        }
        if (failed.empty()) {
            std::printf("%s: all %d checks passed\n", path.c_str(), checks);
        } else {
            ++failedLibraries;
            std::string names;
            for (const std::string& name : failed) names += (names.empty() ? "" : ", ") + name;
            std::printf("%s: %zu of %d checks failed (%s)\n", path.c_str(), failed.size(), checks, names.c_str());
        }
        std::fflush(stdout);
    }
    if (failedLibraries == 0)
        std::printf("pelmot-validate: %zu libraries, all passed\n", libraries.size());
    else
        std::printf("pelmot-validate: %d of %zu libraries failed\n", failedLibraries, libraries.size());
    return failedLibraries == 0 ? 0 : 1;
}
