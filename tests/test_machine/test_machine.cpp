/*
 * Describes and creates an effect machine that leaves its samples untouched. GetInfo returns the
 * static tables, and CreateMachine an object holding the values, the attribute and the call log.
 * Each hook goes through record, which fills that log in call order for a test to read back.
 */
#include "test_machine.h"

#include "../../frame/library_exports.h"

namespace {

const ParameterInfo kLevel = {kValueTypeWord, "Level", "Level", 0, 1000, kNoValueWord, kParameterFlags, 500};
const ParameterInfo kMode = {kValueTypeByte, "Mode", "Mode", 0, 3, kNoValueByte, kParameterFlags, 1};
const ParameterInfo kFlag = {kValueTypeByte, "Flag", "Flag", 0, 1, kNoValueByte, kParameterFlags, 0};
const ParameterInfo kDepth = {kValueTypeWord, "Depth", "Depth", 10, 200, kNoValueWord, kParameterFlags, 70};
// TestValues holds these four in the same order and widths, at offsets 0, 2, 3 and 4, so change
// both together.
const ParameterInfo* const kParameters[] = {&kLevel, &kMode, &kFlag, &kDepth};
const AttributeInfo kRate = {"Rate(numsamples)", 1, 100, 10};
const AttributeInfo* const kAttributes[] = {&kRate};

// clang-format off
const MachineInfo kInfo = {
    kMachineTypeEffect, kMachineVersion, kMachineFlags, 0, 0,
    4, 0, kParameters,
    1, kAttributes,
    "pelmot Testmachine", "Testmachine", "pelmot", "First\nSecond", NULL,
};
// clang-format on

}  // namespace

TestMachine::TestMachine() : stereoAnswer(true), reportTeardown(false), callCount(0) {
    globalValues = &values;
    attributeValues = attributes;
}

TestMachine::~TestMachine() {
    // By default this destructor does not touch hostCallbacks; with reportTeardown set, the
    // pointer must still be valid here.
    if (reportTeardown) hostCallbacks->ShowMessage("TestMachine destroyed");
}

void TestMachine::record(int32_t hook, HostValue a, HostValue b, HostValue c) {
    // Calls past the 64th are counted but not stored: after 70, callCount is 70 and calls ends at
    // the 64th, so bound any index by both.
    if (callCount < 64) calls[callCount] = HookCall{hook, a, b, c};
    ++callCount;
}

MachineExtension* TestMachine::GetExtension() {
    record(kHookGetExtension);
    return &extension;
}

void TestMachine::Hook20(HostValue a) { record(kHook20, a); }

bool TestMachine::MonoWork(float* samples, int32_t count, int32_t mode) {
    // Only the buffer's address is logged, not its contents.
    record(kHookMonoWork, reinterpret_cast<HostValue>(samples), count, mode);
    return false;
}

bool TestMachine::StereoWork(float* samples, int32_t count, int32_t mode) {
    record(kHookStereoWork, reinterpret_cast<HostValue>(samples), count, mode);
    return stereoAnswer;
}

void TestMachine::InitHook(HostValue value) {
    ForwardPosition10(1);
    record(kHookInitHook, value);
}

void TestMachine::Hook24(HostValue a) { record(kHook24, a); }

extern "C" const MachineInfo* GetInfo() { return &kInfo; }

extern "C" MachineInterface* CreateMachine() { return new TestMachine; }
