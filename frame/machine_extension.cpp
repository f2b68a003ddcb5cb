/*
 * Hands five operations on to the WorkHelper and returns its answers unchanged; workHelper starts
 * out null, so Init must set it before the host calls these.
 */
#include "machine_extension.h"

HostValue MachineExtension::Position3(HostValue a, HostValue b) { return workHelper->Position1(a, b); }

HostValue MachineExtension::Position4(HostValue a) { return workHelper->Position2(a); }

HostValue MachineExtension::Position5(HostValue a, HostValue b) { return workHelper->Position3(a, b); }

HostValue MachineExtension::Position6(HostValue a, HostValue b, HostValue c) { return workHelper->Position5(a, b, c); }

HostValue MachineExtension::Position8(HostValue a, HostValue b) { return workHelper->Position4(a, b); }
