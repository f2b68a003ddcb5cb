// The extension object each machine embeds and hands the host at Init.
//
// Its table positions are a binary contract with the host: never reorder, insert or overload an
// operation. It has no destructor entry (it lives and dies inside its machine), so position n is
// slot n in every ABI. Five positions forward to the WorkHelper, 6 and 8 crossing over.
#ifndef PELMOT_FRAME_MACHINE_EXTENSION_H
#define PELMOT_FRAME_MACHINE_EXTENSION_H

#include <stddef.h>

#include "host_services.h"

#define PELMOT_EXTENSION_NOOP(n) \
    virtual void Position##n() {}

class MachineExtension {
public:
    MachineExtension() : workHelper(NULL) {}

    virtual HostValue Position0(HostValue) { return 0; }
    virtual bool Position1(HostValue) { return false; }
    virtual void Position2(HostValue, HostValue) {}
    virtual HostValue Position3(HostValue a, HostValue b);               // WorkHelper 1
    virtual HostValue Position4(HostValue a);                            // WorkHelper 2
    virtual HostValue Position5(HostValue a, HostValue b);               // WorkHelper 3
    virtual HostValue Position6(HostValue a, HostValue b, HostValue c);  // WorkHelper 5
    virtual void Position7(HostValue, HostValue, HostValue) {}
    virtual HostValue Position8(HostValue a, HostValue b);  // WorkHelper 4
    virtual bool Position9(HostValue, HostValue, HostValue) { return false; }
    // clang-format off
    PELMOT_EXTENSION_NOOP(10) PELMOT_EXTENSION_NOOP(11) PELMOT_EXTENSION_NOOP(12)
    PELMOT_EXTENSION_NOOP(13) PELMOT_EXTENSION_NOOP(14) PELMOT_EXTENSION_NOOP(15)
    PELMOT_EXTENSION_NOOP(16) PELMOT_EXTENSION_NOOP(17) PELMOT_EXTENSION_NOOP(18)
    PELMOT_EXTENSION_NOOP(19) PELMOT_EXTENSION_NOOP(20) PELMOT_EXTENSION_NOOP(21)
    PELMOT_EXTENSION_NOOP(22) PELMOT_EXTENSION_NOOP(23) PELMOT_EXTENSION_NOOP(24)
    PELMOT_EXTENSION_NOOP(25) PELMOT_EXTENSION_NOOP(26) PELMOT_EXTENSION_NOOP(27)
    PELMOT_EXTENSION_NOOP(28) PELMOT_EXTENSION_NOOP(29) PELMOT_EXTENSION_NOOP(30)
    PELMOT_EXTENSION_NOOP(31) PELMOT_EXTENSION_NOOP(32) PELMOT_EXTENSION_NOOP(33)
    PELMOT_EXTENSION_NOOP(34) PELMOT_EXTENSION_NOOP(35) PELMOT_EXTENSION_NOOP(36)
    PELMOT_EXTENSION_NOOP(37) PELMOT_EXTENSION_NOOP(38) PELMOT_EXTENSION_NOOP(39)
    PELMOT_EXTENSION_NOOP(40) PELMOT_EXTENSION_NOOP(41)
    // clang-format on

    // The machine's WorkHelper, written by Init; the forwarders use this word, never the
    // machine's own.
    WorkHelper* workHelper;
};

#undef PELMOT_EXTENSION_NOOP

const int kExtensionPositions = 42;

#endif
