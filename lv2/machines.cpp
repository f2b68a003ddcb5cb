// Compiled with the machines' own rules, so that their classes are constructed as in their libraries.
#include "machines.h"

#include "../delay/delay_machine.h"
#include "../drive/drive_machine.h"

const MachineInfo* TarvelInfo() { return &kDelayInfo; }
MachineInterface* CreateTarvel() { return new DelayMachine; }
const MachineInfo* BrumexInfo() { return &kDriveInfo; }
MachineInterface* CreateBrumex() { return new DriveMachine; }
