#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>

namespace pelmot {
namespace {

volatile std::sig_atomic_t runningGroup = 0;

// Written after the code returned: its presence at the very end shows that nothing was cut off.
const char kEndMark[] =
    "\x1e"
    "child finished"
    "\x1e";
const size_t kEndMarkSize = sizeof kEndMark - 1;
const size_t kMaxOutput = size_t{4} << 20;  // a child writing more is writing garbage

struct Shared {
    volatile std::sig_atomic_t returned;
    char step[kChildStepSize];
};

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

[[noreturn]] void runChild(pid_t parent, int readEnd, int writeEnd, int logRead, int logWrite, ChildOutput output,
                           Shared* shared, const std::function<void(const ChildContext&)>& code) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(125);  // the parent died before the line above
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(s, SIG_DFL);
    close(readEnd);
    if (logRead >= 0) close(logRead);
    if (output == ChildOutput::Discarded) {
        for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) signal(s, SIG_DFL);
        logWrite = open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    if (logWrite >= 0) {
        dup2(logWrite, STDOUT_FILENO);
        dup2(logWrite, STDERR_FILENO);
        close(logWrite);
    }
    code(ChildContext{writeEnd, shared->step});
    shared->returned = 1;
    writeAll(writeEnd, kEndMark, kEndMarkSize);
    _exit(0);
}

// A pipe whose ends are above the standard descriptors even if one of those was closed, so that
// no write to stdout can land in it.
bool makePipe(int fds[2]) {
    int made[2];
    if (pipe2(made, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        fds[i] = made[i] >= 3 ? made[i] : fcntl(made[i], F_DUPFD_CLOEXEC, 3);
        if (made[i] < 3) close(made[i]);
    }
    if (fds[0] >= 0 && fds[1] >= 0) return true;
    for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) close(fds[i]);
    return false;
}

// The caller's children, and whether each is a zombie, read from /proc.
std::vector<std::pair<pid_t, bool>> childrenOfThisProcess() {
    std::vector<std::pair<pid_t, bool>> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return children;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        char path[64], text[512];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0) continue;
        text[n] = '\0';
        const char* close = std::strrchr(text, ')');  // the name may hold anything, ')' too
        char state = 0;
        long parent = 0;
        if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == self)
            children.emplace_back(static_cast<pid_t>(pid), state == 'Z');
    }
    closedir(proc);
    return children;
}

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > 60000 ? 60000 : static_cast<int>(left);
}

// Waits for the child to end, at most `seconds`; true with its status if it did.
bool timedWait(pid_t child, double seconds, int& status) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        const pid_t got = waitpid(child, &status, WNOHANG);
        if (got == child) return true;
        if (got < 0 && errno != EINTR) return false;
        if (Clock::now() >= deadline) return false;
        usleep(2000);
    }
}

bool hasEnded(pid_t child) {
    siginfo_t info;
    info.si_pid = 0;
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

}  // namespace

pid_t runningChildGroup() { return static_cast<pid_t>(runningGroup); }

ChildEnd runInChild(double seconds, ChildOutput output, const std::function<void(const ChildContext&)>& code) {
    ChildEnd end;
    void* page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        end.error = std::string("cannot share memory with a child process: ") + std::strerror(errno);
        return end;
    }
    auto* shared = static_cast<Shared*>(page);
    shared->returned = 0;
    std::strcpy(shared->step, "starting");
    int fds[2], logFds[2] = {-1, -1};
    const bool piped = makePipe(fds);
    if (!piped || (output == ChildOutput::Captured && !makePipe(logFds))) {
        end.error = std::string("cannot make a pipe: ") + std::strerror(errno);
        if (piped) {
            close(fds[0]);
            close(fds[1]);
        }
        munmap(page, sizeof(Shared));
        return end;
    }
    std::set<pid_t> before;  // the caller's own children, which are none of this child's doing
    for (const auto& [pid, zombie] : childrenOfThisProcess()) before.insert(pid);
    std::fflush(nullptr);  // or the child would repeat what the parent has buffered
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) runChild(parent, fds[0], fds[1], logFds[0], logFds[1], output, shared, code);
    close(fds[1]);
    if (logFds[1] >= 0) close(logFds[1]);
    if (child < 0) {
        end.error = std::string("cannot start a child process: ") + std::strerror(errno);
        close(fds[0]);
        if (logFds[0] >= 0) close(logFds[0]);
        munmap(page, sizeof(Shared));
        return end;
    }
    end.started = true;
    setpgid(child, child);  // as the child does itself: whichever runs first
    runningGroup = child;
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    if (logFds[0] >= 0) fcntl(logFds[0], F_SETFL, O_NONBLOCK);
    // A pidfd turns readable when the child ends; without one (an old kernel) the loop looks
    // every 20 ms. The end of the pipe proves nothing: a grandchild may hold it open.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    bool pipeOpen = true, logOpen = logFds[0] >= 0;
    // The log is read whatever its amount, so that a chatty child is never held up by a full
    // pipe; only its end is kept.
    auto drainLog = [&] {
        char buffer[16384];
        for (int reads = 0; logOpen && reads < 64; ++reads) {
            const ssize_t n = read(logFds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) logOpen = false;
            if (n <= 0) return;
            end.logBytes += static_cast<size_t>(n);
            end.log.append(buffer, static_cast<size_t>(n));
            if (end.log.size() > 2 * kMaxChildLog) end.log.erase(0, end.log.size() - kMaxChildLog);
        }
    };
    auto drain = [&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) pipeOpen = false;
            if (n <= 0) return;
            end.output.append(buffer, static_cast<size_t>(n));
            if (end.output.size() >= kMaxOutput) {
                pipeOpen = false;  // read no more of it
                return;
            }
        }
    };
    for (;;) {
        if (hasEnded(child)) break;
        const int left = millisecondsUntil(deadline);
        if (left == 0) {
            end.timedOut = true;
            break;
        }
        pollfd watch[3];
        nfds_t count = 0;
        if (pipeOpen) watch[count++] = {fds[0], POLLIN, 0};
        if (logOpen) watch[count++] = {logFds[0], POLLIN, 0};
        if (pidfd >= 0) watch[count++] = {pidfd, POLLIN, 0};
        poll(watch, count, pidfd >= 0 ? left : std::min(left, 20));
        if (pipeOpen) drain();
        drainLog();
    }
    if (pipeOpen) drain();  // what the child wrote before it ended is in the pipe now
    drainLog();
    if (end.log.size() > kMaxChildLog) end.log.erase(0, end.log.size() - kMaxChildLog);

    int status = 0;
    if (end.timedOut) {
        kill(-child, SIGKILL);
        kill(child, SIGKILL);  // in case it had not yet made its own group
    }
    const bool reaped = timedWait(child, end.timedOut ? 5.0 : 1.0, status);
    if (!end.timedOut && kill(-child, 0) == 0) {
        end.leftProcesses = true;
        kill(-child, SIGKILL);
    }
    // What the child's processes left when they ended came to the caller, if it is a subreaper:
    // each is killed, and what it in turn leaves comes next, until none is left.
    for (int round = 0; round < 200; ++round) {
        std::vector<pid_t> found;
        for (const auto& [pid, zombie] : childrenOfThisProcess()) {
            if (pid == child || before.count(pid) != 0) continue;
            if (!zombie) {
                if (getpgid(pid) != child) ++end.leftOutsideGroup;
                kill(pid, SIGKILL);
                if (!end.timedOut) end.leftProcesses = true;
            }
            found.push_back(pid);
        }
        if (found.empty()) break;
        for (pid_t pid : found) {
            int ignored;
            timedWait(pid, 1.0, ignored);
        }
    }
    runningGroup = 0;
    if (pidfd >= 0) close(pidfd);
    close(fds[0]);
    if (logFds[0] >= 0) close(logFds[0]);

    if (reaped && WIFEXITED(status)) end.exitStatus = WEXITSTATUS(status);
    if (reaped && WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    end.returned = shared->returned != 0;
    end.step.assign(shared->step, strnlen(shared->step, kChildStepSize - 1));
    munmap(page, sizeof(Shared));
    if (end.output.size() >= kEndMarkSize &&
        end.output.compare(end.output.size() - kEndMarkSize, kEndMarkSize, kEndMark) == 0) {
        end.output.resize(end.output.size() - kEndMarkSize);
        end.finished = end.returned && !end.timedOut;
    }
    return end;
}

}  // namespace pelmot
