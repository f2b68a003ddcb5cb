// A library that describes a machine but cannot create one: it lacks CreateMachine.
#include "../../frame/library_exports.h"

namespace {
const MachineInfo kInfo = {kMachineTypeEffect,   kMachineVersion, kMachineFlags, 0,  0,   0, 0, NULL, 0, NULL,
                           "pelmot Halfmachine", "Halfmachine",   "pelmot",      "", NULL};
}

extern "C" const MachineInfo* GetInfo() { return &kInfo; }
