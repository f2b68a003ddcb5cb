// The audio path allocates nothing, takes no lock and makes no system call: this program counts
// every allocator call and every mutex lock made while Work runs, for both machines, in every kind
// of block, and runs the same blocks in a child process that the kernel kills at its first
// system call.
//
// In the normal and 32-bit builds the program defines malloc and its kin itself, so that the
// plug-ins' calls come here first; under AddressSanitizer, whose allocator must stay in place,
// its allocation hooks count instead.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host/machine.h"
#include "tests/plugins.h"

#if defined(__SANITIZE_ADDRESS__)
#define PELMOT_COUNT_WITH_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELMOT_COUNT_WITH_HOOKS 1
#endif
#endif

namespace {

// Counted only while a Counting scope is open; plain integers, since the counting functions
// themselves must not allocate or lock.
volatile bool counting = false;
volatile long allocatorCalls = 0;
volatile long lockCalls = 0;

void countAllocatorCall() {
    if (counting) allocatorCalls = allocatorCalls + 1;
}

}  // namespace

#if defined(PELMOT_COUNT_WITH_HOOKS)

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));

namespace {
void mallocHook(const volatile void*, size_t) { countAllocatorCall(); }
void freeHook(const volatile void*) { countAllocatorCall(); }
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(mallocHook, freeHook);
}  // namespace

#else

// glibc's own entry points, under the names it keeps for programs that replace the public ones.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t size) {
    countAllocatorCall();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    countAllocatorCall();
    return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
    countAllocatorCall();
    return __libc_realloc(block, size);
}
void free(void* block) {
    countAllocatorCall();
    __libc_free(block);
}
void* memalign(size_t alignment, size_t size) {
    countAllocatorCall();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    countAllocatorCall();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** block, size_t alignment, size_t size) {
    countAllocatorCall();
    *block = __libc_memalign(alignment, size);
    return *block == nullptr ? 12 : 0;  // ENOMEM
}
}

#endif

// A plug-in taking a mutex comes here before the C library does. The C library's own locks do
// not come this way, but the allocator is counted by itself.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    typedef int (*LockFunction)(pthread_mutex_t*);
    static LockFunction next = nullptr;
    if (counting) lockCalls = lockCalls + 1;
    if (next == nullptr) next = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return next(mutex);
}

namespace pelmot::testing {
namespace {

struct Counts {
    long allocatorCalls;
    long lockCalls;
};

// The calls made between construction and read().
class Counting {
public:
    Counting() : allocatorsBefore_(allocatorCalls), locksBefore_(lockCalls) { counting = true; }
    ~Counting() { counting = false; }
    Counts read() const {
        counting = false;
        return {allocatorCalls - allocatorsBefore_, lockCalls - locksBefore_};
    }

private:
    long allocatorsBefore_;
    long locksBefore_;
};

Counts countWork(Machine& machine, std::vector<float>& block, int32_t mode) {
    const int32_t count = static_cast<int32_t>(block.size() / 2);
    Counting counter;
    machine.work(block.data(), count, mode);
    return counter.read();
}

std::vector<float> noise(size_t frames, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> level(-40000.0f, 40000.0f);
    std::vector<float> block(2 * frames);
    for (float& x : block) x = level(random);
    return block;
}

TEST(WorkAllocation, TheCountersCount) {
    void* (*volatile allocate)(size_t) = std::malloc;
    void (*volatile release)(void*) = std::free;
    Counts counts;
    {
        Counting counter;
        release(allocate(16));
        counts = counter.read();
    }
    EXPECT_EQ(counts.allocatorCalls, 2);
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    {
        Counting counter;
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
        counts = counter.read();
    }
    EXPECT_EQ(counts.lockCalls, 1);
}

struct Block {
    const char* what;
    size_t frames;
    int32_t mode;
    bool input;
};

void expectNoCalls(Machine& machine, const Block& b, uint32_t seed) {
    std::vector<float> block = b.input ? noise(b.frames, seed) : std::vector<float>(2 * b.frames, 0.0f);
    const Counts counts = countWork(machine, block, b.mode);
    EXPECT_EQ(counts.allocatorCalls, 0) << b.what;
    EXPECT_EQ(counts.lockCalls, 0) << b.what;
}

// Runs `work` in a child process under a filter that lets through no system call but the exit:
// true when the child got to its exit, false when the kernel killed it.
template <typename Work>
bool runsWithoutSystemCalls(Work work) {
    const pid_t child = fork();
    if (child == 0) {
        sock_filter program[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
        // The exits are the system call itself: a sanitizer's _exit would look for leaks first.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
            syscall(SYS_exit_group, 2);
        }
        work();
        syscall(SYS_exit_group, 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(WorkSystemCalls, TheFilterCatchesOne) {
    EXPECT_TRUE(runsWithoutSystemCalls([] {}));
    EXPECT_FALSE(runsWithoutSystemCalls([] { syscall(SYS_getpid); }));
}

TEST(WorkSystemCalls, NeitherMachineMakesOneInWork) {
    for (const char* name : {"pelmot Tarvel", "pelmot Brumex"}) {
        Machine machine(openPlugin(name));
        machine.tick();
        std::vector<float> input = noise(4096, 7), silence(2 * 4096, 0.0f);
        EXPECT_TRUE(runsWithoutSystemCalls([&] {
            for (int32_t count : {1, 64, 256, 4096}) {
                for (int32_t mode : {3, 2, 1, 0}) {
                    std::vector<float>& block = mode == 2 ? silence : input;
                    machine.work(block.data(), count, mode);
                }
            }
            for (int n = 0; n < 2000; ++n) machine.work(silence.data(), 256, 2);  // the tail, then idle
        })) << name;
    }
}

TEST(WorkAllocation, TarvelAllocatesNothingInWork) {
    const Block blocks[] = {
        {"noise, 256 frames", 256, 3, true}, {"one frame", 1, 3, true},   {"4096 frames", 4096, 3, true},
        {"tail without input", 256, 2, false}, {"mode 0", 64, 0, true}, {"mode 1", 64, 1, true},
        {"mode with higher bits", 64, 0x7FFFFFF1, true},
    };
    struct Setting {
        const char* parameter;
        int32_t value;
    };
    const std::vector<std::vector<Setting>> settings = {
        {}, {{"HPF", 200}}, {{"LengthUnit", 2}, {"L:DelayLength", 1}, {"R:DelayLength", 1}},
        {{"L:DelayLength", 200}, {"R:DelayLength", 200}, {"FeedBack", 127}}};
    uint32_t seed = 1;
    for (const auto& setting : settings) {
        Machine machine(openPlugin("pelmot Tarvel"));
        for (const Setting& s : setting) machine.setParameter(s.parameter, s.value);
        machine.tick();
        for (const Block& b : blocks) expectNoCalls(machine, b, seed++);
    }
    // Idle: the first block without input after Init is declined.
    Machine idle(openPlugin("pelmot Tarvel"));
    idle.tick();
    expectNoCalls(idle, {"idle", 256, 2, false}, seed);
}

TEST(WorkAllocation, BrumexAllocatesNothingInWork) {
    const Block blocks[] = {{"noise, 256 frames", 256, 3, true}, {"one frame", 1, 3, true},
                            {"mode 1", 64, 1, true},             {"mode 2", 64, 2, true},
                            {"mode 0", 64, 0, true},             {"4096 frames", 4096, 3, true}};
    Machine machine(openPlugin("pelmot Brumex"));
    machine.setParameter("Threshold", 580);
    machine.tick();
    uint32_t seed = 100;
    for (const Block& b : blocks) expectNoCalls(machine, b, seed++);
}

}  // namespace
}  // namespace pelmot::testing
