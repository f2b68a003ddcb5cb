// A machine that passes its input through and then fails the way one of the FAULT_* definitions
// says, so that pelmot-render's handling of a crashing or vanishing machine can be watched: in
// Work (crashes, exit, _exit, an endless loop), in its constructor or in CreateMachine (exit).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "../../frame/delegating_machine.h"
#include "../../frame/library_exports.h"

namespace {

const ParameterInfo kLevel = {kValueTypeByte, "Level", "Level", 0, 100, kNoValueByte, kParameterFlags, 50};
const ParameterInfo* const kParameters[] = {&kLevel};

// clang-format off
const MachineInfo kInfo = {
    kMachineTypeEffect, kMachineVersion, kMachineFlags, 0,        0,  1, 0, kParameters, 0,
    NULL,               "pelmot Faulty", "Faulty",      "pelmot", "", NULL,
};
// clang-format on

// A string literal sits in read-only memory: writing to it faults without any sanitizer
// noticing first.
const char* const kReadOnly = "read-only";

class FaultyMachine : public DelegatingMachine {
public:
    FaultyMachine() : works(0) {
        globalValues = &level;
#if defined(FAULT_EXIT_CONSTRUCT)
        exit(0);
#endif
    }

    MachineExtension* GetExtension() override { return &extension; }
    void Hook20(HostValue) override {}
    bool MonoWork(float*, int32_t, int32_t) override { return false; }
    void InitHook(HostValue) override { ForwardPosition10(1); }
    void Hook24(HostValue) override {}

    bool StereoWork(float*, int32_t, int32_t mode) override {
        if ((mode & kModeInput) == 0) return false;
        // A few blocks first, so that the output file exists and holds frames.
        if (++works < 4) return true;
#if defined(FAULT_SEGV)
        *const_cast<volatile char*>(kReadOnly) = 0;
#elif defined(FAULT_ILL)
        __builtin_trap();
#elif defined(FAULT_FPE)
        raise(SIGFPE);
#elif defined(FAULT_BUS)
        raise(SIGBUS);
#elif defined(FAULT_ABRT)
        abort();
#elif defined(FAULT_EXIT_WORK)
        exit(0);
#elif defined(FAULT_UNDERSCORE_EXIT_WORK)
        _exit(0);
#elif defined(FAULT_SPIN)
        for (volatile unsigned spin = 0;; spin = spin + 1) {
        }
#endif
        (void)kReadOnly;
        return true;
    }

    MachineExtension extension;
    uint8_t level;
    int works;
};

}  // namespace

extern "C" PELMOT_EXPORT const MachineInfo* GetInfo() { return &kInfo; }

extern "C" PELMOT_EXPORT MachineInterface* CreateMachine() {
#if defined(FAULT_EXIT_CREATE)
    exit(0);
#endif
    return new FaultyMachine;
}
