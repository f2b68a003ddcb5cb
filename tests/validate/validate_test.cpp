// pelmot-validate run as a user runs it: on a sound library it passes every check, on each broken
// library it fails exactly the check of that library's fault, with a line naming it, and no
// library or file can make it pass falsely, hang, or stop before the next library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch.h"
#include "tests/plugins.h"

namespace {

// What the trap instruction of __builtin_trap raises: SIGILL on x86 (ud2), SIGTRAP on AArch64 (brk).
#if defined(__aarch64__)
const char* const kTrapSignal = "SIGTRAP";
#else
const char* const kTrapSignal = "SIGILL";
#endif

using pelmot::testing::Outcome;
using pelmot::testing::Scratch;

Outcome validateIn(const std::string& folder, const std::vector<std::string>& arguments, int limitSeconds = 120) {
    std::string command = pelmot::testing::shellQuoted(PELMOT_VALIDATE);
    for (const std::string& argument : arguments) command += " " + pelmot::testing::shellQuoted(argument);
    return pelmot::testing::runCommand(command, folder, limitSeconds);
}

Outcome validate(const std::vector<std::string>& arguments) { return validateIn(".", arguments); }

std::vector<std::string> lines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) result.push_back(line);
    return result;
}

// The names of the failed checks and groups: "FAIL name: why".
std::set<std::string> failedChecks(const std::string& output) {
    std::set<std::string> names;
    for (const std::string& line : lines(output, "FAIL ")) names.insert(line.substr(5, line.find(':') - 5));
    return names;
}

std::string broken(const std::string& name) { return std::string(PELMOT_BROKEN_DIR) + "/" + name + ".so"; }

// The checks in the order the validator runs them, and the summary's count of them.
const std::vector<std::string> kEveryCheck = {"exports",       "load",        "records",     "getinfo-stable",
                                              "header",        "init",        "delete",      "many-machines",
                                              "finite-output", "work-bounds", "host-timing", "no-alloc-in-work",
                                              "commands",      "value-texts", "independent"};
const std::string kChecks = std::to_string(kEveryCheck.size()) + " checks";

// The check names of the PASS lines, in order.
std::vector<std::string> passedChecks(const std::string& output) {
    std::vector<std::string> names;
    for (const std::string& line : lines(output, "PASS ")) names.push_back(line.substr(5, line.find(':') - 5));
    return names;
}

TEST(Validate, PassesEveryCheckOnSoundLibraries) {
    for (const std::string& library : {pelmot::testing::pluginPath("pelmot Testmachine"), broken("broken_none")}) {
        const Outcome run = validate({"--ticks", "4", library});
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(lines(run.output, "FAIL").empty()) << run.output;
        EXPECT_TRUE(lines(run.output, "SKIP").empty()) << run.output;
        EXPECT_EQ(passedChecks(run.output), kEveryCheck) << library << "\n" << run.output;
        EXPECT_EQ(lines(run.output, "INFO cost: Work ran").size(), 1u) << run.output;
        EXPECT_NE(run.output.find(library + ": all " + kChecks + " passed"), std::string::npos) << run.output;
    }
}

TEST(Validate, FailsEachBrokenLibraryOnItsFaultAlone) {
    struct Case {
        std::string library;
        std::set<std::string> failed;
        std::string line;  // in the FAIL line of the first failed check
        int passed;        // of kEveryCheck
    };
    const Case cases[] = {
        {broken("broken_extra_export"), {"exports"}, "exports GetMachineVersion besides GetInfo and CreateMachine", 14},
        {broken("broken_records"), {"records"}, "parameter 0 (Level): defaultValue 2000 is above maxValue 1000", 2},
        {broken("broken_header"), {"header"}, "word 2 (reserved) is not null", 14},
        {broken("broken_helper_kept"), {"delete"}, "the WorkHelper was deleted 0 times, not once", 14},
        {broken("broken_work_allocates"), {"no-alloc-in-work"}, "Work called the allocator", 14},
        {broken("broken_nan"), {"finite-output"}, "samples not finite; the first: rate 8000 Hz", 14},
        {broken("broken_shared_state"),
         {"independent"},
         "two machines given the same calls answered or output differently",
         14},
    };
    for (const Case& c : cases) {
        const Outcome run = validate({"--ticks", "4", c.library});
        EXPECT_EQ(run.status, 1) << c.library << "\n" << run.output;
        EXPECT_EQ(failedChecks(run.output), c.failed) << c.library << "\n" << run.output;
        const std::vector<std::string> failures = lines(run.output, "FAIL " + *c.failed.begin() + ":");
        ASSERT_FALSE(failures.empty()) << c.library;
        EXPECT_NE(failures[0].find(c.line), std::string::npos) << c.library << "\n" << failures[0];
        EXPECT_NE(run.output.find(c.library + ": " + std::to_string(c.passed) + " of " + kChecks + " passed"),
                  std::string::npos)
            << run.output;
    }
}

// Whether process `pid` is gone (or only a zombie, which runs nothing), looking for a while:
// SIGKILL takes effect asynchronously.
bool processGone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (!stat || close == std::string::npos || text.compare(close, 4, ") Z ") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// What a library or a file does to the validator, and how it must answer. Each row runs the
// validator in a scratch folder on the fixture followed by a sound library, which must still be
// checked and pass; the folder must hold nothing afterwards but what the fixture put there.
TEST(Validate, HostileLibrariesAndFiles) {
    struct Row {
        const char* name;
        // Makes the fixture in the scratch folder and returns the LIBRARY argument, or "" with
        // `skip` set to why the row cannot run here.
        std::function<std::string(const Scratch&, std::string& skip)> fixture;
        std::vector<std::string> options;
        std::set<std::string> failed;  // the names of the FAIL lines; none for a sound library
        std::string fragment;          // in a FAIL line of the first of them, or a whole line of the report
        int passed;                    // of kEveryCheck
        bool lingers = false;          // the library leaves a process that will not end by itself
        size_t failLines = 1;          // FAIL lines of the first failed check
    };
    auto library = [](const char* name) { return [name](const Scratch&, std::string&) { return broken(name); }; };
    const Row rows[] = {
        // The process ends in every way but a report that the checks finished.
        {"CreateMachine calls exit(0)",
         library("broken_create_exits"),
         {},
         {"description"},
         "the library ended the process (exit status 0) during CreateMachine and Init, machine 0; not reached: "
         "getinfo-stable",
         3},
        {"GetInfo calls _exit(0) on its 3rd call",
         library("broken_getinfo_exits"),
         {},
         {"description"},
         "the library ended the process (exit status 0) during GetInfo on a second call",
         3},
        {"Work exits with status 1, as a sanitizer does",
         library("broken_work_exits"),
         {"--ticks", "4"},
         {"session"},
         "the library ended the process (exit status 1) during rate",
         8},
        {"Work traps",
         library("broken_crash"),
         {"--ticks", "4"},
         {"session"},
         std::string("the library crashed (") + kTrapSignal,
         8},
        {"a constructor crashes", library("broken_constructor_crash"), {}, {"load"}, "during loading the library", 1},
        {"a constructor calls exit(0)",
         library("broken_constructor_exit"),
         {},
         {"load"},
         "the library ended the process (exit status 0) during loading the library",
         1},
        {"CreateMachine closes every descriptor",
         library("broken_closes_descriptors"),
         {},
         {"description"},
         "the checks' reports did not all arrive",
         3},
        // The deadline holds whatever the library does.
        {"CreateMachine ignores SIGALRM and SIGTERM and pauses",
         library("broken_ignores_signals"),
         {"--timeout", "2"},
         {"description"},
         "did not finish within 2 s (killed with its processes) during CreateMachine",
         3,
         true},
        {"CreateMachine forks a process that keeps the pipe open",
         library("broken_grandchild"),
         {"--timeout", "30"},
         {"description"},
         "the library left processes running after the checks (killed)",
         4,
         true},
        // Reaching past the block that Work gets, at either edge.
        {"Work writes one frame past its block when the count is even",
         library("broken_writes_past"),
         {},
         {"work-bounds"},
         "wrote past the end of the block (at offset +",
         8},
        {"Work writes the frame before its block",
         library("broken_writes_before"),
         {},
         {"work-bounds"},
         "wrote before the start of the block (at offset -4 from its start",
         8},
        {"Work reads the frame before its block",
         library("broken_reads_before"),
         {},
         {"work-bounds"},
         "before the start of the block (at offset -8 from its start, in the guard page)",
         8},
        // What the host lends is the host's.
        {"Tick clamps the host's rate in the host's timing",
         library("broken_timing_write"),
         {},
         {"host-timing"},
         "Tick wrote into the host's timing: its samplesPerSecond 176400 became 96000",
         14},
        {"FormatValue returns a text on its own stack",
         library("broken_stack_text"),
         {},
         {"value-texts"},
         "though it must stay as it was until the library's next FormatValue",
         14},
        {"FormatValue's texts are unmapped at the next Tick",
         library("broken_unmapped_text"),
         {},
         {"value-texts"},
         "could no longer be read after rate ",
         14},
        // Texts are shown escaped; control bytes fail, bytes above 127 are a note.
        {"a parameter's description holds an escape sequence",
         library("broken_control_name"),
         {},
         {"records"},
         "parameter 1 description holds the control byte 0x1B (escape) at byte 4: \"Flag\\x1B[2J\"",
         2},
        {"value texts end in CR LF",
         library("broken_control_text"),
         {},
         {"value-texts"},
         "FormatValue(0, 0) returned a text with the control byte 0x0D (carriage return) at byte 1: \"0\\x0D\\x0A\"",
         14},
        {"texts in an 8-bit code page",
         library("broken_high_bytes"),
         {},
         {},
         "INFO records: bytes above 127, shown escaped, which the host shows in its own code page: parameter 0 "
         "description \"Level (\\xB5V)\"",
         15},
        // Output of the library's own passes nothing and fails nothing; on a failure it is shown set apart.
        {"a sound library prints result lines and 16 MiB to stdout", library("broken_noisy"), {}, {}, "", 15},
        {"a library makes NaN and prints PASS lines",
         library("broken_nan_noisy"),
         {},
         {"finite-output"},
         "  | PASS finite-output: forged",
         14},
        // Nothing the library does to other processes holds the validator up, or outlives it.
        {"CreateMachine sends SIGSTOP to the validator and hangs",
         library("broken_stops_parent"),
         {"--timeout", "2"},
         {"description"},
         "the library called kill towards a process not its own (refused) during CreateMachine",
         3,
         true,
         2},
        {"a process of the library's joins the validator's process group and sends it SIGSTOP",
         library("broken_joins_group"),
         {"--timeout", "2"},
         {"description"},
         "the library called setpgid, which could join the validator's process group (refused) during CreateMachine",
         3,
         true,
         2},
        {"CreateMachine opens the validator's memory through /proc, and aborts if it can",
         [](const Scratch&, std::string& skip) {
             if (geteuid() == 0) skip = "as root any process may open another's memory";
             return broken("broken_opens_validator");
         },
         {},
         {},
         "",
         15},
        {"CreateMachine starts a daemon (fork, setsid, fork)",
         library("broken_daemon"),
         {},
         {"description"},
         "the library left processes running after the checks (killed), 1 of them outside its process group (setsid)",
         4,
         true},
        // Files that are no library are refused unread.
        {"no such file",
         [](const Scratch& s, std::string&) { return s / "missing.so"; },
         {},
         {"exports"},
         "cannot read the file: No such file or directory",
         0},
        {"a directory",
         [](const Scratch& s, std::string&) {
             mkdir((s / "folder.so").c_str(), 0755);
             return s / "folder.so";
         },
         {},
         {"exports"},
         "not a regular file (a directory)",
         0},
        {"a FIFO",
         [](const Scratch& s, std::string&) {
             mkfifo((s / "fifo.so").c_str(), 0644);
             return s / "fifo.so";
         },
         {},
         {"exports"},
         "not a regular file (a FIFO)",
         0},
        {"a device like /dev/zero",
         [](const Scratch& s, std::string& skip) {
             if (mknod((s / "zero.so").c_str(), S_IFCHR | 0644, makedev(1, 5)) != 0) {
                 skip = std::string("mknod: ") + std::strerror(errno) + " (needs root)";
                 return std::string();
             }
             return s / "zero.so";
         },
         {},
         {"exports"},
         "not a regular file (a character device)",
         0},
        {"a file of 257 MiB",
         [](const Scratch& s, std::string& skip) {
             const int fd = open((s / "huge.so").c_str(), O_WRONLY | O_CREAT, 0644);
             if (fd < 0 || ftruncate(fd, off_t{257} << 20) != 0) skip = "cannot make a sparse file here";
             if (fd >= 0) close(fd);
             return s / "huge.so";
         },
         {},
         {"exports"},
         "larger than 256 MiB (269484032 bytes)",
         0},
        {"a library cut off after 1000 bytes",
         [](const Scratch& s, std::string&) {
             std::ifstream in(broken("broken_none"), std::ios::binary);
             std::string bytes(1000, '\0');
             in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
             std::ofstream(s / "cut.so", std::ios::binary) << bytes;
             return s / "cut.so";
         },
         {},
         {"exports", "load"},
         "cannot read the dynamic symbol table: truncated section table",
         0},
    };
    const std::string soundLibrary = broken("broken_none");
    const bool fenced = lines(validate({"--ticks", "1", soundLibrary}).output, "INFO isolation:").empty();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scratch scratch;
        std::string skip;
        const std::string fixture = row.fixture(scratch, skip);
        if (!skip.empty()) {
            std::printf("row not run here: %s: %s\n", row.name, skip.c_str());
            continue;
        }
        const std::set<std::string> made = scratch.entries();
        std::vector<std::string> arguments = row.options;
        if (std::find(arguments.begin(), arguments.end(), "--ticks") == arguments.end())
            arguments.insert(arguments.end(), {"--ticks", "1"});
        arguments.insert(arguments.end(), {fixture, soundLibrary});
        if (!fenced && std::string(row.name).find("SIGSTOP") != std::string::npos) {
            std::printf("row not run here: %s: the validator has no seccomp filter in this build or on this kernel\n",
                        row.name);
            continue;
        }
        setenv("BROKEN_PID_FILE", (scratch / "lingering.pid").c_str(), 1);
        const Outcome run = validateIn(scratch.path(), arguments, 60);
        unsetenv("BROKEN_PID_FILE");

        const bool sound = row.failed.empty();
        EXPECT_EQ(run.status, sound ? 0 : 1) << run.output;
        EXPECT_EQ(failedChecks(run.output), row.failed) << run.output;
        if (sound) {
            EXPECT_NE(run.output.find(fixture + ": all " + kChecks + " passed"), std::string::npos) << run.output;
            EXPECT_NE(run.output.find("pelmot-validate: 2 libraries, all passed"), std::string::npos) << run.output;
            if (!row.fragment.empty()) {
                EXPECT_EQ(lines(run.output, row.fragment).size(), 1u) << run.output;
            }
        } else {
            const std::vector<std::string> failures = lines(run.output, "FAIL " + *row.failed.begin() + ":");
            ASSERT_EQ(failures.size(), row.failLines) << run.output;
            EXPECT_TRUE(std::any_of(failures.begin(), failures.end(),
                                    [&](const std::string& line) { return line.find(row.fragment) != line.npos; }) ||
                        !lines(run.output, row.fragment).empty())
                << run.output;
            EXPECT_NE(run.output.find(fixture + ": " + std::to_string(row.passed) + " of " + kChecks + " passed"),
                      std::string::npos)
                << run.output;
            EXPECT_NE(run.output.find("pelmot-validate: 1 of 2 libraries failed"), std::string::npos) << run.output;
        }
        EXPECT_NE(run.output.find(soundLibrary + ": all " + kChecks + " passed"), std::string::npos) << run.output;
        // No line the library printed reads as one of the report's.
        EXPECT_TRUE(lines(run.output, "PASS finite-output: forged").empty()) << run.output;
        EXPECT_TRUE(lines(run.output, "pelmot-validate: 1 library").empty()) << run.output;

        std::set<std::string> left = scratch.entries();
        EXPECT_EQ(left.count("lingering.pid"), row.lingers ? 1u : 0u);
        if (left.count("lingering.pid") != 0) {
            std::ifstream in(scratch / "lingering.pid");
            pid_t pid = 0;
            ASSERT_TRUE(in >> pid);
            EXPECT_TRUE(processGone(pid)) << "the library's process " << pid << " is still running";
            if (!processGone(pid)) kill(pid, SIGKILL);
            left.erase("lingering.pid");
        }
        EXPECT_EQ(left, made);
    }
}

// The child of a group is in a process group of its own, so the terminal's signals miss it: the
// validator, ended by a signal, takes it down too.
TEST(Validate, ASignalToTheValidatorEndsTheGroupsProcesses) {
    Scratch scratch;
    const std::string pidFile = scratch / "lingering.pid";
    const pid_t validator = fork();
    if (validator == 0) {
        setenv("BROKEN_PID_FILE", pidFile.c_str(), 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(PELMOT_VALIDATE, PELMOT_VALIDATE, "--timeout", "60", broken("broken_ignores_signals").c_str(), nullptr);
        _exit(127);
    }
    ASSERT_GT(validator, 0);
    pid_t hung = 0;
    for (int i = 0; i < 3000 && hung == 0; ++i) {  // until the library has started to hang
        std::ifstream in(pidFile);
        if (!(in >> hung)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(hung, 0) << "the library never ran";
    kill(validator, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(validator, &status, 0), validator);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(processGone(hung)) << "the group's process " << hung << " outlived the validator";
    if (!processGone(hung)) kill(hung, SIGKILL);
}

TEST(Validate, UsageErrorsExitWithStatusTwo) {
    const std::vector<std::vector<std::string>> usageErrors = {
        {},
        {"--timeout", "0", broken("broken_none")},
        {"--ticks", "many", broken("broken_none")},
        {"--no-such-option", broken("broken_none")},
    };
    for (const auto& arguments : usageErrors) {
        const Outcome run = validate(arguments);
        EXPECT_EQ(run.status, 2) << (arguments.empty() ? "(no arguments)" : arguments[0]);
        EXPECT_EQ(run.output.find("PASS"), std::string::npos);
    }
    Outcome help = validate({"--help"});
    EXPECT_EQ(help.status, 0);
    std::replace(help.output.begin(), help.output.end(), '\n', ' ');  // as wrapped for the terminal
    EXPECT_NE(help.output.find("Exit status: 0 every check of every library passed; 1 a check failed or was not run, "
                               "or the report could not be written; 2 a usage error."),
              std::string::npos)
        << help.output;
    // What no checker in the library's own process can exclude, said where users look.
    EXPECT_NE(help.output.find("deliberately searches its process for the validator's pipe, or patches the "
                               "validator's memory there"),
              std::string::npos)
        << help.output;
    const Outcome version = validate({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, std::string("pelmot-validate ") + PELMOT_VERSION + "\n");
}

// A report that does not arrive is no success: a full disk or a closed stdout exits 1 with a
// message on stderr, whatever was being written.
TEST(Validate, WriteErrorsOnStandardOutputExitWithStatusOne) {
    const std::vector<std::vector<std::string>> runs = {
        {"--help"}, {"--version"}, {"--ticks", "1", broken("broken_none")}, {"--ticks", "1", broken("broken_nan")}};
    for (const char* redirection : {">/dev/full", ">&-"}) {
        for (const auto& arguments : runs) {
            std::string command = pelmot::testing::shellQuoted(PELMOT_VALIDATE);
            for (const std::string& argument : arguments) command += " " + pelmot::testing::shellQuoted(argument);
            // stderr to the pipe that is read, stdout where it fails
            const Outcome run = pelmot::testing::runCommand(
                "sh -c " + pelmot::testing::shellQuoted(command + " 2>&1 " + redirection), ".", 120);
            EXPECT_EQ(run.status, 1) << redirection << " " << arguments[0] << "\n" << run.output;
            EXPECT_NE(run.output.find("pelmot-validate: cannot write to standard output: "), std::string::npos)
                << redirection << " " << arguments[0] << "\n"
                << run.output;
        }
    }
}

TEST(Validate, ExitsNonZeroWhenAnyOfSeveralLibrariesFails) {
    const Outcome run =
        validate({"--ticks", "2", pelmot::testing::pluginPath("pelmot Testmachine"), broken("broken_nan")});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("pelmot-validate: 1 of 2 libraries failed"), std::string::npos) << run.output;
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
