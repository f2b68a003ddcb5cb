// The library's two exports: the description and a new machine.
#include "../frame/library_exports.h"
#include "delay_machine.h"

extern "C" const MachineInfo* GetInfo() { return &kDelayInfo; }

// Null when no memory is left: the class's operator new does not throw.
extern "C" MachineInterface* CreateMachine() { return new DelayMachine; }
