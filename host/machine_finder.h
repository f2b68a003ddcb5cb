// Finding a machine library by file path, by the machine's full name or by its short name, in a
// list of plug-in folders searched in order.
#ifndef PELMOT_HOST_MACHINE_FINDER_H
#define PELMOT_HOST_MACHINE_FINDER_H

#include <memory>
#include <string>
#include <vector>

#include "library.h"

namespace pelmot {

// One machine library found in a plug-in folder.
struct FoundMachine {
    std::string path;
    std::string fullName;
    std::string shortName;
};

// Where an installation keeps the machine libraries, fixed when the host stand-in is built.
const char* installedMachineFolder();

// The folders in the order a host searches them: the ones given first, then each entry of the
// colon-separated list in the environment variable (if set), then the built-in folder (a build
// tree's plug-in folder, or none if empty), then installedMachineFolder().
std::vector<std::string> pluginFolders(const std::vector<std::string>& given, const char* environmentVariable,
                                       const std::string& builtIn);

// Every loadable machine library (*.so) in the folders, folder by folder, in file name order.
// Files that are no machine library are passed over.
std::vector<FoundMachine> listMachines(const std::vector<std::string>& folders);

// NAME with a slash or a ".so" suffix is a file path; any other NAME is a machine's full or
// short name, and the first library in the folders whose machine carries it is taken. HostError
// for a name that no library carries, listing the machines found and the folders searched.
std::shared_ptr<Library> findMachine(const std::string& name, const std::vector<std::string>& folders);

}  // namespace pelmot

#endif
