/*
 * Runs a group of checks in a child process and turns whatever became of it into a list of
 * results. In the child, ChildReporter writes each result as a line to a pipe; in the parent,
 * parse reads the collected text back, and runIsolated adds failures of its own for a bad ending,
 * missing checks, stray lines or processes left behind. The library shares the child with the
 * reporter, so the parent does not take the lines at their word: it compares them with the
 * expected checks and with how the child ended.
 */
#include "isolated.h"

#include <string.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <exception>

#include "fences.h"
#include "host/child_process.h"

namespace pelmot::validate {
namespace {

// Output has no letter of its own, since only the parent creates such results, in runIsolated;
// sent from a child it would arrive as Info. A value outside the enum counts as a failure.
char statusCode(Status status) {
    switch (status) {
        case Status::Pass:
            return 'P';
        case Status::Fail:
            return 'F';
        case Status::Info:
            return 'I';
        case Status::Skip:
            return 'S';
        case Status::Output:
            return 'I';
    }
    return 'F';
}

// Results travel as one line each: status, check and detail separated by tabs.
std::string oneLine(std::string text) {
    // Tabs and newlines are the separators of the line format, so a detail holding them would
    // otherwise split into extra fields or lines: "a\tb" travels as "a b". The cast keeps bytes
    // above 127, which are negative where char is signed.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return text;
}

// Holds the context by reference, so it must not outlive the callback it is created in. Lines go
// out by write() without buffering, so those already sent are not lost when the library crashes
// later.
class ChildReporter : public Reporter {
public:
    explicit ChildReporter(const ChildContext& context) : context_(context) {}

    void report(Status status, const std::string& check, const std::string& detail) override {
        const std::string line =
            std::string(1, statusCode(status)) + "\t" + oneLine(check) + "\t" + oneLine(detail) + "\n";
        writeAll(line.data(), line.size());
    }

    void step(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        // Text longer than the buffer is cut. fenceChild was given this same buffer, so its signal
        // handlers name the current step without being told of each change.
        vsnprintf(context_.step, kChildStepSize, format, args);
        va_end(args);
    }

    const char* currentStep() const override { return context_.step; }

    [[noreturn]] void stopGroup() override {
        std::fflush(nullptr);  // what the library had buffered, into its log
        // Both tabs are needed, as parse rejects a line without them before it looks at the code.
        // The exit status must be 0 as well, or runIsolated would not accept the stop as an
        // orderly one.
        const char line[] = {kStopCode, '\t', '\t', '\n'};
        writeAll(line, sizeof line);
        _exit(0);
    }

private:
    void writeAll(const char* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            // A pipe may take only part of the data, so the loop goes on from what was accepted.
            const ssize_t n = write(context_.fd, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the parent learns of it: the end mark will not arrive either
            done += static_cast<size_t>(n);
        }
    }

    const ChildContext& context_;
};

struct Reports {
    std::vector<Result> results;
    std::vector<std::string> foreign;  // lines that no check of the group could have written
    bool stopped = false;              // a handler ended the group at the failure before
};

// The child's lines, each check of the group taken once, and the group's own failures; Info
// lines say nothing of the verdict and are taken as they come.
Reports parse(const std::string& text, const std::string& group, const std::vector<std::string>& checks) {
    Reports reports;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t tab1 = line.find('\t');
        const size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        // The code must be one character, so the first tab stands at index 1. In "P\texports\tok"
        // the tabs are at 1 and 9, and the 7 characters between them are the check.
        if (tab1 != 1 || tab2 == std::string::npos) {
            if (!line.empty() && end < text.size()) reports.foreign.push_back(line);  // the last may be cut off
            continue;
        }
        const std::string check = line.substr(tab1 + 1, tab2 - tab1 - 1);
        if (line[0] == kStopCode) {
            reports.stopped = true;
            continue;
        }
        // Output serves here as the mark of an unknown letter, which the next test sends to the
        // foreign lines.
        const Status status = line[0] == 'P'   ? Status::Pass
                              : line[0] == 'I' ? Status::Info
                              : line[0] == 'S' ? Status::Skip
                              : line[0] == 'F' ? Status::Fail
                                               : Status::Output;
        const bool ours = std::find(checks.begin(), checks.end(), check) != checks.end();
        // A verdict may name a check of the group or the group itself, which is how a refused
        // system call or an exception in the body is reported. Info may carry any name.
        if (status == Status::Output || (status != Status::Info && !ours && check != group)) {
            reports.foreign.push_back(line);
            continue;
        }
        if (ours && status != Status::Info) {
            auto first = std::find_if(reports.results.begin(), reports.results.end(),
                                      [&](const Result& r) { return r.check == check && r.status != Status::Info; });
            if (first != reports.results.end()) {
                // Reported twice: one of them is not the check's, and a failure is never lost.
                reports.foreign.push_back(line);
                // A pass followed by a failure becomes the failure, and a failure followed by a
                // pass stays one. In both cases the second line is also foreign, which fails the
                // group.
                if (status == Status::Fail) *first = {status, check, line.substr(tab2 + 1)};
                continue;
            }
        }
        reports.results.push_back({status, check, line.substr(tab2 + 1)});
    }
    return reports;
}

// Why a child that did not finish ended, in words.
std::string causeOf(const ChildEnd& end, int timeoutSeconds) {
    const std::string during = " during " + end.step;
    // Tested first, so that a child killed for running too long is not described as a crash.
    if (end.timedOut)
        return "did not finish within " + std::to_string(timeoutSeconds) + " s (killed with its processes)" + during;
    if (end.signal != 0)
        return std::string("the library crashed (SIG") + (sigabbrev_np(end.signal) ? sigabbrev_np(end.signal) : "?") +
               ", " + strsignal(end.signal) + ")" + during;
    if (end.exitStatus >= 0 && !end.returned)
        return "the library ended the process (exit status " + std::to_string(end.exitStatus) + ")" + during +
               (end.exitStatus != 0 ? " (a sanitizer's report in the library's output names the fault, if it was one)"
                                    : "");
    if (end.returned)
        return "the checks' reports did not all arrive: the library closed or wrote into the validator's pipe";
    return "the child process ended in an unknown way" + during;
}

}  // namespace

std::string escaped(std::string_view text) {
    std::string result;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            result += "\\\\";
        } else if (byte < 0x20 || byte >= 0x7F) {
            // Room for the backslash, the x, two hex digits and the terminator: a newline becomes
            // \x0A.
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", byte);
            result += code;
        } else {
            result += c;
        }
    }
    return result;
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string result;
    for (const std::string& part : parts) result += (result.empty() ? "" : separator) + part;
    return result;
}

std::vector<Result> runIsolated(const std::string& group, const std::vector<std::string>& checks, int timeoutSeconds,
                                const std::function<void(Reporter&)>& body) {
    const ChildEnd end = runInChild(timeoutSeconds, ChildOutput::Captured, [&](const ChildContext& context) {
        ChildReporter reporter(context);
        // The fences must stand before body runs, since body is what calls into the library.
        // Without the filter the checks still run, and the Info line does not change the verdict.
        const std::string unfenced = fenceChild(context.fd, group, context.step);
        if (!unfenced.empty()) reporter.info("isolation", unfenced + ": the library could stop or trace the validator");
        try {
            body(reporter);
        } catch (const std::exception& error) {
            // Caught here, an exception becomes a failure of the group and the child can still end
            // normally, so its earlier results stand and the checks it missed become Skip.
            reporter.fail(group, std::string("the host stand-in refused the library: ") + error.what());
        }
    });
    if (!end.started) return {{Status::Fail, group, "cannot run the checks in a child process: " + end.error}};

    Reports reports = parse(end.output, group, checks);
    std::vector<Result>& results = reports.results;
    std::vector<std::string> unreported;
    // An Info line under a check's name does not count as its report; a verdict is required.
    for (const std::string& check : checks)
        if (std::none_of(results.begin(), results.end(),
                         [&](const Result& r) { return r.check == check && r.status != Status::Info; }))
            unreported.push_back(check);
    const bool failed =
        std::any_of(results.begin(), results.end(), [](const Result& r) { return r.status == Status::Fail; });
    // A handler that caught the library reported the failure and ended the child at once.
    const bool stoppedAtFailure = reports.stopped && failed && !end.timedOut && end.exitStatus == 0;
    // A stop line excuses an unfinished child only together with a reported failure, exit status 0
    // and no timeout. Alone it proves nothing, and the ending is then reported as a failure with
    // its cause.
    if (!end.finished && !stoppedAtFailure) {
        std::string detail = causeOf(end, timeoutSeconds);
        if (!unreported.empty()) detail += "; not reached: " + join(unreported);
        results.push_back({Status::Fail, group, detail});
    } else if (!unreported.empty()) {
        // `failed` was taken before the parent added anything, so it speaks of the child's own
        // reports. If "exports" failed, an unreported "finite-output" is skipped; if "exports"
        // passed, the silence itself fails the group.
        if (failed) {
            for (const std::string& check : unreported)
                results.push_back({Status::Skip, check, "not run after the failure above"});
        } else {
            results.push_back({Status::Fail, group, "finished without reporting " + join(unreported)});
        }
    }
    if (!reports.foreign.empty())
        results.push_back({Status::Fail, group,
                           "the validator's pipe carried " + std::to_string(reports.foreign.size()) +
                               " lines that no check of this group wrote (the library wrote into it)"});
    if (end.leftProcesses)
        results.push_back({Status::Fail, group,
                           "the library left processes running after the checks (killed)" +
                               (end.leftOutsideGroup > 0 ? ", " + std::to_string(end.leftOutsideGroup) +
                                                               " of them outside its process group (setsid)"
                                                         : std::string())});
    // Computed afresh because the steps above may have added failures since `failed` was set.
    const bool groupFailed =
        std::any_of(results.begin(), results.end(), [](const Result& r) { return r.status == Status::Fail; });
    // The detail starts with the byte count on a line of its own, followed by the log text as it
    // was captured, so a reader must split at the first newline.
    if (groupFailed && end.logBytes > 0)
        results.push_back({Status::Output, group, std::to_string(end.logBytes) + "\n" + end.log});
    return results;
}

}  // namespace pelmot::validate
