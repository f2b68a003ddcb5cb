// A machine library: its two exports, and whatever keeps their code in memory.
#ifndef PELMOT_HOST_LIBRARY_H
#define PELMOT_HOST_LIBRARY_H

#include <memory>
#include <string>

#include "../frame/library_exports.h"

namespace pelmot {

class Library {
public:
    // Throws HostError for a missing file, a file that is no loadable library, or a library
    // without GetInfo or CreateMachine. Loading belongs to the host stand-in (pelmot_host), not
    // to the hosting core: a plug-in that hosts a machine compiled into it never loads one.
    static std::shared_ptr<Library> open(const std::string& path);
    // A machine compiled into the program itself (the LV2 module, the page): nothing is loaded or
    // unloaded. `name` stands in for the path.
    static std::shared_ptr<Library> linked(std::string name, GetInfoFunction getInfo, CreateMachineFunction create);
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const std::string& path() const { return path_; }
    const MachineInfo& info() const { return *getInfo_(); }
    GetInfoFunction getInfo() const { return getInfo_; }
    CreateMachineFunction createMachine() const { return createMachine_; }

private:
    Library(std::string path, std::shared_ptr<void> code, GetInfoFunction infoFunction, CreateMachineFunction create);

    std::string path_;
    std::shared_ptr<void> code_;  // unloads the library with the last owner; null for a linked machine
    GetInfoFunction getInfo_;
    CreateMachineFunction createMachine_;
};

}  // namespace pelmot

#endif
