#include "machine_finder.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "host_error.h"
#include "names.h"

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

// The machine a typed name picks: the first that carries it exactly (the folders' order decides),
// else the first that carries it without regard to case, as long as all such are one machine.
// Null for none; HostError listing the candidates for several.
const FoundMachine* machineNamed(const std::string& name, const std::vector<FoundMachine>& found) {
    for (const FoundMachine& machine : found) {
        if (name == machine.fullName || name == machine.shortName) return &machine;
    }
    std::vector<const FoundMachine*> loose;
    for (const FoundMachine& machine : found) {
        if (equalIgnoringCase(name, machine.fullName) || equalIgnoringCase(name, machine.shortName)) loose.push_back(&machine);
    }
    if (loose.empty()) return nullptr;
    for (const FoundMachine* machine : loose) {
        if (machine->fullName != loose.front()->fullName) {
            std::string message = "'" + name + "' could name several machines:";
            for (const FoundMachine* candidate : loose)
                message += "\n  " + candidate->fullName + " (" + candidate->shortName + ")  " + candidate->path;
            throw HostError(message);
        }
    }
    return loose.front();
}

}  // namespace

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
    if (const FoundMachine* machine = machineNamed(name, found)) return Library::open(machine->path);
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
