#include "supervisor.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace pelmot::render {

namespace {

SharedState* mapShared() {
    void* page = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        static SharedState alone;
        return &alone;
    }
    return new (page) SharedState();
}

void copyInto(char* to, size_t size, const std::string& text) {
    const size_t length = std::min(text.size(), size - 1);
    std::memcpy(to, text.data(), length);
    to[length] = '\0';
}

// Signals whose default action ends the process and which someone may send to the pid they
// started: the parent hands them on to the renderer, which then ends as it would have alone.
// The faults a process raises by itself (SEGV, BUS, ILL, FPE) stay the parent's own.
const int kHandedOn[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTRAP, SIGABRT,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                         SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

volatile pid_t renderer = 0;

extern "C" void handOn(int signal) {
    const int saved = errno;
    if (renderer > 0) kill(renderer, signal);
    errno = saved;
}

void handOnSignals() {
    struct sigaction action {};
    action.sa_handler = handOn;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    auto handOnOne = [&](int s) {
        struct sigaction old;
        // A signal ignored by whoever started us (nohup) stays ignored, in both processes.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
        sigaction(s, &action, nullptr);
    };
    for (int s : kHandedOn) handOnOne(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) handOnOne(s);
}

// Ends this process by the signal that ended the renderer, so that the caller sees the same
// status; without a second core file.
int endBy(int signal) {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    return 128 + signal;
}

std::string phase() {
    const SharedState& s = shared();
    const std::string who = s.who[0] ? s.who : "pelmot-render";
    return who + " ended the process" + (s.when[0] ? std::string(" ") + s.when : std::string());
}

}  // namespace

SharedState& shared() {
    static SharedState* const state = mapShared();
    return *state;
}

void setPhase(const std::string& who, const std::string& when) {
    SharedState& s = shared();
    copyInto(s.who, sizeof s.who, who);
    copyInto(s.when, sizeof s.when, when);
}

void removeTemporaryFiles() {
    SharedState& s = shared();
    for (int i = 0; i < SharedState::kSlots; ++i) {
        if (s.slotUsed[i]) unlink(s.slotPaths[i]);
    }
}

int superviseAndRun(const std::function<int()>& body) {
    SharedState& s = shared();
    // The parent must be able to wait for its child.
    std::signal(SIGCHLD, SIG_DFL);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return body();
    if (child == 0) {
        // Nobody is left to report, or to hand signals on, once the parent is gone.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        const int status = body();
        s.status = status;
        s.finished = 1;
        return status;
    }
    renderer = child;
    handOnSignals();
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "pelmot-render: lost the rendering process: %s\n", std::strerror(errno));
            return 1;
        }
    }
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (s.finished && s.status == code) return code;
        removeTemporaryFiles();
        if (s.finished)
            std::fprintf(stderr, "pelmot-render: %s with status %d after the render had ended with status %d\n",
                         phase().c_str(), code, static_cast<int>(s.status));
        else
            std::fprintf(stderr, "pelmot-render: %s (exit status %d)\n", phase().c_str(), code);
        return 1;
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        removeTemporaryFiles();
        // A reader that stopped reading (| head) is no failure to speak of.
        if (!s.reported && signal != SIGPIPE)
            std::fprintf(stderr, "pelmot-render: ended by signal %d (%s)%s%s\n", signal, strsignal(signal),
                         s.when[0] ? " " : "", s.when);
        return endBy(signal);
    }
    return 1;
}

}  // namespace pelmot::render
