// Loading a machine library and resolving its two exports.
#ifndef PELMOT_HOST_LIBRARY_H
#define PELMOT_HOST_LIBRARY_H

#include <memory>
#include <string>

#include "../frame/library_exports.h"

namespace pelmot {

class Library {
public:
    // Throws HostError for a missing file, a file that is no loadable library, or a library
    // without GetInfo or CreateMachine.
    static std::shared_ptr<Library> open(const std::string& path);
    // A machine compiled into the program itself (the LV2 module): nothing is loaded or unloaded.
    // `name` stands in for the path.
    static std::shared_ptr<Library> linked(std::string name, GetInfoFunction getInfo, CreateMachineFunction create);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    const std::string& path() const { return path_; }
    const MachineInfo& info() const { return *getInfo_(); }
    GetInfoFunction getInfo() const { return getInfo_; }
    CreateMachineFunction createMachine() const { return createMachine_; }

private:
    Library(std::string path, void* handle, GetInfoFunction infoFunction, CreateMachineFunction create);

    std::string path_;
    void* handle_;  // null for a linked machine
    GetInfoFunction getInfo_;
    CreateMachineFunction createMachine_;
};

}  // namespace pelmot

#endif
