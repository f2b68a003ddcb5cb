// The audio path allocates nothing, takes no lock and makes no system call: this program counts
// every allocator call and every mutex lock made while Work runs, for both machines, in every kind
// of block, and runs the same blocks in a child process that the kernel kills at its first
// system call.
//
// The allocator calls are counted by the host's allocation counter, which this program links.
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

#include "host/allocation_counter.h"
#include "host/callbacks.h"
#include "host/machine.h"
#include "tests/plugins.h"

namespace {

// Counted only while a Counting scope is open; plain integers, since the counting function itself
// must not allocate or lock.
volatile bool countingLocks = false;
volatile long lockCalls = 0;

}  // namespace

// A plug-in taking a mutex comes here before the C library does. The C library's own locks do
// not come this way, but the allocator is counted by itself.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    typedef int (*LockFunction)(pthread_mutex_t*);
    static LockFunction next = nullptr;
    if (countingLocks) lockCalls = lockCalls + 1;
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
    Counting() : locksBefore_(lockCalls) {
        countingLocks = true;
        startCountingAllocations();
    }
    ~Counting() { read(); }
    Counts read() {
        if (countingLocks) {
            allocatorCalls_ = stopCountingAllocations();
            countingLocks = false;
        }
        return {allocatorCalls_, lockCalls - locksBefore_};
    }

private:
    long locksBefore_;
    long allocatorCalls_ = 0;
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

TEST(WorkAllocation, DelayAllocatesNothingInWork) {
    const Block blocks[] = {
        {"noise, 256 frames", 256, 3, true},
        {"one frame", 1, 3, true},
        {"4096 frames", 4096, 3, true},
        {"tail without input", 256, 2, false},
        {"mode 0", 64, 0, true},
        {"mode 1", 64, 1, true},
        {"mode with higher bits", 64, 0x7FFFFFF1, true},
    };
    struct Setting {
        const char* parameter;
        int32_t value;
    };
    const std::vector<std::vector<Setting>> settings = {
        {},
        {{"HPF", 200}},
        {{"LengthUnit", 2}, {"L:DelayLength", 1}, {"R:DelayLength", 1}},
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

TEST(WorkAllocation, DriveAllocatesNothingInWork) {
    const Block blocks[] = {{"noise, 256 frames", 256, 3, true},
                            {"one frame", 1, 3, true},
                            {"mode 1", 64, 1, true},
                            {"mode 2", 64, 2, true},
                            {"mode 0", 64, 0, true},
                            {"4096 frames", 4096, 3, true}};
    Machine machine(openPlugin("pelmot Brumex"));
    machine.setParameter("Threshold", 580);
    machine.tick();
    uint32_t seed = 100;
    for (const Block& b : blocks) expectNoCalls(machine, b, seed++);
}

// A machine may call any of the helper's positions from Work; without a log the host's helper
// answers them all without allocating.
TEST(WorkAllocation, TheHelperWithoutALogAllocatesNothing) {
    Helper helper(nullptr);
    Counts counts;
    {
        Counting counter;
        helper.Position1(1, 2);
        helper.Position2(3);
        helper.Position3(4, 5);
        helper.Position4(6, 7);
        helper.Position5(8, 9, 10);
        helper.WorkDual(1, 2, 3, 4);
        helper.Position9(11);
        helper.Position10(12);
        counts = counter.read();
    }
    EXPECT_EQ(counts.allocatorCalls, 0);
    EXPECT_EQ(counts.lockCalls, 0);
}

// What a plug-in does on its audio thread through the hosting core: new values for every
// parameter (its extremes, then back), a new tick length, ticks and blocks; a tick with nothing
// pending writes every sentinel. None of it may allocate, lock or call the system.
void runRealTimeSubset(Machine& machine, std::vector<float>& block) {
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < machine.parameterCount(); ++i) {
            const ParameterInfo& p = *machine.info().parameters[i];
            machine.setCheckedParameter(i, round == 0 ? p.minValue : round == 1 ? p.maxValue : p.defaultValue);
        }
        machine.setTiming(Timing{48000, 2000 + 1000 * round});
        machine.tick();
        machine.work(block.data(), 256, 3);
        machine.tick();
        machine.work(block.data(), 256, 2);
    }
}

TEST(RealTimeSubset, NeitherAllocatesNorCallsTheSystem) {
    for (const char* name : {"pelmot Tarvel", "pelmot Brumex"}) {
        Machine machine(openPlugin(name));
        std::vector<float> block = noise(256, 3);
        Counts counts;
        {
            Counting counter;
            runRealTimeSubset(machine, block);
            counts = counter.read();
        }
        EXPECT_EQ(counts.allocatorCalls, 0) << name;
        EXPECT_EQ(counts.lockCalls, 0) << name;
        EXPECT_TRUE(runsWithoutSystemCalls([&] { runRealTimeSubset(machine, block); })) << name;
    }
}

}  // namespace
}  // namespace pelmot::testing
