#include "isolated.h"

#include <string.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <exception>

#include "host/child_process.h"

namespace pelmot::validate {
namespace {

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
    }
    return 'F';
}

// Results travel as one line each: status, check and detail separated by tabs.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return text;
}

class ChildReporter : public Reporter {
public:
    explicit ChildReporter(const ChildContext& context) : context_(context) {}

    void report(Status status, const std::string& check, const std::string& detail) override {
        const std::string line =
            std::string(1, statusCode(status)) + "\t" + oneLine(check) + "\t" + oneLine(detail) + "\n";
        size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = write(context_.fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the parent learns of it: the end mark will not arrive either
            done += static_cast<size_t>(n);
        }
    }

    void step(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        vsnprintf(context_.step, kChildStepSize, format, args);
        va_end(args);
    }

private:
    const ChildContext& context_;
};

std::vector<Result> parse(const std::string& text) {
    std::vector<Result> results;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t tab1 = line.find('\t');
        const size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab1 != 1 || tab2 == std::string::npos) continue;  // cut off by the child's death
        const Status status = line[0] == 'P'   ? Status::Pass
                              : line[0] == 'I' ? Status::Info
                              : line[0] == 'S' ? Status::Skip
                                               : Status::Fail;
        results.push_back({status, line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)});
    }
    return results;
}

// Why a child that did not finish ended, in words.
std::string causeOf(const ChildEnd& end, int timeoutSeconds) {
    const std::string during = " during " + end.step;
    if (end.timedOut)
        return "did not finish within " + std::to_string(timeoutSeconds) + " s (killed with its processes)" + during;
    if (end.signal != 0)
        return std::string("the library crashed (SIG") + (sigabbrev_np(end.signal) ? sigabbrev_np(end.signal) : "?") +
               ", " + strsignal(end.signal) + ")" + during;
    if (end.exitStatus >= 0 && !end.returned)
        return "the library ended the process (exit status " + std::to_string(end.exitStatus) + ")" + during +
               (end.exitStatus != 0 ? " (a sanitizer's report above names the fault, if it was one)" : "");
    if (end.returned)
        return "the checks' reports did not all arrive: the library closed or wrote into the validator's pipe";
    return "the child process ended in an unknown way" + during;
}

}  // namespace

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string result;
    for (const std::string& part : parts) result += (result.empty() ? "" : separator) + part;
    return result;
}

std::vector<Result> runIsolated(const std::string& group, const std::vector<std::string>& checks, int timeoutSeconds,
                                const std::function<void(Reporter&)>& body) {
    const ChildEnd end = runInChild(timeoutSeconds, false, [&](const ChildContext& context) {
        ChildReporter reporter(context);
        try {
            body(reporter);
        } catch (const std::exception& error) {
            reporter.fail(group, std::string("the host stand-in refused the library: ") + error.what());
        }
    });
    if (!end.started) return {{Status::Fail, group, "cannot run the checks in a child process: " + end.error}};

    std::vector<Result> results = parse(end.output);
    std::vector<std::string> unreported;
    for (const std::string& check : checks)
        if (std::none_of(results.begin(), results.end(), [&](const Result& r) { return r.check == check; }))
            unreported.push_back(check);
    const bool failed =
        std::any_of(results.begin(), results.end(), [](const Result& r) { return r.status == Status::Fail; });
    if (!end.finished) {
        std::string detail = causeOf(end, timeoutSeconds);
        if (!unreported.empty()) detail += "; not reached: " + join(unreported);
        results.push_back({Status::Fail, group, detail});
    } else if (!unreported.empty()) {
        if (failed) {
            for (const std::string& check : unreported)
                results.push_back({Status::Skip, check, "not run after the failure above"});
        } else {
            results.push_back({Status::Fail, group, "finished without reporting " + join(unreported)});
        }
    }
    if (end.leftProcesses)
        results.push_back({Status::Fail, group, "the library left processes running after the checks (killed)"});
    return results;
}

}  // namespace pelmot::validate
