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

// A file of a plug-in folder that is no usable machine library, and why.
struct PassedOver {
    std::string path;
    std::string why;
};

// Where an installation keeps the machine libraries, fixed when the host stand-in is built.
const char* installedMachineFolder();

// The folders in the order a host searches them: the ones given first, then each entry of the
// colon-separated list in the environment variable (if set), then the built-in folder (a build
// tree's plug-in folder, or none if empty), then installedMachineFolder().
std::vector<std::string> pluginFolders(const std::vector<std::string>& given, const char* environmentVariable,
                                       const std::string& builtIn);

// Every machine library (*.so) in the folders, folder by folder, in file name order. Nothing of a
// library runs in this process: its dynamic symbols are read from the file, and only one that
// exports exactly GetInfo and CreateMachine is loaded, in a child process, to learn its names. A
// library that crashes, ends or hangs there is passed over, as is every other file.
std::vector<FoundMachine> listMachines(const std::vector<std::string>& folders,
                                       std::vector<PassedOver>* passedOver = nullptr);

// NAME with a slash is a file path; a NAME with a ".so" suffix is a file of the current folder or,
// where there is none, of the first of the folders that holds it; any other NAME is a machine's full or
// short name, and the first library in the folders whose machine carries it is taken: the only
// one loaded into this process. HostError for a name that no library carries, listing the
// machines found, the files passed over and the folders searched.
std::shared_ptr<Library> findMachine(const std::string& name, const std::vector<std::string>& folders);

}  // namespace pelmot

#endif
