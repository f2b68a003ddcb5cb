#include "output_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "host/render/bad_input.h"

namespace pelmot::render {

namespace {

// As many links as the kernel follows in one path.
const int kLinkHops = 40;
// mkstemp's pattern: short, so that a target name of NAME_MAX still leaves room for it.
const char kTemporaryName[] = "/.pelmot-XXXXXX";

std::string lowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string why() { return lowerFirst(std::strerror(errno)); }

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The folder as the path spells it, less the one slash before the name, for messages that show
// what was typed ("a//b" lies in "a/").
std::string folderOf(const std::string& path) {
    std::string folder = path.substr(0, path.size() - baseName(path).size());
    if (folder.empty()) return ".";
    if (folder.size() > 1) folder.pop_back();
    return folder;
}

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The temporary files the handlers remove, in storage a handler may read: fixed buffers, each
// filled while the signals are blocked and only then marked in use.
const int kSlots = 4;
char slotPaths[kSlots][PATH_MAX];
volatile std::sig_atomic_t slotUsed[kSlots];

const int kTerminating[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// A trap instruction is SIGILL on x86 and SIGTRAP on AArch64.
const int kCrashing[] = {SIGSEGV, SIGBUS, SIGILL, SIGTRAP, SIGFPE, SIGABRT};

class BlockedSignals {
public:
    BlockedSignals() {
        sigset_t all;
        sigemptyset(&all);
        for (int s : kTerminating) sigaddset(&all, s);
        sigprocmask(SIG_BLOCK, &all, &old_);
    }
    ~BlockedSignals() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

void removeTemporaryFiles() {
    for (int i = 0; i < kSlots; ++i) {
        if (slotUsed[i]) unlink(slotPaths[i]);
    }
}

void say(const char* text) {
    const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// Only async-signal-safe calls: unlink, write, sigaction, raise.
extern "C" void endBySignal(int signal) {
    removeTemporaryFiles();
    const bool crash = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGTRAP ||
                       signal == SIGFPE || signal == SIGABRT;
    say(crash ? "pelmot-render: crashed (a fault inside a machine?); unfinished files removed\n"
              : "pelmot-render: interrupted; unfinished files removed\n");
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal, &plain, nullptr);
    // Blocked while the handler runs, so it arrives on return, with the default action.
    raise(signal);
}

// A machine that overflows its stack still gets its temporary files removed.
alignas(16) char alternateStack[64 * 1024];

}  // namespace

OutputTarget resolveOutput(const std::string& given, const char* what) {
    const std::string name = std::string("the ") + what + " " + given;
    if (given.empty() || given.back() == '/') throw BadInput("cannot write " + name + ": it names a folder");
    OutputTarget target;
    target.given = given;
    std::string path = given;
    for (int hops = 0;; ++hops) {
        struct stat link;
        if (lstat(path.c_str(), &link) != 0) {
            if (errno != ENOENT) throw BadInput("cannot write " + name + ": " + why());
            if (hops > 0)
                throw BadInput("cannot write " + name + ": it is a link to " + path + ", which does not exist");
            break;
        }
        if (!S_ISLNK(link.st_mode)) {
            if (!S_ISREG(link.st_mode))
                throw BadInput("cannot write " + name + ": " + (hops ? path + " is " : "it is ") +
                               kindOf(link.st_mode) + "; only a regular file is replaced");
            // Replacing would work without this, but a file its owner made read-only is not ours
            // to overwrite.
            if (access(path.c_str(), W_OK) != 0)
                throw BadInput("cannot write " + name + ": " + (hops ? path + " is" : "it is") + " not writable (" +
                               why() + ")");
            target.exists = true;
            target.status = link;
            break;
        }
        if (hops == kLinkHops) throw BadInput("cannot write " + name + ": too many levels of links");
        std::string to(PATH_MAX, '\0');
        const ssize_t length = readlink(path.c_str(), to.data(), to.size());
        if (length < 0 || static_cast<size_t>(length) >= to.size())
            throw BadInput("cannot write " + name + ": cannot read the link " + path);
        to.resize(static_cast<size_t>(length));
        path = to.front() == '/' ? to : folderOf(path) + "/" + to;
    }
    target.path = path;

    const std::string folder = folderOf(path);
    struct stat folderStatus;
    if (stat(folder.c_str(), &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode))
        throw BadInput("cannot write " + name + ": its folder " + folder + " does not exist");
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        throw BadInput("cannot write " + name + ": its folder " + folder + " is not writable (" + why() + ")");
    const std::string base = baseName(path);
    const long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
    if (base == "." || base == "..") throw BadInput("cannot write " + name + ": it names a folder");
    if (nameMax > 0 && base.size() > static_cast<size_t>(nameMax))
        throw BadInput("cannot write " + name + ": its name is longer than the " + std::to_string(nameMax) +
                       " characters the folder allows");
    char* real = realpath(folder.c_str(), nullptr);
    if (real == nullptr) throw BadInput("cannot write " + name + ": " + why());
    target.normalised = std::string(real) + (real[1] ? "/" : "") + base;
    std::free(real);
    if (target.normalised.size() + 1 >= PATH_MAX ||
        folderOf(target.normalised).size() + sizeof kTemporaryName > PATH_MAX)
        throw BadInput("cannot write " + name + ": its path is longer than the system allows");
    return target;
}

bool sameTarget(const OutputTarget& a, const OutputTarget& b) {
    if (a.exists && b.exists) return a.status.st_dev == b.status.st_dev && a.status.st_ino == b.status.st_ino;
    return a.normalised == b.normalised;
}

bool replaces(const OutputTarget& target, const std::string& path) {
    struct stat status;
    return target.exists && stat(path.c_str(), &status) == 0 && status.st_dev == target.status.st_dev &&
           status.st_ino == target.status.st_ino;
}

TemporaryFile::TemporaryFile(const OutputTarget& target) : target_(target) {
    const std::string pattern = folderOf(target.normalised) + kTemporaryName;
    {
        BlockedSignals blocked;
        for (int i = 0; i < kSlots; ++i) {
            if (!slotUsed[i]) {
                slot_ = i;
                break;
            }
        }
        if (slot_ < 0) throw std::logic_error("too many temporary files at once");
        std::memcpy(slotPaths[slot_], pattern.c_str(), pattern.size() + 1);
        fd_ = mkstemp(slotPaths[slot_]);
        if (fd_ < 0) {
            const std::string reason = why();
            slot_ = -1;
            throw std::runtime_error("cannot write the file " + target.given + ": " + reason);
        }
        slotUsed[slot_] = 1;
    }
    // mkstemp makes the file for its owner alone: give it what the replaced file had, or what a
    // new file gets under the umask.
    mode_t mode;
    if (target.exists) {
        if (fchown(fd_, target.status.st_uid, target.status.st_gid) != 0) {
            // Not ours to give away: the file stays ours.
        }
        mode = target.status.st_mode & 0777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd_, mode);
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) close(fd_);
    if (slot_ >= 0) {
        BlockedSignals blocked;
        unlink(slotPaths[slot_]);
        slotUsed[slot_] = 0;
    }
}

int TemporaryFile::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void TemporaryFile::commit() {
    if (fd_ >= 0) {
        const int status = close(fd_);
        fd_ = -1;
        if (status != 0) throw std::runtime_error("writing " + target_.given + " failed: " + why());
    }
    // Someone may have put something else there while the render ran.
    struct stat now;
    if (lstat(target_.path.c_str(), &now) == 0 && !S_ISREG(now.st_mode))
        throw std::runtime_error("not replacing " + target_.path + ": it has become " + kindOf(now.st_mode));
    BlockedSignals blocked;
    if (std::rename(slotPaths[slot_], target_.path.c_str()) != 0)
        throw std::runtime_error("writing " + target_.given + " failed: " + why());
    slotUsed[slot_] = 0;
    slot_ = -1;
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = endBySignal;
    sigemptyset(&action.sa_mask);
    for (int s : kTerminating) sigaddset(&action.sa_mask, s);
    // No SA_RESTART: a read stalled on a FIFO gives way to the signal.
    action.sa_flags = 0;
    for (int s : kTerminating) {
        struct sigaction old;
        // A signal ignored by whoever started us (nohup) stays ignored.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(s, &action, nullptr);
    }
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    const bool onStack = sigaltstack(&stack, nullptr) == 0;
    action.sa_flags = onStack ? SA_ONSTACK : 0;
    for (int s : kCrashing) sigaction(s, &action, nullptr);

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace pelmot::render
