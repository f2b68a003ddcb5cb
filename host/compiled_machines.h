// Both machines compiled into a program rather than loaded from their libraries: for the LV2
// module and the page, which carry the machines inside them.
#ifndef PELMOT_HOST_COMPILED_MACHINES_H
#define PELMOT_HOST_COMPILED_MACHINES_H

#include "../frame/library_exports.h"

// Both libraries' GetInfo and CreateMachine, under names of their own: a program that holds both
// machines exports neither pair.
const MachineInfo* DelayInfo();
MachineInterface* CreateDelay();
const MachineInfo* DriveInfo();
MachineInterface* CreateDrive();

// Puts the delay back to silence as a fresh one starts, its values kept: the lines, the feedback
// samples, the filter states and the idle state. Allocates nothing.
void SilenceDelay(MachineInterface* machine);

#endif
