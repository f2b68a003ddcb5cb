// The host's objects as the machines see them: HostTiming (host_timing.h), HostCallbacks and
// WorkHelper.
//
// HostCallbacks and WorkHelper belong to the host; their operation tables are a binary contract.
// Declare nothing in them out of order, never insert an operation, and never overload one: the
// host's compiler groups overloads in its tables.
#ifndef PELMOT_FRAME_HOST_SERVICES_H
#define PELMOT_FRAME_HOST_SERVICES_H

#include <stdint.h>

#include "host_timing.h"

// One argument or result word that the machines hand on without interpreting it. It is
// pointer-wide so that a host on a 64-bit build can pass addresses through; 32 bits in the host's
// own process.
typedef intptr_t HostValue;

class DelegatingMachine;
class MachineExtension;

// Drives block processing for one machine and calls it back through `machine`. Owned by the
// machine from Init on and deleted by its teardown through position 0.
class WorkHelper {
public:
    virtual ~WorkHelper() {}                                                        // 0
    virtual HostValue Position1(HostValue a, HostValue b) = 0;                      // 1
    virtual HostValue Position2(HostValue a) = 0;                                   // 2
    virtual HostValue Position3(HostValue a, HostValue b) = 0;                      // 3
    virtual HostValue Position4(HostValue a, HostValue b) = 0;                      // 4
    virtual HostValue Position5(HostValue a, HostValue b, HostValue c) = 0;         // 5
    virtual bool Work(float* samples, int32_t count, int32_t mode) = 0;             // 6
    virtual bool WorkDual(HostValue a, HostValue b, HostValue c, HostValue d) = 0;  // 7
    virtual void Init(HostValue value) = 0;    // 8: leads to the machine's InitHook
    virtual void Position9(HostValue a) = 0;   // 9
    virtual void Position10(HostValue a) = 0;  // 10

    DelegatingMachine* machine;  // second word: the back pointer that Init writes
};

#define PELMOT_HOST_SLOT(n) virtual void Unused##n() = 0;

// No destructor entry: the host owns this object, so position n is slot n in every ABI.
class HostCallbacks {
public:
    PELMOT_HOST_SLOT(0)
    PELMOT_HOST_SLOT(1)
    virtual void ShowMessage(const char* text) = 0;  // 2: lines separated by "\n"
    PELMOT_HOST_SLOT(3)
    PELMOT_HOST_SLOT(4)
    PELMOT_HOST_SLOT(5)
    PELMOT_HOST_SLOT(6)
    PELMOT_HOST_SLOT(7)
    PELMOT_HOST_SLOT(8)
    PELMOT_HOST_SLOT(9)
    PELMOT_HOST_SLOT(10)
    PELMOT_HOST_SLOT(11)
    PELMOT_HOST_SLOT(12)
    PELMOT_HOST_SLOT(13)
    PELMOT_HOST_SLOT(14)
    PELMOT_HOST_SLOT(15)
    virtual WorkHelper* AcquireHelper(int32_t a, int32_t b) = 0;  // 16: never null
    PELMOT_HOST_SLOT(17)
    PELMOT_HOST_SLOT(18)
    PELMOT_HOST_SLOT(19)
    PELMOT_HOST_SLOT(20)
    PELMOT_HOST_SLOT(21)
    PELMOT_HOST_SLOT(22)
    PELMOT_HOST_SLOT(23)
    PELMOT_HOST_SLOT(24)
    PELMOT_HOST_SLOT(25)
    PELMOT_HOST_SLOT(26)
    PELMOT_HOST_SLOT(27)
    PELMOT_HOST_SLOT(28)
    virtual void RegisterExtension(MachineExtension* extension) = 0;  // 29
};

#undef PELMOT_HOST_SLOT

#endif
