#include "machine_finder.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "host_error.h"

namespace pelmot {

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> librariesIn(const std::string& folder) {
    std::vector<std::string> paths;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return paths;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (endsWith(name, ".so")) paths.push_back(folder + "/" + name);
    }
    closedir(dir);
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace

const char* installedMachineFolder() { return PELMOT_INSTALLED_MACHINE_DIR; }

std::vector<std::string> pluginFolders(const std::vector<std::string>& given, const char* environmentVariable,
                                       const std::string& builtIn) {
    std::vector<std::string> folders = given;
    if (const char* list = environmentVariable ? std::getenv(environmentVariable) : nullptr) {
        std::string rest = list;
        for (size_t start = 0; start <= rest.size();) {
            size_t end = rest.find(':', start);
            if (end == std::string::npos) end = rest.size();
            if (end > start) folders.push_back(rest.substr(start, end - start));
            start = end + 1;
        }
    }
    if (!builtIn.empty()) folders.push_back(builtIn);
    folders.push_back(installedMachineFolder());
    return folders;
}

std::vector<FoundMachine> listMachines(const std::vector<std::string>& folders) {
    std::vector<FoundMachine> found;
    for (const std::string& folder : folders) {
        for (const std::string& path : librariesIn(folder)) {
            try {
                auto library = Library::open(path);
                const MachineInfo& info = library->info();
                found.push_back({path, info.fullName ? info.fullName : "", info.shortName ? info.shortName : ""});
            } catch (const HostError&) {
                // A folder may hold other libraries beside the machines.
            }
        }
    }
    return found;
}

std::shared_ptr<Library> findMachine(const std::string& name, const std::vector<std::string>& folders) {
    if (name.find('/') != std::string::npos || endsWith(name, ".so")) return Library::open(name);
    const std::vector<FoundMachine> found = listMachines(folders);
    for (const FoundMachine& machine : found) {
        if (name == machine.fullName || name == machine.shortName) return Library::open(machine.path);
    }
    std::string message = "unknown machine '" + name + "'; ";
    if (found.empty()) {
        message += "no machine libraries found";
    } else {
        message += "found:";
        for (const FoundMachine& machine : found)
            message += "\n  " + machine.fullName + " (" + machine.shortName + ")  " + machine.path;
    }
    message += "\nsearched:";
    for (const std::string& folder : folders) message += " " + folder;
    throw HostError(message);
}

}  // namespace pelmot
