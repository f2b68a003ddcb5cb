// The base of both machines: binds a machine to the host's WorkHelper at Init, lets the helper
// drive block processing, and deletes it at teardown.
//
// The table continues MachineInterface's: the six hooks take positions 19 to 24, a binary
// contract with the host, which calls them through the helper's back pointer.
#ifndef PELMOT_FRAME_DELEGATING_MACHINE_H
#define PELMOT_FRAME_DELEGATING_MACHINE_H

#include "machine_extension.h"
#include "machine_interface.h"

class DelegatingMachine : public MachineInterface {
public:
    DelegatingMachine() : workHelper(NULL) {}
    // Runs after the machine's own destructor: its part is gone, so the helper may not call back.
    ~DelegatingMachine() override;

    void Init(HostValue value) override;
    bool Work(float* samples, int32_t count, int32_t mode) override { return workHelper->Work(samples, count, mode); }
    bool WorkDual(HostValue a, HostValue b, HostValue c, HostValue d) override {
        return workHelper->WorkDual(a, b, c, d);
    }
    void Position6(HostValue a) override { workHelper->Position9(a); }

    // For the machine classes: helper position 10, the opening of every InitHook.
    void ForwardPosition10(HostValue a) { workHelper->Position10(a); }

    // Init calls GetExtension; the host calls the other hooks through the helper's back pointer.
    // 20, 21 and 24 mean nothing to our machines, so their harmless defaults are all they need.
    virtual MachineExtension* GetExtension() = 0;                      // 19: the embedded extension
    virtual void Hook20(HostValue) {}                                  // 20
    virtual bool MonoWork(float*, int32_t, int32_t) { return false; }  // 21: declines, reads nothing
    // 22: the audio path, in place; no allocation, no locks, no I/O. count is at least 1.
    virtual bool StereoWork(float* samples, int32_t count, int32_t mode) = 0;
    // 23: once, from the helper during Init, before any Tick or Work; may allocate. The helper
    // expects position 10 with 1 before anything else: an override calls this first.
    virtual void InitHook(HostValue) { ForwardPosition10(1); }
    virtual void Hook24(HostValue) {}  // 24

    WorkHelper* workHelper;  // header word 6, owned from Init on
};

#endif
