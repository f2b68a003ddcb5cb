#include "isolated.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

namespace pelmot::validate {
namespace {

const size_t kStepSize = 512;

char statusCode(Status status) {
    switch (status) {
        case Status::Pass:
            return 'P';
        case Status::Fail:
            return 'F';
        case Status::Info:
            return 'I';
    }
    return 'F';
}

// Results travel as one line each: status, check and detail separated by tabs.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    return text;
}

class ChildReporter : public Reporter {
public:
    ChildReporter(int fd, char* stepBuffer) : fd_(fd), step_(stepBuffer) {}

    void report(Status status, const std::string& check, const std::string& detail) override {
        const std::string line =
            std::string(1, statusCode(status)) + "\t" + oneLine(check) + "\t" + oneLine(detail) + "\n";
        size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = write(fd_, line.data() + done, line.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }

    void step(const char* format, ...) override {
        va_list args;
        va_start(args, format);
        vsnprintf(step_, kStepSize, format, args);
        va_end(args);
    }

private:
    int fd_;
    char* step_;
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
        if (tab2 == std::string::npos) continue;  // cut off by the child's death
        const Status status = line[0] == 'P' ? Status::Pass : line[0] == 'I' ? Status::Info : Status::Fail;
        results.push_back({status, line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)});
    }
    return results;
}

}  // namespace

std::vector<Result> runIsolated(const std::string& group, int timeoutSeconds,
                                const std::function<void(Reporter&)>& body) {
    void* shared = mmap(nullptr, kStepSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    int fds[2];
    if (shared == MAP_FAILED || pipe(fds) != 0) {
        return {{Status::Fail, group, std::string("cannot start a child process: ") + std::strerror(errno)}};
    }
    char* step = static_cast<char*>(shared);
    std::strcpy(step, "starting");
    std::fflush(nullptr);  // or the child would repeat what the parent has buffered
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        alarm(static_cast<unsigned>(timeoutSeconds));
        ChildReporter reporter(fds[1], step);
        try {
            body(reporter);
        } catch (const std::exception& error) {
            reporter.fail(group, std::string("the host stand-in refused the library: ") + error.what());
        }
        std::fflush(nullptr);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    const bool waited = child > 0 && waitpid(child, &status, 0) == child;

    std::vector<Result> results = parse(text);
    const std::string during = std::string(" during ") + step;
    if (!waited) {
        results.push_back({Status::Fail, group, "cannot run the checks in a child process"});
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        results.push_back(
            {Status::Fail, group, "did not finish within " + std::to_string(timeoutSeconds) + " s" + during});
    } else if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        results.push_back(
            {Status::Fail, group,
             std::string("the library crashed (SIG") + sigabbrev_np(signal) + ", " + strsignal(signal) + ")" + during});
    } else if (WEXITSTATUS(status) != 0) {
        results.push_back({Status::Fail, group,
                           "the process ended with status " + std::to_string(WEXITSTATUS(status)) + during +
                               " (a sanitizer's report above names the fault)"});
    }
    munmap(shared, kStepSize);
    return results;
}

}  // namespace pelmot::validate
