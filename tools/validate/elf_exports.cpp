/*
 * Reads a whole ELF file into memory and lists the symbols it defines for others, found by walking
 * the section table to the dynamic symbol section. readExports checks the identification bytes and
 * picks exportsOf for the file's class; both classes share that one template. Every header,
 * section and symbol is copied out through readAt, so a truncated file ends in a result with ok
 * false and an error text, not in a read past the buffer.
 */
#include "elf_exports.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace pelmot::validate {
namespace {

// Gives exportsOf the same member names as Elf64 over a different layout: a Sym is 16 bytes here
// and 24 there, so the class decides every stride.
struct Elf32 {
    using Ehdr = Elf32_Ehdr;
    using Shdr = Elf32_Shdr;
    using Sym = Elf32_Sym;
    static unsigned char bind(unsigned char info) { return ELF32_ST_BIND(info); }
    static unsigned char type(unsigned char info) { return ELF32_ST_TYPE(info); }
};

struct Elf64 {
    using Ehdr = Elf64_Ehdr;
    using Shdr = Elf64_Shdr;
    using Sym = Elf64_Sym;
    static unsigned char bind(unsigned char info) { return ELF64_ST_BIND(info); }
    static unsigned char type(unsigned char info) { return ELF64_ST_TYPE(info); }
};

// Copies a T from `offset`, refusing anything that would reach past the file: the file may be
// truncated or no ELF file at all.
template <class T>
bool readAt(const std::vector<char>& file, size_t offset, T& out) {
    // Subtracting after the first test cannot wrap, as offset + sizeof(T) could. With 100 bytes
    // and offset 90, 10 are left, so a 64-byte header is refused.
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    // Copied because an offset taken from the file need not be aligned for T.
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

template <class E>
ExportList exportsOf(const std::vector<char>& file) {
    ExportList result;
    typename E::Ehdr header;
    if (!readAt(file, 0, header)) return {false, "truncated ELF header", {}};
    // The loop below steps by sizeof(Shdr), which finds the sections only if the file uses that
    // same size.
    if (header.e_shentsize != sizeof(typename E::Shdr)) return {false, "unexpected section header size", {}};
    for (size_t i = 0; i < header.e_shnum; ++i) {
        typename E::Shdr section;
        if (!readAt(file, header.e_shoff + i * sizeof(section), section)) return {false, "truncated section table", {}};
        if (section.sh_type != SHT_DYNSYM) continue;
        typename E::Shdr strings;
        // The order matters: strings is filled by readAt before its offset and size are tested
        // against the file.
        if (section.sh_link >= header.e_shnum ||
            !readAt(file, header.e_shoff + section.sh_link * sizeof(strings), strings) ||
            strings.sh_offset > file.size() || file.size() - strings.sh_offset < strings.sh_size)
            return {false, "bad string table of the dynamic symbols", {}};
        const size_t count =
            section.sh_entsize == sizeof(typename E::Sym) ? section.sh_size / sizeof(typename E::Sym) : 0;
        for (size_t s = 1; s < count; ++s) {  // entry 0 is the null symbol
            typename E::Sym symbol;
            if (!readAt(file, section.sh_offset + s * sizeof(symbol), symbol))
                return {false, "truncated dynamic symbols", {}};
            const unsigned char bind = E::bind(symbol.st_info);
            const unsigned char type = E::type(symbol.st_info);
            if (symbol.st_shndx == SHN_UNDEF) continue;  // imported, not exported
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            if (type == STT_SECTION || type == STT_FILE) continue;
            if (symbol.st_name >= strings.sh_size) return {false, "symbol name outside its string table", {}};
            const char* name = file.data() + strings.sh_offset + symbol.st_name;
            // The name may lack a terminator, so the scan stops at the table's end: with a table
            // of 20 bytes and st_name 15, at most 5 are read.
            result.names.emplace_back(name, strnlen(name, strings.sh_size - symbol.st_name));
        }
        std::sort(result.names.begin(), result.names.end());
        result.ok = true;
        return result;
    }
    return {false, "no dynamic symbol table", {}};
}

}  // namespace

ExportList readExports(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {false, "cannot read the file", {}};
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        return {false, "not an ELF file", {}};
    // The structs are used as copied, with no byte swapping.
    if (file[EI_DATA] != ELFDATA2LSB) return {false, "not a little-endian ELF file", {}};
    switch (file[EI_CLASS]) {
        case ELFCLASS32:
            return exportsOf<Elf32>(file);
        case ELFCLASS64:
            return exportsOf<Elf64>(file);
        default:
            return {false, "unknown ELF class", {}};
    }
}

}  // namespace pelmot::validate
