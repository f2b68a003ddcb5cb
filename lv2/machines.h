// The machines that the LV2 module carries, one plug-in each.
#ifndef PELMOT_LV2_MACHINES_H
#define PELMOT_LV2_MACHINES_H

#include <stddef.h>

#include "../frame/library_exports.h"

// Both libraries' GetInfo and CreateMachine, under names of their own: the module holds both
// machines and exports neither pair.
const MachineInfo* TarvelInfo();
MachineInterface* CreateTarvel();
const MachineInfo* BrumexInfo();
MachineInterface* CreateBrumex();

struct PluginMachine {
    const char* uri;          // never changes once published: hosts keep it in their sessions
    const char* turtleFile;   // the plug-in's description in the bundle
    const char* pluginClass;  // its LV2 class, as Turtle
    GetInfoFunction getInfo;
    CreateMachineFunction create;
};

constexpr PluginMachine kPluginMachines[] = {
    {"urn:pelmot:tarvel", "tarvel.ttl", "lv2:DelayPlugin", TarvelInfo, CreateTarvel},
    {"urn:pelmot:brumex", "brumex.ttl", "lv2:DistortionPlugin", BrumexInfo, CreateBrumex},
};
constexpr size_t kPluginMachineCount = sizeof kPluginMachines / sizeof kPluginMachines[0];

#endif
