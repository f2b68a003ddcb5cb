#include "machine_finder.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "child_process.h"
#include "elf_exports.h"
#include "host_error.h"
#include "names.h"

namespace pelmot {

namespace {

// A machine's GetInfo answers at once; a library still loading after this is hung.
const double kProbeSeconds = 5.0;
const size_t kMaxName = 1024;

// A name that ends in .so, ".so" itself included (which has no extension as paths go).
bool isLibraryName(const std::filesystem::path& name) { return name.extension() == ".so" || name == ".so"; }

// Paths as the folder was given, so that messages show them so.
std::vector<std::string> librariesIn(const std::string& folder) {
    std::vector<std::string> paths;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::filesystem::path name = entry->path().filename();
        if (isLibraryName(name)) paths.push_back(folder + "/" + name.string());
    }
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
        if (equalIgnoringCase(name, machine.fullName) || equalIgnoringCase(name, machine.shortName))
            loose.push_back(&machine);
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

namespace {

// Goes through the folders' libraries in order, handing each machine found to `take` until it
// answers true.
void survey(const std::vector<std::string>& folders, const std::function<bool(const FoundMachine&)>& take,
            std::vector<PassedOver>* passedOver) {
    auto passOver = [&](const std::string& path, const std::string& why) {
        if (passedOver != nullptr) passedOver->push_back({path, why});
    };
    for (const std::string& folder : folders) {
        for (const std::string& path : librariesIn(folder)) {
            const ExportList exports = readExports(path);
            if (!exports.ok) {
                passOver(path, exports.error);
                continue;
            }
            if (!exportsExactlyTheMachineEntries(exports)) {
                passOver(path, "does not export exactly GetInfo and CreateMachine");
                continue;
            }
            // The names, from a child: the library's constructors and GetInfo run there.
            const ChildEnd probe = runInChild(kProbeSeconds, true, [&](const ChildContext& context) {
                try {
                    auto library = Library::open(path);
                    const MachineInfo& info = library->info();
                    std::string names;
                    for (const char* name : {info.fullName, info.shortName})
                        names.append(name ? name : "", name ? strnlen(name, kMaxName) : 0).push_back('\0');
                    for (size_t done = 0; done < names.size();) {
                        const ssize_t n = write(context.fd, names.data() + done, names.size() - done);
                        if (n <= 0) break;
                        done += static_cast<size_t>(n);
                    }
                } catch (const HostError&) {
                    // No names: the library is passed over.
                }
            });
            const size_t first = probe.output.find('\0');
            const size_t second = first == std::string::npos ? first : probe.output.find('\0', first + 1);
            if (probe.finished && second != std::string::npos) {
                if (take({path, probe.output.substr(0, first), probe.output.substr(first + 1, second - first - 1)}))
                    return;
            } else if (!probe.started) {
                passOver(path, probe.error);
            } else if (probe.timedOut) {
                passOver(path, "still loading after " + std::to_string(static_cast<int>(kProbeSeconds)) + " s");
            } else if (probe.signal != 0) {
                passOver(path, std::string("crashed while loading (") + strsignal(probe.signal) + ")");
            } else if (probe.finished) {
                passOver(path, "not loadable");
            } else {
                passOver(path, "ended the process while loading");
            }
        }
    }
}

}  // namespace

std::vector<FoundMachine> listMachines(const std::vector<std::string>& folders, std::vector<PassedOver>* passedOver) {
    std::vector<FoundMachine> found;
    survey(
        folders,
        [&](const FoundMachine& machine) {
            found.push_back(machine);
            return false;
        },
        passedOver);
    return found;
}

std::shared_ptr<Library> findMachine(const std::string& name, const std::vector<std::string>& folders) {
    if (name.find('/') != std::string::npos) return Library::open(name);
    if (isLibraryName(name)) {
        // A library's file name, as a description shows it: the current folder's file, else the
        // first folder that holds one of that name.
        std::error_code error;
        if (std::filesystem::exists(name, error)) return Library::open(name);
        for (const std::string& folder : folders) {
            const std::string path = folder + "/" + name;
            if (std::filesystem::exists(path, error)) return Library::open(path);
        }
        std::string message = "no machine library " + name + " in the current folder or in:";
        for (const std::string& folder : folders) message += " " + folder;
        throw HostError(message);
    }
    std::vector<PassedOver> passedOver;
    std::vector<FoundMachine> found;
    // An exact name ends the survey at once; a name in another case needs every machine, to
    // know that it names only one.
    survey(
        folders,
        [&](const FoundMachine& machine) {
            found.push_back(machine);
            return name == machine.fullName || name == machine.shortName;
        },
        &passedOver);
    if (const FoundMachine* machine = machineNamed(name, found)) return Library::open(machine->path);
    std::string message = "unknown machine '" + name + "'; ";
    if (found.empty()) {
        message += "no machine libraries found";
    } else {
        message += "found:";
        for (const FoundMachine& machine : found)
            message += "\n  " + machine.fullName + " (" + machine.shortName + ")  " + machine.path;
    }
    if (!passedOver.empty()) {
        message += "\npassed over:";
        for (const PassedOver& file : passedOver) message += "\n  " + file.path + " (" + file.why + ")";
    }
    message += "\nsearched:";
    for (const std::string& folder : folders) message += " " + folder;
    throw HostError(message);
}

}  // namespace pelmot
