// The two functions every machine library exports, under exactly these names and nothing else.
#ifndef PELMOT_FRAME_LIBRARY_EXPORTS_H
#define PELMOT_FRAME_LIBRARY_EXPORTS_H

#include "machine_interface.h"
#include "records.h"

#if defined(_WIN32)
#define PELMOT_EXPORT  // the library's .def file lists the exports, undecorated
#else
#define PELMOT_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
// The library's one constant description; the same address on every call.
PELMOT_EXPORT const MachineInfo* GetInfo();
// A new machine with its header set up, or null when no memory is left.
PELMOT_EXPORT MachineInterface* CreateMachine();
}

typedef const MachineInfo* (*GetInfoFunction)();
typedef MachineInterface* (*CreateMachineFunction)();

#endif
