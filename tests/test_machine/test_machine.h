// A machine built on the frame that replaces nothing but the hooks, each of which records its
// call, so that the tests see the frame's own behaviour and every default through a real library.
#ifndef PELMOT_TESTS_TEST_MACHINE_H
#define PELMOT_TESTS_TEST_MACHINE_H

#include "../../frame/delegating_machine.h"

struct TestValues {
    uint16_t level;
    uint8_t mode;
    uint8_t flag;
    uint16_t depth;
};

enum TestHook : int32_t {
    kHookGetExtension = 19,
    kHook20 = 20,
    kHookMonoWork = 21,
    kHookStereoWork = 22,
    kHookInitHook = 23,
    kHook24 = 24,
};

struct HookCall {
    int32_t hook;
    HostValue a, b, c;
};

class TestMachine : public DelegatingMachine {
public:
    TestMachine();
    ~TestMachine() override;

    MachineExtension* GetExtension() override;
    void Hook20(HostValue a) override;
    bool MonoWork(float* samples, int32_t count, int32_t mode) override;
    bool StereoWork(float* samples, int32_t count, int32_t mode) override;
    void InitHook(HostValue value) override;
    void Hook24(HostValue a) override;

    MachineExtension extension;
    TestValues values;
    int32_t attributes[1];

    bool stereoAnswer;    // what StereoWork answers
    bool reportTeardown;  // the destructor shows "TestMachine destroyed" through the host
    int32_t callCount;
    HookCall calls[64];

private:
    void record(int32_t hook, HostValue a = 0, HostValue b = 0, HostValue c = 0);
};

#endif
