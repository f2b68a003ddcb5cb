// The drive library's two exports.
#include "../frame/library_exports.h"
#include "drive_machine.h"

extern "C" const MachineInfo* GetInfo() { return &kDriveInfo; }

extern "C" MachineInterface* CreateMachine() { return new DriveMachine; }
