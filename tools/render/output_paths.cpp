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
#include "supervisor.h"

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

void say(const char* text) {
    const ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// Only async-signal-safe calls: unlink, write, sigaction, raise.
extern "C" void endBySignal(int signal) {
    removeTemporaryFiles();
    shared().reported = 1;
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

namespace {

// A free slot for the path, claimed with the signals blocked and marked used by the caller.
int claimSlot(const std::string& path) {
    SharedState& state = shared();
    for (int i = 0; i < SharedState::kSlots; ++i) {
        if (!state.slotUsed[i]) {
            std::memcpy(state.slotPaths[i], path.c_str(), path.size() + 1);
            return i;
        }
    }
    throw std::logic_error("too many temporary files at once");
}

// A hidden name beside the target that nothing uses yet, for the moment between link and rename.
std::string freshName(const std::string& folder, unsigned attempt) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6] = {};
    if (getentropy(random, sizeof random) != 0) {
        for (size_t i = 0; i < sizeof random; ++i)
            random[i] = static_cast<unsigned char>((static_cast<unsigned>(getpid()) >> (4 * i)) + attempt * 7 + i);
    }
    std::string name = folder + "/.pelmot-";
    for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    return name;
}

}  // namespace

TemporaryFile::TemporaryFile(const OutputTarget& target, bool named)
    : target_(target), folder_(folderOf(target.normalised)) {
    // A new file gets what the umask leaves of 0666; a replaced one its own bits, set below.
    const mode_t mask = umask(0);
    umask(mask);
    const mode_t mode = target.exists ? target.status.st_mode & 0777 : 0666 & ~mask;
    {
        BlockedSignals blocked;
        // A file without a name until it is complete: nothing can be left of it by any end of
        // the process. Linking it needs /proc, as an unprivileged process has no other way.
        fd_ = named ? -1 : open(folder_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ >= 0 && access(("/proc/self/fd/" + std::to_string(fd_)).c_str(), F_OK) != 0) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ < 0) {
            // The file system has no nameless files: a named one from the start, removed by the
            // signal handlers and the watching parent.
            const std::string pattern = folder_ + kTemporaryName;
            const int slot = claimSlot(pattern);
            SharedState& state = shared();
            fd_ = mkostemp(state.slotPaths[slot], O_CLOEXEC);
            if (fd_ < 0) throw std::runtime_error("cannot write the file " + target.given + ": " + why());
            state.slotUsed[slot] = 1;
            slot_ = slot;
        }
    }
    if (target.exists) {
        if (fchown(fd_, target.status.st_uid, target.status.st_gid) != 0) {
            // Not ours to give away: the file stays ours.
        }
    }
    fchmod(fd_, mode);
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) close(fd_);
    if (slot_ >= 0) {
        BlockedSignals blocked;
        unlink(shared().slotPaths[slot_]);
        shared().slotUsed[slot_] = 0;
    }
}

void TemporaryFile::commit() {
    const std::string failed = "writing " + target_.given + " failed: ";
    // On the disk before it carries the target's name: after a power loss the name holds the old
    // file or the new one, never an empty one.
    if (fsync(fd_) != 0) throw std::runtime_error(failed + why());
    // Someone may have put something else there while the render ran.
    struct stat now;
    if (lstat(target_.path.c_str(), &now) == 0 && !S_ISREG(now.st_mode))
        throw std::runtime_error("not replacing " + target_.path + ": it has become " + kindOf(now.st_mode));
    {
        BlockedSignals blocked;
        SharedState& state = shared();
        if (slot_ < 0) {
            // A link cannot replace a file: the nameless file gets a hidden name, which is at once
            // renamed over the target. Only between these two calls can a file be left behind.
            const std::string from = "/proc/self/fd/" + std::to_string(fd_);
            for (unsigned attempt = 0;; ++attempt) {
                const int slot = claimSlot(freshName(folder_, attempt));
                state.slotUsed[slot] = 1;
                if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, state.slotPaths[slot], AT_SYMLINK_FOLLOW) == 0) {
                    slot_ = slot;
                    break;
                }
                state.slotUsed[slot] = 0;
                if (errno != EEXIST || attempt == 100) throw std::runtime_error(failed + why());
            }
        }
        if (std::rename(state.slotPaths[slot_], target_.path.c_str()) != 0) {
            const std::string reason = why();
            unlink(state.slotPaths[slot_]);
            state.slotUsed[slot_] = 0;
            slot_ = -1;
            throw std::runtime_error(failed + reason);
        }
        state.slotUsed[slot_] = 0;
        slot_ = -1;
    }
    const int status = close(fd_);
    fd_ = -1;
    if (status != 0) throw std::runtime_error(failed + why());
    // The new name on the disk too.
    const int folder = open(folderOf(target_.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        const int synced = fsync(folder);
        const int error = errno;
        close(folder);
        errno = error;
        if (synced != 0 && errno != EINVAL) throw std::runtime_error(failed + "the folder: " + why());
    }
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
