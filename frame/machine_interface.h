// The machine object's header and its operation table, as the host knows every machine.
//
// Table positions, header words and their order are a binary contract with the host: never
// reorder, insert or overload an operation. Position 0 is the virtual destructor (one entry in the
// host's ABI). Every default is harmless: nothing, false, null, 0 or -1.
#ifndef PELMOT_FRAME_MACHINE_INTERFACE_H
#define PELMOT_FRAME_MACHINE_INTERFACE_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "host_services.h"

// Work mode bit 0: the buffer holds the block's input.
const int32_t kModeInput = 1;
// Work mode bit 1: the host wants the machine's output.
const int32_t kModeOutput = 2;

// The host calls one machine's operations one at a time, on its own thread; none may throw, take
// a lock or start a thread.
class MachineInterface {
public:
    MachineInterface()
        : globalValues(NULL), reservedValues(NULL), attributeValues(NULL), hostTiming(NULL), hostCallbacks(NULL) {}

    // Once, last, whether or not Init ran.
    virtual ~MachineInterface() {}  // 0
    // Once, after the host wrote hostTiming and hostCallbacks and before any Tick or Work.
    virtual void Init(HostValue) {}  // 1
    // Between blocks, after the host wrote GlobalValues: applies them; allocates nothing.
    virtual void Tick() {}  // 2
    // Once per block, the audio path: no allocation, no locks, no I/O.
    virtual bool Work(float*, int32_t, int32_t) { return false; }                        // 3
    virtual bool WorkDual(HostValue, HostValue, HostValue, HostValue) { return false; }  // 4
    virtual void Position5() {}                                                          // 5
    virtual void Position6(HostValue) {}                                                 // 6
    // Between blocks, after the host wrote AttributeValues; allocates nothing.
    virtual void ApplyAttributes() {}  // 7
    // Between blocks, from the host's menu: the index of a line of the commands text.
    virtual void RunCommand(int32_t) {}                          // 8
    virtual void Position9(HostValue) {}                         // 9
    virtual void Position10(HostValue) {}                        // 10
    virtual bool Position11(HostValue) { return false; }         // 11
    virtual void Position12(HostValue, HostValue, HostValue) {}  // 12
    virtual void Position13(HostValue) {}                        // 13
    // Any time: a text that stays valid until the library's next FormatValue; allocates nothing.
    virtual const char* FormatValue(int32_t, int32_t) { return NULL; }          // 14
    virtual HostValue Position15() { return 0; }                                // 15
    virtual bool Position16(HostValue, HostValue, HostValue) { return false; }  // 16
    virtual void Position17() {}                                                // 17
    virtual HostValue Position18(HostValue) { return -1; }                      // 18

    // The library allocates and frees its machines itself. The allocation function does not
    // throw, so a null from malloc makes `new` yield null without constructing: CreateMachine
    // hands that null to the host.
    static void* operator new(size_t size) noexcept { return malloc(size); }
    static void operator delete(void* memory) { free(memory); }

    // Header words 1 to 5.
    void* globalValues;            // the machine's GlobalValues block
    void* reservedValues;          // never used by the machines
    int32_t* attributeValues;      // the machine's AttributeValues block, null without attributes
    const HostTiming* hostTiming;  // written by the host before Init
    HostCallbacks* hostCallbacks;  // written by the host before Init
};

#endif
