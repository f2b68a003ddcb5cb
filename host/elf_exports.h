// The names a shared library exports, read from its dynamic symbol table without loading it.
//
// The file is parsed here rather than handed to `nm -D` or dlopen: nothing of the library runs
// (its constructors may crash or end the process), no binutils are needed at run time, the names
// are exactly what the dynamic linker sees, and a library of either ELF class can be inspected (a
// 32-bit build's library included, which this process could not load).
#ifndef PELMOT_HOST_ELF_EXPORTS_H
#define PELMOT_HOST_ELF_EXPORTS_H

#include <cstdint>
#include <string>
#include <vector>

namespace pelmot {

// No machine library comes near this; a larger file is refused unread.
const uint64_t kMaxLibraryBytes = uint64_t{256} << 20;

struct ExportList {
    bool ok = false;
    bool regularFile = false;        // a readable regular file within the size limit, ELF or not
    std::string error;               // why the file could not be read, when !ok
    std::vector<std::string> names;  // defined global and weak symbols, sorted
};

// Reads only a regular file of at most kMaxLibraryBytes, and only the tables it needs, each read
// bounded by the file's size. Never throws: every failure is an error text.
ExportList readExports(const std::string& path);

// Whether the names are exactly GetInfo and CreateMachine, a machine library's two exports.
bool exportsExactlyTheMachineEntries(const ExportList& exports);

}  // namespace pelmot

#endif
