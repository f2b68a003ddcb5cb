/*
 * Turns a path into a Library by loading the file with dlopen and looking up its two entry points.
 * Each check that fails throws a HostError naming the path.
 */
#include <dlfcn.h>
#include <sys/stat.h>

#include "host_error.h"
#include "library.h"

namespace pelmot {

std::shared_ptr<Library> Library::open(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) throw HostError("no such machine library: " + path);
    if (!S_ISREG(status.st_mode)) throw HostError("not a machine library (not a file): " + path);
    // A path without a slash would make dlopen search the system's folders instead.
    const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_LOCAL
    // keeps this library's symbols from satisfying those of libraries loaded later.
    void* handle = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        throw HostError("not a loadable machine library: " + path + (why ? std::string(" (") + why + ")" : ""));
    }
    // Owns the handle from here on, so the throws below unload the library again.
    std::shared_ptr<void> code(handle, [](void* loaded) { dlclose(loaded); });
    auto getInfo = reinterpret_cast<GetInfoFunction>(dlsym(handle, "GetInfo"));
    auto create = reinterpret_cast<CreateMachineFunction>(dlsym(handle, "CreateMachine"));
    const char* missing = getInfo == nullptr ? "GetInfo" : create == nullptr ? "CreateMachine" : nullptr;
    if (missing != nullptr) throw HostError(path + " is not a machine library: it does not export " + missing);
    // Library::info() dereferences this result without a check.
    if (getInfo() == nullptr) throw HostError(path + " is not a machine library: its GetInfo returned null");
    return std::shared_ptr<Library>(new Library(path, std::move(code), getInfo, create));
}

}  // namespace pelmot
