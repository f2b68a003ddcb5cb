// The host stand-in: loading libraries, and parameter and attribute access through the records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "host/host_error.h"
#include "host/machine.h"
#include "tests/plugins.h"
#include "tests/test_machine/test_machine.h"

namespace pelmot {
namespace {

using testing::openPlugin;
using testing::pluginPath;

// The message of the HostError that `action` throws, or "" when it throws none.
template <class Action>
std::string errorOf(Action action) {
    // Only a HostError is turned into text; any other exception escapes and fails the test. A
    // missing throw gives "", in which no expected fragment can be found, so it fails too.
    try {
        action();
    } catch (const HostError& error) {
        return error.what();
    }
    return "";
}

TEST(Library, RefusesWhatIsNoMachineLibraryNamingTheFault) {
    const std::string text = ::testing::TempDir() + "/not-a-library.so";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // library is opened.
    std::ofstream(text) << "plain text\n";
    struct Case {
        std::string path;
        std::string expected;
    };
    // Each row gets one step further than the last: no such path, a directory, a file that cannot
    // be loaded, and a library that loads but lacks an export.
    const Case cases[] = {
        {"/nonexistent/pelmot Nothing.so", "no such machine library: /nonexistent/pelmot Nothing.so"},
        {::testing::TempDir(), "not a file"},
        {text, "not a loadable machine library: " + text},
        {pluginPath("pelmot Halfmachine"), "does not export CreateMachine"},
    };
    for (const Case& c : cases) {
        const std::string message = errorOf([&] { Library::open(c.path); });
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.path << ": " << message;
    }
}

TEST(Library, ResolvesBothExports) {
    auto library = openPlugin("pelmot Testmachine");
    EXPECT_STREQ(library->info().fullName, "pelmot Testmachine");
    // Compares addresses, not contents: info() must refer to the very record that the export
    // returns.
    EXPECT_EQ(library->getInfo()(), &library->info());
}

// Unlike the frame tests' attached machines, this one can be ticked at once. The values are read
// in the object's own block, where the machine itself would find them.
class MachineAccess : public ::testing::Test {
protected:
    Machine machine{openPlugin("pelmot Testmachine"), Timing{48000, 6000}};
    TestValues& values() { return static_cast<TestMachine*>(machine.object())->values; }
};

TEST_F(MachineAccess, FirstTickCarriesEveryDefaultAndLaterTicksSentinels) {
    machine.tick();
    EXPECT_EQ(values().level, 500);
    EXPECT_EQ(values().mode, 1);
    EXPECT_EQ(values().flag, 0);
    EXPECT_EQ(values().depth, 70);

    // Set once by name and once by index, where 3 is Depth. Both wait for the next tick.
    machine.setParameter("Mode", 3);
    machine.setParameter(3, 200);
    machine.tick();
    // Parameters not set since the last tick carry their type's "no value" mark, so the machine
    // can tell "unchanged" from a real value.
    EXPECT_EQ(values().level, kNoValueWord);
    EXPECT_EQ(values().mode, 3);
    EXPECT_EQ(values().flag, kNoValueByte);
    EXPECT_EQ(values().depth, 200);

    // A set value is delivered once; with nothing new, the next tick puts the marks back.
    machine.tick();
    EXPECT_EQ(values().mode, kNoValueByte);
    EXPECT_EQ(values().depth, kNoValueWord);
}

TEST_F(MachineAccess, OffsetsFollowTheValueTypes) {
    // Word, byte, byte, word: widths 2, 1, 1 and 2 give the offsets 0, 2, 3 and 4, and a block of
    // 6 bytes without gaps.
    const size_t expected[] = {0, 2, 3, 4};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(machine.parameterOffset(i), expected[i]);
    EXPECT_EQ(machine.globalValuesSize(), sizeof(TestValues));
    // 0xBEEF is 48879, far above Level's maximum of 1000: raw writes skip the range check that
    // setParameter makes.
    machine.writeParameterRaw(0, 0xBEEF);
    machine.writeParameterRaw(1, 0x1234);  // a byte parameter keeps the low byte
    EXPECT_EQ(values().level, 0xBEEF);
    EXPECT_EQ(machine.readParameterRaw(1), 0x34u);
}

TEST_F(MachineAccess, BadNamesAndValuesAreRefusedWithClearMessages) {
    struct Case {
        std::function<void()> action;
        std::string expected;
    };
    // The values lie just past a limit: 9 under Depth's minimum of 10, 1001 over Level's maximum
    // of 1000, and index 4 after the last parameter, 3. The actions run later, inside errorOf.
    const Case cases[] = {
        {[&] { machine.setParameter("Volume", 1); },
         "pelmot Testmachine has no parameter 'Volume' (its parameters: Level, Mode, Flag, Depth)"},
        {[&] { machine.setParameter("Depth", 9); }, "parameter Depth: value 9 is outside its range 10..200"},
        {[&] { machine.setParameter("Level", 1001); }, "parameter Level: value 1001 is outside its range 0..1000"},
        {[&] { machine.setParameter(4, 0); }, "has no parameter 4"},
        {[&] { machine.setAttribute("Rate(numsamples)", 0); }, "attribute Rate(numsamples): value 0 is outside"},
        {[&] { machine.setAttribute("Sweep", 1); }, "no attribute 'Sweep' (its attributes: Rate(numsamples))"},
    };
    for (const Case& c : cases) {
        const std::string message = errorOf(c.action);
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    }
    machine.tick();  // a refused value leaves the defaults pending
    EXPECT_EQ(values().depth, 70);
    EXPECT_EQ(values().level, 500);
}

TEST_F(MachineAccess, AttributesAndTimingReachTheMachine) {
    auto& object = *static_cast<TestMachine*>(machine.object());
    // The default is in place before anything has been set.
    EXPECT_EQ(object.attributes[0], 10);
    machine.setAttribute("Rate(numsamples)", 100);
    EXPECT_EQ(object.attributes[0], 100);
    EXPECT_EQ(machine.attributeValue(0), 100);

    EXPECT_EQ(object.hostTiming->samplesPerSecond, 48000);
    EXPECT_EQ(object.hostTiming->samplesPerTick, 6000);
    // The new timing must be visible through the object's hostTiming pointer without another
    // init().
    machine.setTiming(Timing{96000, 11025});
    EXPECT_EQ(object.hostTiming->samplesPerSecond, 96000);
    EXPECT_EQ(object.hostTiming->samplesPerTick, 11025);
}

TEST(Timing, SamplesPerTickFromTempo) {
    // Samples per minute over ticks per minute: 44100 * 60 / (125 * 4) = 5292. At tempo 120 the
    // quotient is 5512.5, and the half is dropped.
    EXPECT_EQ(samplesPerTick(44100, 125, 4), 5292);
    EXPECT_EQ(samplesPerTick(44100, 120, 4), 5512);
    EXPECT_EQ(samplesPerTick(48000, 60, 1), 48000);
    // Beyond what a tick length can be: the nearest that HostTiming can hold.
    EXPECT_EQ(samplesPerTick(384000, 1e-6, 1), INT32_MAX);
    // The quotient is far below one sample, but a tick never gets shorter than 1.
    EXPECT_EQ(samplesPerTick(8000, 1e9, 32), 1);
    // A tempo of zero would make the tick endless, so it gets the longest length; a tempo that is
    // not a number gets the shortest.
    EXPECT_EQ(samplesPerTick(44100, 0, 4), INT32_MAX);
    EXPECT_EQ(samplesPerTick(44100, std::nan(""), 4), 1);
}

}  // namespace
}  // namespace pelmot
