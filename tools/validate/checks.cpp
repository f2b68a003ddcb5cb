// The checks in order: the library file's exports here, then each group in a child process.
#include "checks.h"

#include <algorithm>
#include <set>

#include "check_groups.h"
#include "host/elf_exports.h"

namespace pelmot::validate {
namespace {

// Judges one library file and returns a flat list of results in a fixed order. The file's exports
// are read first without loading it; then each group from groupsFor runs through runIsolated, and
// its results are appended. The early groups act as gates: when loading or describing the library
// fails, the later groups are not run and their checks are entered as Skip. groupsFor is the
// single source of check names, for running, for skipping and for expectedChecks, so these agree
// as long as they get the same options.
void checkExports(const ExportList& exports, std::vector<Result>& results) {
    if (!exports.ok) {
        // For anything but a regular file the error stands alone, since no symbol table was looked
        // for.
        results.push_back(
            {Status::Fail, "exports",
             exports.regularFile ? "cannot read the dynamic symbol table: " + exports.error : exports.error});
        return;
    }
    // A set, so missing names come out sorted, whatever order the file has.
    const std::set<std::string> wanted = {"CreateMachine", "GetInfo"};
    std::vector<std::string> missing, extra;
    for (const std::string& name : wanted)
        if (std::find(exports.names.begin(), exports.names.end(), name) == exports.names.end()) missing.push_back(name);
    for (const std::string& name : exports.names)
        if (wanted.count(name) == 0) extra.push_back(name);
    if (missing.empty() && extra.empty()) {
        results.push_back({Status::Pass, "exports", "exactly GetInfo and CreateMachine"});
        return;
    }
    // Both kinds of fault share one result. A file exporting GetInfo and Foo gives "does not
    // export CreateMachine; exports Foo besides GetInfo and CreateMachine".
    std::string detail;
    if (!missing.empty()) detail = "does not export " + join(missing);
    if (!extra.empty())
        detail +=
            std::string(detail.empty() ? "" : "; ") + "exports " + join(extra) + " besides GetInfo and CreateMachine";
    results.push_back({Status::Fail, "exports", detail});
}

// The groups of checks in order, each run in a child process of its own, the checks each must
// report, and what the child does.
struct Group {
    std::string name;
    std::vector<std::string> checks;
    // A plain function pointer, so a body cannot capture anything; path and options reach it as
    // arguments.
    void (*body)(Reporter& r, const std::string& path, const Options& options);
};

std::vector<Group> groupsFor(const Options& options) {
    std::vector<std::string> session = {"finite-output",    "work-bounds", "host-timing",
                                        "no-alloc-in-work", "commands",    "value-texts"};
    // With a single machine there is nothing to compare it with, so the check is left out
    // altogether and is neither expected nor skipped.
    if (options.machines > 1) session.push_back("independent");
    return {
        {"load",
         {"load"},
         [](Reporter& r, const std::string& path, const Options&) {
             // Named before the open, because loading already runs the library's own initialisers.
             r.step("loading the library");
             auto library = Library::open(path);
             r.pass("load", "GetInfo and CreateMachine resolved; the machine is " + quoted(library->info().fullName));
         }},
        {"description",
         {"records", "getinfo-stable"},
         [](Reporter& r, const std::string& path, const Options&) { checkDescription(r, path); }},
        {"lifecycle",
         {"header", "init", "delete"},
         [](Reporter& r, const std::string& path, const Options&) {
             // Loaded anew in each group: the groups run in separate processes, so nothing opened
             // in an earlier one is available here.
             r.step("loading the library");
             auto library = Library::open(path);
             checkHeader(r, *library);
             checkInit(r, library);
             checkDelete(r, library);
         }},
        {"many-machines",
         {"many-machines"},
         [](Reporter& r, const std::string& path, const Options&) {
             r.step("loading the library");
             checkManyMachines(r, Library::open(path));
         }},
        {"session", session,
         [](Reporter& r, const std::string& path, const Options& sessionOptions) {
             r.step("loading the library");
             runSession(r, Library::open(path), sessionOptions);
         }},
    };
}

}  // namespace

std::vector<std::string> expectedChecks(const Options& options) {
    // Not part of any group, as validateLibrary runs it itself. With the default options the list
    // has 15 names: this one, "load", and 13 from the other groups.
    std::vector<std::string> checks = {"exports"};
    for (const Group& group : groupsFor(options)) checks.insert(checks.end(), group.checks.begin(), group.checks.end());
    return checks;
}

std::vector<Result> validateLibrary(const std::string& path, const Options& options) {
    std::vector<Result> results;
    const std::vector<Group> groups = groupsFor(options);
    // False both for a check that failed and for one with no result at all, so a child that ended
    // early also closes the gates below.
    auto passed = [&](const std::string& check) {
        return std::any_of(results.begin(), results.end(),
                           [&](const Result& r) { return r.check == check && r.status == Status::Pass; });
    };
    // Enters every check of the groups from `first` on, so that the report still has a line for
    // each. Callers pass g + 1 because the group at g already has its results.
    auto skipFrom = [&](size_t first, const std::string& why) {
        for (size_t g = first; g < groups.size(); ++g)
            for (const std::string& check : groups[g].checks)
                results.push_back({Status::Skip, check, "not run: " + why});
    };

    // Nothing is opened but a regular file of sane size: a FIFO would block, a device could
    // be read for ever, and dlopen would act on either.
    const ExportList exports = readExports(path);
    checkExports(exports, results);
    // Only the kind of file stops the run here. A regular file with wrong or unreadable exports
    // still goes on to the load group, which gives its own result.
    if (!exports.regularFile) {
        skipFrom(0, "no library file to load");
        return results;
    }

    for (size_t g = 0; g < groups.size(); ++g) {
        const std::vector<Result> more = runIsolated(groups[g].name, groups[g].checks, options.timeoutSeconds,
                                                     [&](Reporter& r) { groups[g].body(r, path, options); });
        results.insert(results.end(), more.begin(), more.end());
        if (groups[g].name == "load" && !passed("load")) {
            skipFrom(g + 1, "the library did not load");
            break;
        }
        // Only "records" closes this gate; a failed "getinfo-stable" alone lets the later groups
        // run.
        if (groups[g].name == "description" && !passed("records")) {
            skipFrom(g + 1, "without sound records nothing else can be trusted");
            break;
        }
        // A library that ends, hangs or leaves processes behind while merely being described
        // would do the same in every later group: one failure, not four, and one timeout.
        if (groups[g].name == "description" && std::any_of(more.begin(), more.end(), [](const Result& r) {
                return r.check == "description" && r.status == Status::Fail;
            })) {
            skipFrom(g + 1, "the library failed while being described");
            break;
        }
    }
    return results;
}

}  // namespace pelmot::validate
