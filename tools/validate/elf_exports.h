// The names a shared library exports, read from its dynamic symbol table.
//
// The file is parsed here rather than handed to `nm -D`: the validator then needs no binutils at
// run time, sees exactly what the dynamic linker sees, and can inspect a library of either ELF
// class (a 32-bit build's library included, which this process could not load).
#ifndef PELMOT_TOOLS_VALIDATE_ELF_EXPORTS_H
#define PELMOT_TOOLS_VALIDATE_ELF_EXPORTS_H

#include <string>
#include <vector>

namespace pelmot::validate {

struct ExportList {
    bool ok = false;
    std::string error;               // why the file could not be read, when !ok
    std::vector<std::string> names;  // defined global and weak symbols, sorted
};

ExportList readExports(const std::string& path);

}  // namespace pelmot::validate

#endif
