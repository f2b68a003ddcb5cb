// The build of the block loop that a machine takes, against the instruction sets the processor
// reports through the compiler's own runtime (which also asks the system what it saves). Every
// other test in the program runs on that path; the one-path programs run them on each path.
#include <gtest/gtest.h>

#include "delay/signal_path.h"
#include "tests/delay/tarvel.h"

namespace pelmot::testing {
namespace {

int32_t widestSupported() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw"))
        return delay_path::kPathAvx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return delay_path::kPathAvx2;
#endif
    return delay_path::kPathBaseline;
}

TEST(TarvelPath, ChosenOnceAtInitialisation) {
    const int32_t widest = widestSupported();
    Tarvel t;
    const int32_t chosen = t.d().signalPath;
#if defined(PELMOT_TARVEL_PATH)
    // A one-path library takes its path, or the widest below it where the processor lacks it.
    if (PELMOT_TARVEL_PATH > widest) {
        EXPECT_EQ(chosen, widest);
        GTEST_SKIP() << "this processor does not run the " << delay_path::kPathNames[PELMOT_TARVEL_PATH]
                     << " path; the tests here ran on " << delay_path::kPathNames[widest];
    }
    EXPECT_EQ(chosen, PELMOT_TARVEL_PATH);
#else
    EXPECT_EQ(chosen, widest);
#endif
    // Work and Tick leave the choice alone.
    std::vector<float> frames(512, 1000.0f);
    t.machine.tick();
    t.work(frames);
    EXPECT_EQ(t.d().signalPath, chosen);
}

}  // namespace
}  // namespace pelmot::testing
