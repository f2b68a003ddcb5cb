#include "fences.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace pelmot::validate {
namespace {

const size_t kCanaryBytes = 256;
const uint32_t kCanary = 0xFFA5A55Au;  // a NaN no arithmetic makes

// What the handlers read; set before the library is loaded, and for the guard pages whenever a
// block is placed.
int channel = -1;
char groupName[64];
const char* stepText = "";
struct Guard {
    char* base;
    size_t total;
    char* data;
    size_t dataBytes;
    char* blockStart;
    char* blockEnd;
};
volatile Guard guard;
struct sigaction earlierSegv, earlierBus;
volatile sig_atomic_t refusalReported = 0;

// Async-signal-safe line building.
class Line {
public:
    Line& operator<<(const char* text) {
        while (*text != '\0' && size_ < sizeof text_ - 1) text_[size_++] = *text++;
        return *this;
    }
    Line& operator<<(long value) {
        char digits[24];
        int n = 0;
        const bool negative = value < 0;
        unsigned long magnitude =
            negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do digits[n++] = static_cast<char>('0' + magnitude % 10);
        while ((magnitude /= 10) != 0);
        *this << (negative ? "-" : "+");
        while (n > 0 && size_ < sizeof text_ - 1) text_[size_++] = digits[--n];
        return *this;
    }
    void send() const {
        for (size_t done = 0; done < size_;) {
            const ssize_t n = write(channel, text_ + done, size_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

private:
    char text_[1024];
    size_t size_ = 0;
};

// Whether the faulting access wrote, where the processor tells it: 1 yes, 0 no, -1 unknown.
int wasWrite(const void* context) {
#if defined(__x86_64__) || defined(__i386__)
    return (static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? 1 : 0;
#else
    (void)context;
    return -1;
#endif
}

extern "C" void onFault(int signal, siginfo_t* info, void* context) {
    const char* at = static_cast<const char*>(info->si_addr);
    const Guard g = {guard.base, guard.total, guard.data, guard.dataBytes, guard.blockStart, guard.blockEnd};
    const bool before = g.base != nullptr && at >= g.base && at < g.data;
    const bool after = g.base != nullptr && at >= g.data + g.dataBytes && at < g.base + g.total;
    if (!before && !after) {
        // Not the block's fault: the signal's earlier handling, when the access is repeated, or
        // at once for a signal that was sent (raise, kill) rather than a fault.
        sigaction(signal, signal == SIGBUS ? &earlierBus : &earlierSegv, nullptr);
        if (info->si_code <= 0) raise(signal);
        return;
    }
    const int write = wasWrite(context);
    const char* verb = write == 1 ? "wrote " : write == 0 ? "read " : "reached ";
    Line line;
    line << "F\twork-bounds\t" << stepText << " " << verb;
    if (before)
        line << "before the start of the block (at offset " << static_cast<long>(at - g.blockStart)
             << " from its start, in the guard page)\n";
    else
        line << "past the end of the block (at offset " << static_cast<long>(at - g.blockEnd)
             << " from its end, in the guard page)\n";
    line << "X\t" << groupName << "\t\n";
    line.send();
    _exit(0);
}

// What the library tried, for the report.
const char* refusedCall(int number) {
    switch (number) {
        case SYS_kill:
            return "called kill towards a process not its own";
        case SYS_tkill:
            return "called tkill towards a process not its own";
        case SYS_tgkill:
            return "called tgkill towards a process not its own";
        case SYS_rt_sigqueueinfo:
            return "called rt_sigqueueinfo towards a process not its own";
        case SYS_rt_tgsigqueueinfo:
            return "called rt_tgsigqueueinfo towards a process not its own";
        case SYS_ptrace:
            return "called ptrace, to trace a process";
        case SYS_process_vm_writev:
            return "called process_vm_writev, to write into a process";
#ifdef SYS_pidfd_send_signal
        case SYS_pidfd_send_signal:
            return "called pidfd_send_signal, to signal a process";
#endif
        case SYS_fcntl:
#ifdef SYS_fcntl64
        case SYS_fcntl64:
#endif
            return "called fcntl to direct I/O signals (F_SETOWN, F_SETSIG)";
        case SYS_setpgid:
            return "called setpgid, which could join the validator's process group";
        case SYS_ioctl:
            return "called ioctl(TIOCSPGRP), to take the terminal's foreground";
        default:
            return "made a system call of another processor mode";
    }
}

// The filter refused a call: the group fails, the call returns EPERM and the library goes on.
extern "C" void onRefusal(int, siginfo_t* info, void* context) {
#if defined(__x86_64__)
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -EPERM;
#elif defined(__i386__)
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EAX] = -EPERM;
#elif defined(__aarch64__)
    static_cast<ucontext_t*>(context)->uc_mcontext.regs[0] = static_cast<unsigned long long>(-EPERM);
#else
    (void)context;
#endif
    if (refusalReported) return;
    refusalReported = 1;
    Line line;
    line << "F\t" << groupName << "\tthe library " << refusedCall(info->si_syscall) << " (refused) during " << stepText
         << "\n";
    line.send();
}

// LeakSanitizer checks at exit by tracing the process's threads from a process of its own, which
// the filter refuses: a library that calls exit() in a sanitizer build would then hang there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_LEAK__)
#define PELMOT_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define PELMOT_LEAK_CHECKER 1
#endif
#endif

#if defined(__x86_64__)
const uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
const uint32_t kArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
const uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
const uint32_t kArch = 0;
#endif

// The filter: the calls that send a signal may name only this process or its group (for kill),
// whatever names another is refused, and so are tracing, writing into another process, signals
// through a pidfd, the owner or signal of a descriptor's I/O signal, moving a process into another
// group (the validator's, which kill(0, ...) would then reach) and the terminal's foreground group. Only the low word of an
// argument is compared: the kernel reads a pid as 32 bits whatever the register's upper half holds.
std::vector<sock_filter> filterFor(pid_t self) {
    const uint32_t own = static_cast<uint32_t>(self), ownGroup = static_cast<uint32_t>(-self);
    const uint32_t arg0 = offsetof(seccomp_data, args[0]), arg1 = offsetof(seccomp_data, args[1]);
    const uint32_t refuse = SECCOMP_RET_TRAP, allow = SECCOMP_RET_ALLOW;
    std::vector<sock_filter> f;
    auto load = [&](uint32_t offset) { f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); };
    auto give = [&](uint32_t action) { f.push_back(BPF_STMT(BPF_RET | BPF_K, action)); };
    // if A == value: the next instruction, else skip it
    auto ifEqual = [&](uint32_t value) { f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1)); };

    load(offsetof(seccomp_data, arch));
    ifEqual(kArch);
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0));
    give(refuse);
    load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1));  // the x32 calls
    give(refuse);
#endif
    // Each rule: if the number matches, decide here from the arguments.
    auto targetRule = [&](long number, bool group) {
        const size_t jump = f.size();
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 0));
        load(arg0);
        ifEqual(own);
        give(allow);
        if (group) {
            ifEqual(0);
            give(allow);
            ifEqual(ownGroup);
            give(allow);
        }
        give(refuse);
        f[jump].jf = static_cast<uint8_t>(f.size() - jump - 1);
        load(offsetof(seccomp_data, nr));
    };
    targetRule(SYS_kill, true);
    targetRule(SYS_tkill, false);
    targetRule(SYS_tgkill, false);
    targetRule(SYS_rt_sigqueueinfo, false);
    targetRule(SYS_rt_tgsigqueueinfo, false);
    std::vector<long> refused = {SYS_ptrace, SYS_process_vm_writev, SYS_setpgid};
#ifdef SYS_pidfd_send_signal
    refused.push_back(SYS_pidfd_send_signal);
#endif
    for (long number : refused) {
        ifEqual(static_cast<uint32_t>(number));
        give(refuse);
    }
    std::vector<long> fcntls = {SYS_fcntl};
#ifdef SYS_fcntl64
    fcntls.push_back(SYS_fcntl64);
#endif
    for (long number : fcntls) {
        const size_t jump = f.size();
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 0));
        load(arg1);
        for (uint32_t command : {F_SETOWN, F_SETSIG, F_SETOWN_EX}) {
            ifEqual(command);
            give(refuse);
        }
        give(allow);
        f[jump].jf = static_cast<uint8_t>(f.size() - jump - 1);
    }
    // The terminal's foreground group, which would leave the validator's in the background.
    const size_t jump = f.size();
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(SYS_ioctl), 0, 0));
    load(arg1);
    ifEqual(TIOCSPGRP);
    give(refuse);
    give(allow);
    f[jump].jf = static_cast<uint8_t>(f.size() - jump - 1);
    give(allow);
    return f;
}

}  // namespace

std::string fenceChild(int channelFd, const std::string& group, const char* step) {
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);  // as a host's process is; only the validator's is not
    channel = channelFd;
    std::snprintf(groupName, sizeof groupName, "%s", group.c_str());
    stepText = step;

    struct sigaction action = {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &earlierSegv);
    sigaction(SIGBUS, &action, &earlierBus);
    action.sa_sigaction = onRefusal;
    sigaction(SIGSYS, &action, nullptr);

#if defined(PELMOT_LEAK_CHECKER)
    return "no seccomp filter in a sanitizer build (its leak checker traces the process)";
#endif
    if (kArch == 0) return "no seccomp filter for this processor";
    const std::vector<sock_filter> filter = filterFor(getpid());
    const sock_fprog program = {static_cast<unsigned short>(filter.size()), const_cast<sock_filter*>(filter.data())};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return std::string("the kernel refused the seccomp filter: ") + std::strerror(errno);
    return "";
}

GuardedBlock::~GuardedBlock() {
    if (base_ == nullptr) return;
    if (guard.base == base_) guard.base = nullptr;
    munmap(base_, total_);
}

void GuardedBlock::map(size_t dataBytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = (dataBytes + page - 1) / page;
    if (base_ != nullptr) {
        if (guard.base == base_) guard.base = nullptr;
        munmap(base_, total_);
        base_ = nullptr;
    }
    total_ = (pages + 2) * page;
    void* memory = mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error(std::string("cannot map a guarded block: ") + strerror(errno));
    base_ = static_cast<char*>(memory);
    data_ = base_ + page;
    dataBytes_ = pages * page;
    if (mprotect(data_, dataBytes_, PROT_READ | PROT_WRITE) != 0)
        throw std::runtime_error(std::string("cannot map a guarded block: ") + strerror(errno));
}

float* GuardedBlock::place(size_t samples, Edge edge) {
    const size_t bytes = samples * sizeof(float);
    if (base_ == nullptr || bytes + kCanaryBytes > dataBytes_) map(bytes + kCanaryBytes);
    char* start = edge == Edge::End ? data_ + dataBytes_ - bytes : data_;
    block_ = reinterpret_cast<float*>(start);
    samples_ = samples;
    edge_ = edge;
    uint32_t* canary = reinterpret_cast<uint32_t*>(edge == Edge::End ? start - kCanaryBytes : start + bytes);
    for (size_t i = 0; i < kCanaryBytes / sizeof(uint32_t); ++i) canary[i] = kCanary;
    guard.base = nullptr;  // no handler reads a half-written guard
    guard.total = total_;
    guard.data = data_;
    guard.dataBytes = dataBytes_;
    guard.blockStart = start;
    guard.blockEnd = start + bytes;
    guard.base = base_;
    return block_;
}

std::string GuardedBlock::damage() const {
    if (block_ == nullptr) return "";
    const char* start = reinterpret_cast<const char*>(block_);
    const char* end = start + samples_ * sizeof(float);
    const char* canaries = edge_ == Edge::End ? start - kCanaryBytes : end;
    for (size_t i = 0; i < kCanaryBytes; i += sizeof(uint32_t)) {
        // Nearest the block first: the first damaged word names the reach.
        const size_t at = edge_ == Edge::End ? kCanaryBytes - sizeof(uint32_t) - i : i;
        uint32_t word;
        std::memcpy(&word, canaries + at, sizeof word);
        if (word == kCanary) continue;
        if (edge_ == Edge::End)
            return "wrote before the start of the block (at offset " +
                   std::to_string(static_cast<long>(canaries + at - start)) + " from its start)";
        return "wrote past the end of the block (at offset +" + std::to_string(canaries + at - end) + " from its end)";
    }
    return "";
}

}  // namespace pelmot::validate
