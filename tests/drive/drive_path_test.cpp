// The build of the sample loop that a drive takes, against the instruction sets the processor
// reports through the compiler's own runtime. Every other test in the program runs on that path;
// the one-path programs run them on each path.
#include <gtest/gtest.h>

#include <vector>

#include "drive/drive_machine.h"
#include "drive/drive_path.h"
#include "host/machine.h"
#include "tests/instruction_sets.h"
#include "tests/plugins.h"

namespace pelmot::testing {
namespace {

TEST(DrivePath, ChosenOnceAtInitialisation) {
    const int32_t widest = widestSupported();
#if defined(PELMOT_DRIVE_LIBRARY)
    Machine machine(Library::open(PELMOT_DRIVE_LIBRARY));
#else
    Machine machine(openPlugin("pelmot Brumex"));
#endif
    const auto& drive = *static_cast<const DriveMachine*>(machine.object());
    const int32_t chosen = drive.signalPath;
#if defined(PELMOT_DRIVE_PATH)
    // A one-path library takes its path, or the widest below it where the processor lacks it.
    if (PELMOT_DRIVE_PATH > widest) {
        EXPECT_EQ(chosen, widest);
        GTEST_SKIP() << "this processor does not run the " << drive_path::kPathNames[PELMOT_DRIVE_PATH]
                     << " path; the tests here ran on " << drive_path::kPathNames[widest];
    }
    EXPECT_EQ(chosen, PELMOT_DRIVE_PATH);
#else
    EXPECT_EQ(chosen, widest);
#endif
    // Work and Tick leave the choice alone.
    std::vector<float> frames(512, 1000.0f);
    machine.tick();
    ASSERT_TRUE(machine.work(frames.data(), 256, kModeInput | kModeOutput));
    EXPECT_EQ(drive.signalPath, chosen);
}

}  // namespace
}  // namespace pelmot::testing
