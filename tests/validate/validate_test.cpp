// pelmot-validate run as a user runs it: on a sound library it passes every check, and on each
// broken library it fails exactly the check of that library's fault, with a line naming it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/plugins.h"

namespace {

struct Outcome {
    int status;
    std::string output;
};

Outcome validate(const std::vector<std::string>& arguments) {
    std::string command = std::string("'") + PELMOT_VALIDATE + "'";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return {-1, ""};
    std::string output;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::vector<std::string> lines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) result.push_back(line);
    return result;
}

// The names of the failed checks: "FAIL name: why".
std::set<std::string> failedChecks(const std::string& output) {
    std::set<std::string> names;
    for (const std::string& line : lines(output, "FAIL ")) names.insert(line.substr(5, line.find(':') - 5));
    return names;
}

std::string broken(const std::string& name) { return std::string(PELMOT_BROKEN_DIR) + "/" + name + ".so"; }

const std::vector<std::string> kEveryCheck = {
    "exports",       "load",          "records",          "getinfo-stable", "header",      "init",       "delete",
    "many-machines", "finite-output", "no-alloc-in-work", "commands",       "value-texts", "independent"};

TEST(Validate, PassesEveryCheckOnSoundLibraries) {
    for (const std::string& library : {pelmot::testing::pluginPath("pelmot Testmachine"), broken("broken_none")}) {
        const Outcome run = validate({"--ticks", "4", library});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(lines(run.output, "FAIL").empty()) << run.output;
        for (const std::string& check : kEveryCheck)
            EXPECT_EQ(lines(run.output, "PASS " + check + ":").size(), 1u) << library << ": " << check << "\n"
                                                                           << run.output;
        EXPECT_EQ(lines(run.output, "INFO cost: Work ran").size(), 1u) << run.output;
        EXPECT_NE(run.output.find(library + ": all 13 checks passed"), std::string::npos) << run.output;
    }
}

TEST(Validate, FailsEachBrokenLibraryOnItsFaultAlone) {
    struct Case {
        std::string library;
        std::set<std::string> failed;
        std::string line;  // in the FAIL line of the first failed check
    };
    const Case cases[] = {
        {broken("broken_extra_export"), {"exports"}, "exports GetMachineVersion besides GetInfo and CreateMachine"},
        {broken("broken_records"), {"records"}, "parameter 0 (Level): defaultValue 2000 is above maxValue 1000"},
        {broken("broken_header"), {"header"}, "word 2 (reserved) is not null"},
        {broken("broken_helper_kept"), {"delete"}, "the WorkHelper was deleted 0 times, not once"},
        {broken("broken_work_allocates"), {"no-alloc-in-work"}, "Work called the allocator"},
        {broken("broken_nan"), {"finite-output"}, "samples not finite; the first: rate 8000 Hz"},
        {broken("broken_crash"), {"session"}, "the library crashed (SIGILL"},
        {broken("broken_shared_state"),
         {"independent"},
         "two machines given the same calls answered or output differently"},
        {"/nonexistent/pelmot Nothing.so",
         {"exports", "load"},
         "cannot read the dynamic symbol table: cannot read the file"},
    };
    for (const Case& c : cases) {
        const Outcome run = validate({"--ticks", "4", c.library});
        EXPECT_EQ(run.status, 1) << c.library << "\n" << run.output;
        EXPECT_EQ(failedChecks(run.output), c.failed) << c.library << "\n" << run.output;
        const std::vector<std::string> failures = lines(run.output, "FAIL " + *c.failed.begin() + ":");
        ASSERT_FALSE(failures.empty()) << c.library;
        EXPECT_NE(failures[0].find(c.line), std::string::npos) << c.library << "\n" << failures[0];
        EXPECT_NE(run.output.find(c.library + ": " + std::to_string(c.failed.size()) + " of "), std::string::npos)
            << run.output;
    }
}

TEST(Validate, ExitsNonZeroWhenAnyOfSeveralLibrariesFails) {
    const Outcome run =
        validate({"--ticks", "2", pelmot::testing::pluginPath("pelmot Testmachine"), broken("broken_nan")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("pelmot-validate: 1 of 2 libraries failed"), std::string::npos) << run.output;
    EXPECT_EQ(validate({}).status, 106) << "CLI11's code for a missing LIBRARY";
}

// Apart from the measured cost, a seed gives the same session every time, and another seed another.
TEST(Validate, TheSeedReproducesTheSession) {
    auto withoutCost = [](const std::string& seed) {
        std::string kept;
        for (const std::string& line :
             lines(validate({"--ticks", "3", "--seed", seed, broken("broken_nan")}).output, ""))
            if (line.rfind("INFO cost:", 0) != 0) kept += line + "\n";
        return kept;
    };
    const std::string first = withoutCost("5");
    EXPECT_NE(first.find("seed 5"), std::string::npos) << first;
    EXPECT_EQ(withoutCost("5"), first);
    EXPECT_NE(withoutCost("6"), first);
}

}  // namespace
