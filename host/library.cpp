/*
 * Builds Library objects from entry points already in hand, with no code handle for a linked
 * machine.
 */
#include "library.h"

namespace pelmot {

Library::Library(std::string path, std::shared_ptr<void> code, GetInfoFunction infoFunction,
                 CreateMachineFunction create)
    : path_(std::move(path)), code_(std::move(code)), getInfo_(infoFunction), createMachine_(create) {}

std::shared_ptr<Library> Library::linked(std::string name, GetInfoFunction getInfo, CreateMachineFunction create) {
    // The constructor is private, so make_shared could not call it.
    return std::shared_ptr<Library>(new Library(std::move(name), nullptr, getInfo, create));
}

}  // namespace pelmot
