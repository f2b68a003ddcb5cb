// A Windows library file's exports, read from its export directory without loading it: what
// pelmot-validate.exe's exports check and the Windows test host read.
#ifndef PELMOT_TOOLS_VALIDATE_WINDOWS_PE_EXPORTS_H
#define PELMOT_TOOLS_VALIDATE_WINDOWS_PE_EXPORTS_H

#include <algorithm>

#include "position.h"
#include "text.h"

namespace position {

// A library file larger than this is not read.
const uint64_t kMaxFileSize = uint64_t(256) << 20;

struct Exports {
    bool file = false;  // a regular file that could be read: there is something to load
    bool ok = false;
    std::string error;
    std::vector<std::string> names;
    int unnamed = 0;  // exported by ordinal alone
};

// Reads no more than a library file can hold, and nothing that is not a file: a device or a pipe
// could be read for ever.
inline bool readFile(const std::string& path, std::vector<unsigned char>& bytes, std::string& error) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = "not a regular file (a folder)";
        return false;
    }
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot open the file: " + errorWords(GetLastError());
        return false;
    }
    LARGE_INTEGER size;
    bool ok = false;
    if (GetFileType(file) != FILE_TYPE_DISK) {
        error = "not a regular file";
    } else if (!GetFileSizeEx(file, &size)) {
        error = "cannot read the file: " + errorWords(GetLastError());
    } else if (uint64_t(size.QuadPart) > kMaxFileSize) {
        error = "not read: the file is larger than 256 MiB";
    } else {
        bytes.resize(size_t(size.QuadPart));
        DWORD got = 0;
        size_t done = 0;
        while (done < bytes.size() && ReadFile(file, bytes.data() + done, DWORD(bytes.size() - done), &got, NULL) &&
               got > 0)
            done += got;
        ok = done == bytes.size();
        if (!ok) error = "cannot read the file: " + errorWords(GetLastError());
    }
    CloseHandle(file);
    return ok;
}

inline Exports readExports(const std::string& path) {
    Exports result;
    std::vector<unsigned char> bytes;
    if (!readFile(path, bytes, result.error)) return result;
    result.file = true;
    const size_t size = bytes.size();
    auto word = [&](size_t offset) -> uint32_t { return offset + 4 <= size ? wordAt(bytes.data(), int(offset)) : 0; };
    auto half = [&](size_t offset) -> uint32_t {
        return offset + 2 <= size ? uint32_t(bytes[offset] | bytes[offset + 1] << 8) : 0;
    };
    if (size < 64 || half(0) != 0x5A4D) {
        result.error = "not a Windows executable file (no MZ header)";
        return result;
    }
    const size_t nt = word(0x3C);
    if (nt + 24 > size || word(nt) != 0x4550) {
        result.error = "not a Windows executable file (no PE header)";
        return result;
    }
    const uint32_t machine = half(nt + 4), sections = half(nt + 6), optionalSize = half(nt + 20);
    const size_t optional = nt + 24;
    if (machine != 0x14C || half(optional) != 0x10B) {
        result.error = "not a 32-bit x86 library";
        return result;
    }
    const uint32_t exportRva = word(optional + 96), exportSize = word(optional + 100);
    const size_t sectionTable = optional + optionalSize;
    // A virtual address into the file, through the section that holds it; 0 where none does.
    auto fileOffset = [&](uint32_t rva) -> size_t {
        for (uint32_t s = 0; s < sections; ++s) {
            const size_t header = sectionTable + 40 * s;
            const uint32_t virtualSize = word(header + 8), virtualAddress = word(header + 12);
            const uint32_t rawSize = word(header + 16), rawPointer = word(header + 20);
            if (rva >= virtualAddress && rva - virtualAddress < std::max(virtualSize, rawSize) &&
                rva - virtualAddress < rawSize)
                return rawPointer + (rva - virtualAddress);
        }
        return 0;
    };
    result.ok = true;
    if (exportRva == 0 || exportSize == 0) return result;
    const size_t directory = fileOffset(exportRva);
    if (directory == 0 || directory + 40 > size) {
        result.ok = false;
        result.error = "the export directory lies outside the file";
        return result;
    }
    const uint32_t functions = word(directory + 20), named = word(directory + 24);
    const size_t functionsTable = fileOffset(word(directory + 28));
    const size_t namesTable = fileOffset(word(directory + 32));
    const size_t ordinalsTable = fileOffset(word(directory + 36));
    std::vector<bool> hasName(std::min<uint32_t>(functions, 65536), false);
    for (uint32_t i = 0; i < named && i < 4096; ++i) {
        const size_t name = fileOffset(word(namesTable + 4 * i));
        if (namesTable == 0 || name == 0 || name >= size) {
            result.ok = false;
            result.error = "an export name lies outside the file";
            return result;
        }
        std::string text;
        for (size_t c = name; c < size && bytes[c] != 0 && text.size() < 256; ++c) text += char(bytes[c]);
        result.names.push_back(text);
        const uint32_t index = half(ordinalsTable + 2 * i);
        if (ordinalsTable != 0 && index < hasName.size()) hasName[index] = true;
    }
    // The table of functions may have empty slots; a filled one without a name is exported by
    // its ordinal alone.
    for (size_t i = 0; functionsTable != 0 && i < hasName.size(); ++i)
        if (!hasName[i] && word(functionsTable + 4 * i) != 0) ++result.unnamed;
    return result;
}

// Empty when the file exports exactly GetInfo and CreateMachine by name; otherwise what it
// exports instead.
inline std::string exportProblems(const Exports& exports) {
    if (!exports.ok) return exports.error;
    std::vector<std::string> missing, extra, shown;
    for (const char* wanted : {"GetInfo", "CreateMachine"})
        if (std::find(exports.names.begin(), exports.names.end(), wanted) == exports.names.end())
            missing.push_back(wanted);
    for (const std::string& name : exports.names) {
        shown.push_back(escaped(name));
        if (name != "GetInfo" && name != "CreateMachine") extra.push_back(shown.back());
    }
    std::vector<std::string> found;
    if (!missing.empty())
        found.push_back("does not export " + join(missing, " or ") + "; it exports " +
                        (shown.empty() ? std::string("no function by name") : join(shown)));
    else if (!extra.empty())
        found.push_back("exports " + join(extra) + " besides GetInfo and CreateMachine");
    if (exports.unnamed > 0) found.push_back(format("exports %d functions by ordinal alone", exports.unnamed));
    return join(found, "; ");
}

}  // namespace position

#endif
