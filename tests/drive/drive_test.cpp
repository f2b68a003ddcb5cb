// pelmot Brumex through the host stand-in: its description, its object layout, Tick, the work
// modes, the signal at its defaults and at the ends of its ranges, its value texts and its about text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "drive/drive_machine.h"
#include "host/machine.h"
#include "tests/bits.h"
#include "tests/golden.h"
#include "tests/plugins.h"
#include "tests/records_check.h"

namespace pelmot {
namespace {

using testing::openPlugin;

// The mode most tests work in; the tests of declined and passed modes give theirs explicitly.
const int32_t kProcess = kModeInput | kModeOutput;

using testing::bitsOf;

// Samples that a drive must hand back bit for bit when it leaves a buffer alone.
std::vector<float> awkwardSamples() {
    // Sixteen floats, so eight stereo frames where a test passes the list as a buffer; keep the
    // count even, as those tests hand over size() / 2 frames. 23 and 24 lie on either side of the
    // default level of about 23.197, 1e-42 is subnormal, and -0.0 is why callers compare bits: ==
    // would accept +0.0 in its place.
    return {0.0f,      -0.0f,  1.0f,    -1.0f, 23.0f,  24.0f,    -24.0f,    32767.0f,
            -32768.0f, 1e-42f, -1e-42f, 1e30f, -1e30f, INFINITY, -INFINITY, 1000.5f};
}

// GoogleTest builds a new fixture for each test. Tests make their machines through machine() or
// ticked(), run samples through process() and look at the object's own fields through drive().
class DriveTest : public ::testing::Test {
protected:
    std::shared_ptr<Library> library = openPlugin("pelmot Brumex");

    std::unique_ptr<Machine> machine() { return std::make_unique<Machine>(library); }
    // A machine whose first tick has carried these values.
    std::unique_ptr<Machine> ticked(int32_t threshold, int32_t drive, int32_t amount) {
        // The values are set before the first tick, so they take the place of the defaults that
        // tick would otherwise carry. On later ticks a parameter that was not set carries its
        // no-value.
        auto m = machine();
        m->setParameter("Threshold", threshold);
        m->setParameter("Drive", drive);
        m->setParameter("Amount", amount);
        m->tick();
        return m;
    }
    // The downcast is unchecked, so it holds only for a machine opened from this fixture's
    // library.
    static DriveMachine& drive(Machine& m) { return *static_cast<DriveMachine*>(m.object()); }

    // Each input as the left and as the right sample of a frame of its own, processed in one
    // block; the left results.
    static std::vector<float> process(Machine& m, const std::vector<float>& inputs, int32_t mode = kProcess) {
        // Work counts in frames of two interleaved floats: with each input doubled, n inputs make
        // 2n floats and n frames, and result i stands at index 2 * i.
        std::vector<float> frames;
        for (float x : inputs) frames.insert(frames.end(), {x, x});
        EXPECT_TRUE(m.work(frames.data(), static_cast<int32_t>(inputs.size()), mode));
        std::vector<float> left;
        for (size_t i = 0; i < inputs.size(); ++i) {
            // Both channels got the same input, so they must agree to the bit; this lets the
            // function return the left one alone.
            EXPECT_EQ(bitsOf(frames[2 * i]), bitsOf(frames[2 * i + 1])) << "left and right differ for " << inputs[i];
            left.push_back(frames[2 * i]);
        }
        return left;
    }
    static float processOne(Machine& m, float x) { return process(m, {x})[0]; }
};

TEST_F(DriveTest, DescribesTheMachine) {
    const MachineInfo& info = library->info();
    EXPECT_EQ(library->getInfo()(), &info);
    testing::expectRecords(info, expected::kDriveRecords);
}

// GlobalValues right after the nine header words (byte 36 in the host's 32-bit process, which the
// machine's own static_asserts pin).
TEST_F(DriveTest, HeaderPointsAtItsOwnBlockAfterTheHeaderAndHasNoAttributes) {
    auto m = machine();
    const auto* object = reinterpret_cast<const unsigned char*>(m->object());
    // Nine pointers come to 36 bytes in a 32-bit process and 72 in a 64-bit one, so the check
    // counts in pointer sizes.
    EXPECT_EQ(m->object()->globalValues, object + 9 * sizeof(void*));
    EXPECT_EQ(m->object()->attributeValues, nullptr);
    // Three 16-bit parameters make a block of 6 bytes.
    EXPECT_EQ(m->globalValuesSize(), static_cast<size_t>(expected::kDriveRecords.blockSize()));

    // The host's writes land in the block's fields in parameter order.
    m->writeParameterRaw(0, 0x0102);
    m->writeParameterRaw(1, 0x0304);
    m->writeParameterRaw(2, 0x0506);
    EXPECT_EQ(drive(*m).values.threshold, 0x0102);
    EXPECT_EQ(drive(*m).values.drive, 0x0304);
    EXPECT_EQ(drive(*m).values.amount, 0x0506);

    // Two machines, two blocks.
    auto other = machine();
    other->writeParameterRaw(1, 7);
    EXPECT_EQ(drive(*other).values.drive, 7);
    EXPECT_EQ(drive(*m).values.drive, 0x0304);
}

TEST_F(DriveTest, InitHookLeavesTheAudioAsItIs) {
    CallLog log;
    // This start stops after initialisation, and the test sends no tick of its own. With the
    // default parameters applied, 1.0 would come out as about 0.8203, so unchanged bits show that
    // the drive starts out with a gain of 1 and no step.
    Machine m(library, Timing{}, Machine::Start::Initialised, &log);
    // An ASSERT, because the next check indexes the fourth logged call.
    ASSERT_EQ(log.names(),
              (std::vector<std::string>{"AcquireHelper", "RegisterExtension", "Helper.Init", "Helper.Position10"}));
    EXPECT_EQ(log.calls[3].args, std::vector<HostValue>{1});

    std::vector<float> frames = awkwardSamples();
    const std::vector<float> before = frames;
    EXPECT_TRUE(m.work(frames.data(), static_cast<int32_t>(frames.size() / 2), kProcess));
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(bitsOf(frames[i]), bitsOf(before[i])) << i;
}

TEST_F(DriveTest, ModesZeroAndTwoDeclineModeOnePassesTheRestProcess) {
    struct Case {
        int32_t mode;
        bool result;
        bool processed;
    };
    // Only 0, 1 and 2 are special; negative modes and the extremes of the type process as well.
    const Case cases[] = {{0, false, false}, {2, false, false},       {1, true, false},
                          {3, true, true},   {4, true, true},         {7, true, true},
                          {-1, true, true},  {INT32_MIN, true, true}, {INT32_MAX, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // A new machine for each mode, so no case depends on the one before.
        auto m = ticked(10, 4096, 4096);
        std::vector<float> frames = {24.0f, -1000.0f, 20.0f, 0.0f};
        EXPECT_EQ(m->work(frames.data(), 2, c.mode), c.result);
        // Both channels of both frames are checked: 24 and -1000 lie beyond the level and get the
        // step, 20 is only scaled, and 0 stays 0.
        const std::vector<float> expected = c.processed ? std::vector<float>{275.69131f, -1076.312f, 16.406162f, 0.0f}
                                                        : std::vector<float>{24.0f, -1000.0f, 20.0f, 0.0f};
        for (size_t i = 0; i < frames.size(); ++i)
            EXPECT_GOLDEN_NEAR(expected[i], frames[i], std::fabs(expected[i]) * 1e-7);
    }
}

TEST_F(DriveTest, DefaultSettings) {
    auto m = ticked(10, 4096, 4096);
    EXPECT_GOLDEN_NEAR(23.197254, drive(*m).thresholdLevel, 5e-6);
    // 1.0 is below the level, so its output is the gain alone: (1 - 4096/65535) * (1 - 4096/32767)
    // = 0.8203.
    EXPECT_GOLDEN_NEAR(0.82030809, processOne(*m, 1.0f), 1e-8);  // the gain

    struct Case {
        float input, output;
    };
    // Beyond the level a step of 4096 * 4096 / 65535 = 256.0039 is added with the sample's sign:
    // 24 * 0.8203 + 256.0039 = 275.691, while 23 gives only 18.867.
    const Case cases[] = {{20.0f, 16.406162f},  {23.0f, 18.867086f},    {24.0f, 275.69131f},
                          {1000.0f, 1076.312f}, {-1000.0f, -1076.312f}, {0.0f, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_GOLDEN_NEAR(c.output, processOne(*m, c.input), std::fabs(c.output) * 1e-7);
    }
}

TEST_F(DriveTest, ThresholdLevelFromTenthsOfADecibel) {
    struct Case {
        int32_t threshold;
        double level, tolerance;
    };
    // The level is 32767 * 10^((threshold - 640) / 200). 440 gives an exponent of -1 and so
    // 3276.7; 640 gives an exponent of 0, which is why it must be exact.
    const Case cases[] = {{640, 32767.0, 0.0}, {0, 20.674574, 2e-6}, {10, 23.197254, 2e-6}, {440, 3276.7, 4e-4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        auto m = ticked(c.threshold, 4096, 4096);
        EXPECT_GOLDEN_NEAR(c.level, drive(*m).thresholdLevel, c.tolerance);
    }
}

// A sample whose magnitude equals the threshold level is only scaled; the next float above it is
// stepped; zero never is, even with a level of zero.
TEST_F(DriveTest, ThresholdTestIsStrict) {
    for (int32_t threshold : {0, 10, 333, 640}) {
        SCOPED_TRACE(threshold);
        auto m = ticked(threshold, 4096, 4096);
        const float level = drive(*m).thresholdLevel;
        const float gain = processOne(*m, 1.0f);
        for (float sign : {1.0f, -1.0f}) {
            const float at = sign * level;
            // The next float away from zero, on either side: the infinity takes the sign of the
            // sample.
            const float above = std::nextafter(at, sign * INFINITY);
            // The tolerance is at most about 0.033, at a level of 32767, so a step of 256 taken on
            // the wrong side of the test cannot hide in it.
            EXPECT_NEAR(processOne(*m, at), gain * at, std::fabs(at) * 1e-6);
            EXPECT_NEAR(processOne(*m, above), gain * above + sign * 256.00390625f, std::fabs(at) * 1e-6);
        }
    }

    // Before any Tick the level is 0; Drive and Amount arrive without a Threshold.
    auto m = machine();
    // 65535 is Threshold's no-value. Tick is called on the object directly because the host's
    // first tick() would carry the default Threshold and raise the level.
    m->writeParameterRaw(0, 65535);
    m->writeParameterRaw(1, 4096);
    m->writeParameterRaw(2, 4096);
    m->object()->Tick();
    EXPECT_EQ(drive(*m).thresholdLevel, 0.0f);
    EXPECT_EQ(bitsOf(processOne(*m, 0.0f)), bitsOf(0.0f));
    // Adding a positive step of any size would lose the sign of -0.0; it survives because 0 < 0 is
    // false and the sample is only scaled.
    EXPECT_EQ(bitsOf(processOne(*m, -0.0f)), bitsOf(-0.0f));
    // Even a subnormal sample is above a level of 0, so it gets the whole step of 256.0039.
    EXPECT_GT(processOne(*m, 1e-42f), 256.0f);
}

TEST_F(DriveTest, FullDriveLeavesLittleButTheStep) {
    auto m = ticked(10, 32767, 16383);
    // The step is 32767 * 16383 / 65535 = 8191.375, and what is left of the scaled input is too
    // small to change that float.
    EXPECT_EQ(processOne(*m, 1000.0f), 8191.375f);
    EXPECT_EQ(processOne(*m, -1000.0f), -8191.375f);
    // 10 is below the level of about 23.2, so no step hides the remaining gain. That gain is tiny
    // but not 0, since 1/32767 is rounded to a float before it is multiplied by Drive.
    const float quiet = processOne(*m, 10.0f);
    EXPECT_GT(quiet, 0.0f);
    EXPECT_LT(quiet, 1e-7f);
}

TEST_F(DriveTest, NoDriveOrNoAmountGivesNoStep) {
    struct Case {
        int32_t drive, amount;
    };
    // The step is proportional to Drive times Amount, so either one at 0 removes it while the
    // other still lowers the gain: Drive 4096 with Amount 0 leaves about 0.875.
    const Case cases[] = {{0, 4096}, {4096, 0}, {0, 16383}, {32767, 0}, {0, 0}};
    const std::vector<float> inputs = {1.0f, 20.0f, 24.0f, 1000.0f, -1000.0f, 32767.0f};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "Drive " << c.drive << ", Amount " << c.amount);
        auto m = ticked(10, c.drive, c.amount);
        const double gain = (1.0 - c.amount / 65535.0) * (1.0 - c.drive / 32767.0);
        const std::vector<float> outputs = process(*m, inputs);
        for (size_t i = 0; i < inputs.size(); ++i) {
            EXPECT_NEAR(outputs[i], gain * inputs[i], std::fabs(inputs[i]) * 1e-6) << inputs[i];
        }
    }
    // Both at zero: a gain of exactly 1.
    auto m = ticked(10, 0, 0);
    for (float x : awkwardSamples()) EXPECT_EQ(bitsOf(processOne(*m, x)), bitsOf(x)) << x;
}

// Each field keeps its last value when its own record's no-value arrives, whatever the others do.
TEST_F(DriveTest, NoValueKeepsEachParameter) {
    // The inputs lie between the levels in play: Threshold 200 gives about 207 and 400 about 2067,
    // so 250 is stepped under the first and only scaled under the second. A Threshold lost or
    // wrongly kept shows there.
    const std::vector<float> inputs = {1.0f, 22.0f, 30.0f, 250.0f, 3000.0f, -3000.0f, 0.0f};
    struct Case {
        const char* name;
        bool thresholdChanges, driveChanges, amountChanges;
    };
    const Case cases[] = {{"all sentinels", false, false, false},
                          {"Threshold only", true, false, false},
                          {"Drive only", false, true, false},
                          {"Amount only", false, false, true},
                          {"all but Threshold", false, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = ticked(200, 1000, 2000);
        if (c.thresholdChanges) m->setParameter("Threshold", 400);
        if (c.driveChanges) m->setParameter("Drive", 20000);
        if (c.amountChanges) m->setParameter("Amount", 9000);
        m->tick();  // the rest carry 65535
        // The reference machine receives the final values in its first tick. Both machines must
        // then hold the same state, so their outputs are compared to the bit.
        auto expected =
            ticked(c.thresholdChanges ? 400 : 200, c.driveChanges ? 20000 : 1000, c.amountChanges ? 9000 : 2000);
        const std::vector<float> got = process(*m, inputs), want = process(*expected, inputs);
        for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(bitsOf(got[i]), bitsOf(want[i])) << inputs[i];
    }
}

TEST_F(DriveTest, LeftAndRightAreDrivenApart) {
    auto m = ticked(10, 4096, 4096);
    // Two frames, (24, -1000) and (-20, 30). In the second the left sample is below the level and
    // only scaled while the right one is stepped, so neither the sign nor the threshold test may
    // be shared between channels.
    std::vector<float> frames = {24.0f, -1000.0f, -20.0f, 30.0f};
    ASSERT_TRUE(m->work(frames.data(), 2, kProcess));
    EXPECT_GOLDEN_NEAR(275.69131f, frames[0], 3e-5);
    EXPECT_GOLDEN_NEAR(-1076.312f, frames[1], 2e-4);
    EXPECT_GOLDEN_NEAR(-16.406162f, frames[2], 2e-6);
    EXPECT_NEAR(frames[3], 0.82030809 * 30.0 + 256.00390625, 3e-5);  // stepped up while the left goes down
}

TEST_F(DriveTest, ThresholdTexts) {
    struct Case {
        int32_t value;
        const char* text;
    };
    // The text is (value - 640) * 0.1 to one decimal, with no clamping to the parameter's range.
    // At the extremes the factor shows itself as the float 0.1f: 2147483007 times it is
    // 214748303.9, where an exact tenth would give 214748300.7. The subtraction must not wrap at
    // INT32_MIN.
    const Case cases[] = {{640, "0.0dB"},
                          {10, "-63.0dB"},
                          {639, "-0.1dB"},
                          {700, "6.0dB"},
                          {0, "-64.0dB"},
                          {-1, "-64.1dB"},
                          {65535, "6489.5dB"},
                          {INT32_MAX, "214748303.9dB"},
                          {INT32_MIN, "-214748432.0dB"}};
    auto m = machine();
    const char* first = m->formatValue(0, 640);
    for (const Case& c : cases) {
        const char* text = m->formatValue(0, c.value);
        EXPECT_EQ(text, first) << "one buffer for every text";
        EXPECT_STREQ(text, c.text) << c.value;
    }
    // The buffer is the library's: another machine writes into the same one.
    EXPECT_EQ(machine()->formatValue(0, 10), first);
}

TEST_F(DriveTest, OnlyThresholdHasATextAndOthersLeaveTheBufferAlone) {
    auto m = machine();
    const char* text = m->formatValue(0, 10);
    // 1 and 2 are Drive and Amount, which have no text; 3 is the first index past the last
    // parameter.
    for (int32_t parameter : {1, 2, 3, -1, INT32_MIN, INT32_MAX}) {
        for (int32_t value : {0, 4096, 65535, -1}) {
            EXPECT_EQ(m->formatValue(parameter, value), nullptr) << parameter << ", " << value;
        }
    }
    // The pointer still refers to the shared buffer, so this shows that the refused calls wrote
    // nothing into it.
    EXPECT_STREQ(text, "-63.0dB");
}

TEST_F(DriveTest, AboutShowsOneShortTextAndOtherCommandsNothing) {
    auto m = machine();
    // Command 0 is the only entry in the machine's menu, so these indexes must be ignored without
    // a message.
    for (int32_t command : {1, 2, -1, INT32_MIN, INT32_MAX}) m->runCommand(command);
    EXPECT_TRUE(m->messages().empty());

    m->runCommand(0);
    ASSERT_EQ(m->messages().size(), 1u);
    const std::string& about = m->messages()[0];
    // rfind with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(about.rfind("pelmot Brumex", 0), 0u) << about;
    EXPECT_NE(about.find(PELMOT_VERSION), std::string::npos) << about;
    EXPECT_NE(about.find('\n'), std::string::npos) << about;
    EXPECT_EQ(about.find('\r'), std::string::npos);
    EXPECT_EQ(about.find('@'), std::string::npos);
    EXPECT_EQ(about.find("http"), std::string::npos);
    EXPECT_EQ(m->callbacks().unexpectedCalls(), 0);
}

TEST_F(DriveTest, OtherHooksAndPositionsChangeNothing) {
    auto m = ticked(10, 4096, 4096);
    auto* machine = static_cast<DelegatingMachine*>(m->object());
    std::vector<float> frames = awkwardSamples();
    const std::vector<float> before = frames;
    // MonoWork declines even in a mode that the stereo work processes, and it must leave the
    // buffer as it was, which the loop below checks.
    EXPECT_FALSE(machine->MonoWork(frames.data(), static_cast<int32_t>(frames.size() / 2), kProcess));
    machine->Hook20(12345);
    machine->Hook24(-1);
    machine->ApplyAttributes();
    EXPECT_EQ(machine->Position18(0), -1);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(bitsOf(frames[i]), bitsOf(before[i])) << i;
    // The default result for 24 again: the hooks above must not have disturbed the level, Drive or
    // Amount.
    EXPECT_GOLDEN_NEAR(275.69131f, processOne(*m, 24.0f), 3e-5);
    EXPECT_EQ(m->callbacks().unexpectedCalls(), 0);
}

}  // namespace
}  // namespace pelmot
