// The frame's binary behaviour, seen through a real library built on it (the test machine) and a
// recording host.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/machine.h"
#include "tests/plugins.h"
#include "tests/test_machine/test_machine.h"

namespace pelmot {
namespace {

using testing::openPlugin;

// Each test gets a fresh fixture with its own library and its own call log. Machines made by
// attached() write into that log through a raw pointer, so the log has to outlive them: a machine
// held by a test body is gone before the fixture's members are destroyed.
class FrameTest : public ::testing::Test {
protected:
    std::shared_ptr<Library> library = openPlugin("pelmot Testmachine");
    CallLog log;

    // Stops short of init(), so a test can look at the object before the handshake. No host call
    // has been logged at this point; tests that need a helper call init() themselves.
    std::unique_ptr<Machine> attached() {
        return std::make_unique<Machine>(library, Timing{}, Machine::Start::Attached, &log);
    }
    // The downcast holds only because the fixture's library is the test machine's.
    static TestMachine& machineOf(Machine& m) { return *static_cast<TestMachine*>(m.object()); }
    // Views the object as pointer-sized words, so one index fits both the 32-bit and the 64-bit
    // build. Word 0 is the table pointer, and the extension begins at word 7.
    static void* const* words(Machine& m) { return reinterpret_cast<void* const*>(m.object()); }
};

TEST_F(FrameTest, ConstructionSetsTheTablesAndValueBlocksAndNullsTheRest) {
    // The test run fills fresh allocations with garbage (MALLOC_PERTURB_ or ASan), so a word the
    // constructor forgets does not read as null by luck.
    MachineInterface* object = library->createMachine()();
    // Stops here on null, since the lines below read through the pointer.
    ASSERT_NE(object, nullptr);
    auto& machine = *static_cast<TestMachine*>(object);
    void* const* word = reinterpret_cast<void* const*>(object);
    EXPECT_NE(word[0], nullptr);
    // Word 1 points into the object itself, at the value block that follows the nine header words.
    EXPECT_EQ(word[1], &machine.values);
    EXPECT_EQ(word[2], nullptr);
    EXPECT_EQ(word[3], machine.attributes);
    EXPECT_EQ(word[4], nullptr);
    EXPECT_EQ(word[5], nullptr);
    EXPECT_EQ(word[6], nullptr);
    // The extension is a subobject with its own table at word 7. Its helper word, 8, stays null
    // until init(), as does the machine's own at word 6.
    EXPECT_NE(word[7], nullptr);
    EXPECT_EQ(word[8], nullptr);
    // No Machine owns this object, as it came straight from the library's factory, so the test
    // deletes it.
    delete object;
}

TEST_F(FrameTest, InitMakesTheHandshakeCallsInOrder) {
    // Zero, a positive value, a negative one and the lowest possible: the argument must arrive
    // unaltered, with no value treated as special.
    for (HostValue argument : {HostValue{0}, HostValue{42}, HostValue{-1}, HostValue{INT32_MIN}}) {
        // The log is shared by the rounds, and the previous round's machine added its helper's
        // deletion when it went out of scope.
        log.calls.clear();
        auto m = attached();
        EXPECT_TRUE(log.calls.empty());
        m->init(argument);
        const HostValue object = reinterpret_cast<HostValue>(m->object());
        // The extension's address inside the object, which is what the host is handed at
        // registration, not the content of word 7.
        const HostValue extension = reinterpret_cast<HostValue>(&words(*m)[7]);
        // Read after init(), because word 6 is null before it.
        const HostValue helper = reinterpret_cast<HostValue>(words(*m)[6]);

        // An assertion that ends the test, since the lines below index four entries.
        ASSERT_EQ(log.names(),
                  (std::vector<std::string>{"AcquireHelper", "RegisterExtension", "Helper.Init", "Helper.Position10"}));
        EXPECT_EQ(log.calls[0].args, (std::vector<HostValue>{-1, -1}));
        // The host receives word 7, with the back pointer and the extension's helper word set.
        EXPECT_EQ(log.calls[1].args, (std::vector<HostValue>{extension, object, helper}));
        EXPECT_EQ(log.calls[2].args, std::vector<HostValue>{argument});
        EXPECT_EQ(log.calls[3].args, std::vector<HostValue>{1});  // InitHook's first step

        // One helper serves both words, so calls forwarded by the machine and by its extension end
        // at the same object.
        EXPECT_EQ(words(*m)[6], words(*m)[8]);
        EXPECT_EQ(m->callbacks().lastHelper(), words(*m)[6]);
        EXPECT_EQ(m->callbacks().lastHelper()->machine, m->object());
        EXPECT_EQ(reinterpret_cast<HostValue>(m->callbacks().extension()), extension);

        TestMachine& t = machineOf(*m);
        // The machine's own hooks are recorded apart from the host's log: the extension is asked
        // for first, then InitHook runs with init()'s argument.
        ASSERT_EQ(t.callCount, 2);
        EXPECT_EQ(t.calls[0].hook, kHookGetExtension);
        EXPECT_EQ(t.calls[1].hook, kHookInitHook);
        EXPECT_EQ(t.calls[1].a, argument);
        // Called after the count was checked, since GetExtension is itself a recorded hook.
        EXPECT_EQ(t.GetExtension(), &t.extension);
        EXPECT_EQ(m->callbacks().unexpectedCalls(), 0);
    }
}

TEST_F(FrameTest, WorkPassesEverythingThroughAndReturnsTheHelpersAnswer) {
    struct Case {
        int32_t count;
        int32_t mode;
        bool answer;
    };
    // Counts and modes far outside normal use, including negative and zero, show that the frame
    // neither clamps nor rejects them. The answers alternate, so a constant result would fail.
    const Case cases[] = {{1, 3, true},           {256, 3, false},       {4096, 0, true},
                          {INT32_MAX, -1, false}, {-7, INT32_MIN, true}, {0, 2, false}};
    auto m = attached();
    m->init();
    TestMachine& t = machineOf(*m);
    // Room for one stereo pair only, even with a count of INT32_MAX: the path passes the pointer
    // along and must not touch the samples.
    float frames[2] = {1.0f, -1.0f};
    for (const Case& c : cases) {
        log.calls.clear();
        t.callCount = 0;
        t.stereoAnswer = c.answer;
        EXPECT_EQ(m->work(frames, c.count, c.mode), c.answer) << c.count << " " << c.mode;
        // The round trip: work() reaches the helper, which calls back into the machine's
        // StereoWork hook, whose answer travels back out. Both records must show the same pointer,
        // count and mode.
        ASSERT_EQ(log.names(), std::vector<std::string>{"Helper.Work"});
        EXPECT_EQ(log.calls[0].args, (std::vector<HostValue>{reinterpret_cast<HostValue>(frames), c.count, c.mode}));
        ASSERT_EQ(t.callCount, 1);
        EXPECT_EQ(t.calls[0].hook, kHookStereoWork);
        EXPECT_EQ(t.calls[0].a, reinterpret_cast<HostValue>(frames));
        EXPECT_EQ(t.calls[0].b, c.count);
        EXPECT_EQ(t.calls[0].c, c.mode);
    }
    EXPECT_EQ(frames[0], 1.0f);
}

TEST_F(FrameTest, WorkDualAndPosition6ForwardUnchanged) {
    auto m = attached();
    m->init();
    Helper& helper = *m->callbacks().lastHelper();
    // Both answers are tried, to tell a forwarded result from a fixed one.
    for (bool answer : {true, false}) {
        log.calls.clear();
        helper.workDualResult = answer;
        EXPECT_EQ(m->object()->WorkDual(-1, 2, INT32_MAX, 4), answer);
        m->object()->Position6(-99);
        // The position numbers differ on the two sides: the machine's Position6 lands on the
        // helper's Position9.
        ASSERT_EQ(log.names(), (std::vector<std::string>{"Helper.WorkDual", "Helper.Position9"}));
        EXPECT_EQ(log.calls[0].args, (std::vector<HostValue>{-1, 2, INT32_MAX, 4}));
        EXPECT_EQ(log.calls[1].args, std::vector<HostValue>{-99});
    }
}

TEST_F(FrameTest, ExtensionForwardersReachTheirHelperPositions) {
    auto m = attached();
    m->init();
    Helper& helper = *m->callbacks().lastHelper();
    // Each position answers with its own number, 1001 to 1005, so the result alone tells which one
    // was reached.
    for (int p = 1; p <= 5; ++p) helper.results[p] = 1000 + p;
    MachineExtension* e = m->callbacks().extension();
    struct Case {
        HostValue result;
        const char* target;
        std::vector<HostValue> args;
    };
    // The calls happen while this table is built. Braced initialisers are evaluated from left to
    // right, so the log holds them in row order.
    const Case cases[] = {
        {e->Position3(7, -8), "Helper.Position1", {7, -8}},
        {e->Position4(INT32_MIN), "Helper.Position2", {INT32_MIN}},
        {e->Position5(0, 1), "Helper.Position3", {0, 1}},
        {e->Position6(1, 2, 3), "Helper.Position5", {1, 2, 3}},  // crossover 6 -> 5
        {e->Position8(-4, 5), "Helper.Position4", {-4, 5}},      // crossover 8 -> 4
    };
    ASSERT_EQ(log.calls.size() - 4, std::size(cases));  // after the four Init calls
    for (size_t i = 0; i < std::size(cases); ++i) {
        const HostCall& call = log.calls[4 + i];
        EXPECT_EQ(call.name, cases[i].target);
        EXPECT_EQ(call.args, cases[i].args) << cases[i].target;
        // Takes the position from the last character of the name: "Helper.Position5" gives 5, so
        // 1005 is expected. This works for single digits only.
        const int position = cases[i].target[std::strlen(cases[i].target) - 1] - '0';
        EXPECT_EQ(cases[i].result, 1000 + position) << cases[i].target;
    }
}

TEST_F(FrameTest, ExtensionDefaultsDoNothingInAnyState) {
    using Noop = void (MachineExtension::*)();
    const Noop noops[] = {
        &MachineExtension::Position10, &MachineExtension::Position11, &MachineExtension::Position12,
        &MachineExtension::Position13, &MachineExtension::Position14, &MachineExtension::Position15,
        &MachineExtension::Position16, &MachineExtension::Position17, &MachineExtension::Position18,
        &MachineExtension::Position19, &MachineExtension::Position20, &MachineExtension::Position21,
        &MachineExtension::Position22, &MachineExtension::Position23, &MachineExtension::Position24,
        &MachineExtension::Position25, &MachineExtension::Position26, &MachineExtension::Position27,
        &MachineExtension::Position28, &MachineExtension::Position29, &MachineExtension::Position30,
        &MachineExtension::Position31, &MachineExtension::Position32, &MachineExtension::Position33,
        &MachineExtension::Position34, &MachineExtension::Position35, &MachineExtension::Position36,
        &MachineExtension::Position37, &MachineExtension::Position38, &MachineExtension::Position39,
        &MachineExtension::Position40, &MachineExtension::Position41,
    };
    // The table covers Position10 upwards. Of the ten below it, 0, 1, 2, 7 and 9 are called by
    // name in the loop, and 3, 4, 5, 6 and 8 are forwarders with a test of their own.
    static_assert(std::size(noops) == kExtensionPositions - 10);
    auto m = attached();
    // The uninitialised round has to come first, as the same machine is used for both.
    for (bool initialised : {false, true}) {
        if (initialised) m->init();
        log.calls.clear();
        // Reached through word 7 because the host learns of the extension only during init().
        auto* e = reinterpret_cast<MachineExtension*>(const_cast<void**>(&words(*m)[7]));
        // A byte copy of the whole object, against which any write by a default, however small,
        // shows up.
        std::vector<unsigned char> before(sizeof(TestMachine));
        std::memcpy(before.data(), static_cast<const void*>(m->object()), before.size());
        EXPECT_EQ(e->Position0(5), 0);
        EXPECT_FALSE(e->Position1(5));
        e->Position2(1, 2);
        e->Position7(1, 2, 3);
        EXPECT_FALSE(e->Position9(1, 2, 3));
        for (Noop noop : noops) (e->*noop)();
        EXPECT_TRUE(log.calls.empty());
        EXPECT_EQ(std::memcmp(before.data(), static_cast<const void*>(m->object()), before.size()), 0);
    }
}

// Runs after init(), when a helper is there to be called, so the empty log means that the defaults
// chose not to call it.
TEST_F(FrameTest, MachineInterfaceDefaultsAreHarmless) {
    auto m = attached();
    m->init();
    MachineInterface* object = m->object();
    log.calls.clear();
    std::vector<unsigned char> before(sizeof(TestMachine));
    std::memcpy(before.data(), static_cast<const void*>(object), before.size());
    object->Tick();
    object->Position5();
    object->ApplyAttributes();
    for (int32_t command : {0, 1, 2, -1}) object->RunCommand(command);
    object->Position9(1);
    object->Position10(1);
    object->Position12(1, 2, 3);
    object->Position13(1);
    object->Position17();
    EXPECT_FALSE(object->Position11(1));
    EXPECT_EQ(object->FormatValue(0, 500), nullptr);
    EXPECT_EQ(object->Position15(), 0);
    EXPECT_FALSE(object->Position16(1, 2, 3));
    EXPECT_EQ(object->Position18(0), -1);
    EXPECT_EQ(object->Position18(123), -1);
    EXPECT_TRUE(log.calls.empty());
    // The machine's count of hook calls lies within these bytes, so this also shows that no
    // recorded hook ran.
    EXPECT_EQ(std::memcmp(before.data(), static_cast<const void*>(object), before.size()), 0);
}

// Without init() the helper word is still null, so the destructor has nothing to hand back.
TEST_F(FrameTest, DeletingWithoutInitCallsNothing) {
    attached().reset();
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(FrameTest, DeletingAfterInitDeletesTheHelperOnceAfterTheMachinesOwnPart) {
    auto m = attached();
    m->init();
    // Makes the machine report from its own teardown through ShowMessage. That marks the moment in
    // the log: the derived part is destroyed first, while the helper still exists, and the helper
    // goes after it.
    machineOf(*m).reportTeardown = true;
    log.calls.clear();
    m.reset();
    EXPECT_EQ(log.names(), (std::vector<std::string>{"ShowMessage", "Helper.Deleted"}));
}

}  // namespace
}  // namespace pelmot
