/*
 * Checks that a path names a regular file of acceptable size, then walks its ELF section headers
 * to the dynamic symbol table and collects the names defined there. readExports opens the file and
 * wraps the descriptor in File, readOpen picks the 32-bit or 64-bit layout from the identification
 * bytes, and exportsOf does the walk for that layout. Reads go through File, which checks them
 * against the size taken at opening. Failures travel back as an ExportList with ok false and a
 * reason, so the descriptor is closed on one common path.
 */
#include "elf_exports.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace pelmot {
namespace {

// Elf32 and Elf64 give exportsOf one set of type names and accessors, so a single template serves
// both layouts.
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

// regularFile starts out false here; readExports raises it afterwards for failures that concern
// the contents of an accepted file.
ExportList failure(std::string why) { return {false, false, std::move(why), {}}; }

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

// The open file and its size; every read must lie inside it, whatever offsets the file claims:
// it may be truncated, corrupt or no ELF file at all.
class File {
public:
    File(int fd, uint64_t size) : fd_(fd), size_(size) {}

    // Loops because pread may deliver fewer bytes than asked for. It takes an explicit offset, so
    // reads share no file position and may come in any order.
    bool read(uint64_t offset, void* out, uint64_t bytes) const {
        // Comparing by subtraction avoids the overflow that offset + bytes could suffer with a
        // corrupt offset. With size 100, offset 90 and 20 bytes, 100 - 90 = 10 is less than 20, so
        // the read is refused.
        if (offset > size_ || size_ - offset < bytes) return false;
        auto* to = static_cast<char*>(out);
        while (bytes > 0) {
            const ssize_t n = pread(fd_, to, static_cast<size_t>(bytes), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the end of the file came early, as when it shrank after its size was
            // taken; without this the loop would not end.
            if (n <= 0) return false;
            to += n;
            offset += static_cast<uint64_t>(n);
            bytes -= static_cast<uint64_t>(n);
        }
        return true;
    }

    template <class T>
    bool read(uint64_t offset, T& out) const {
        return read(offset, &out, sizeof(T));
    }

    // `bytes` from `offset` into `out`, within the file (and so within kMaxLibraryBytes).
    bool read(uint64_t offset, uint64_t bytes, std::vector<char>& out) const {
        // Checked before the resize, so a corrupt size field cannot ask for more memory than the
        // file has bytes.
        if (offset > size_ || size_ - offset < bytes) return false;
        out.resize(static_cast<size_t>(bytes));
        return read(offset, out.data(), bytes);
    }

private:
    int fd_;
    uint64_t size_;
};

template <class E>
ExportList exportsOf(const File& file) {
    typename E::Ehdr header;
    if (!file.read(0, header)) return failure("truncated ELF header");
    // sectionAt steps through the table by sizeof(Shdr), which is right only if the file's entries
    // have that size.
    if (header.e_shentsize != sizeof(typename E::Shdr)) return failure("unexpected section header size");
    auto sectionAt = [&](uint64_t index, typename E::Shdr& out) {
        return file.read(header.e_shoff + index * sizeof(out), out);
    };
    for (uint64_t i = 0; i < header.e_shnum; ++i) {
        typename E::Shdr section;
        if (!sectionAt(i, section)) return failure("truncated section table");
        // The first dynamic symbol table decides the result: the loop returns from inside once it
        // has found one.
        if (section.sh_type != SHT_DYNSYM) continue;
        typename E::Shdr stringSection;
        std::vector<char> strings, symbols;
        // sh_link is the index of the section holding the names for these symbols; it comes from
        // the file, so it is checked before use.
        if (section.sh_link >= header.e_shnum || !sectionAt(section.sh_link, stringSection) ||
            !file.read(stringSection.sh_offset, stringSection.sh_size, strings))
            return failure("bad string table of the dynamic symbols");
        if (section.sh_entsize != sizeof(typename E::Sym)) return failure("unexpected dynamic symbol size");
        // Rounds down to whole entries: with 24-byte symbols, a section of 100 bytes gives 4
        // entries, and the last 4 bytes are ignored.
        const uint64_t count = section.sh_size / sizeof(typename E::Sym);
        if (!file.read(section.sh_offset, count * sizeof(typename E::Sym), symbols))
            return failure("truncated dynamic symbols");
        ExportList result;
        for (uint64_t s = 1; s < count; ++s) {  // entry 0 is the null symbol
            typename E::Sym symbol;
            // Copied out because the char buffer is not an array of Sym objects.
            std::memcpy(&symbol, symbols.data() + s * sizeof(symbol), sizeof(symbol));
            const unsigned char bind = E::bind(symbol.st_info);
            const unsigned char type = E::type(symbol.st_info);
            if (symbol.st_shndx == SHN_UNDEF) continue;  // imported, not exported
            // Local symbols are dropped here, since other modules cannot bind to them.
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            if (type == STT_SECTION || type == STT_FILE) continue;
            if (symbol.st_name >= strings.size()) return failure("symbol name outside its string table");
            const char* name = strings.data() + symbol.st_name;
            // The length is capped at the end of the table, so a last name without a terminating
            // zero is not read past the buffer.
            result.names.emplace_back(name, strnlen(name, strings.size() - symbol.st_name));
        }
        // exportsExactlyTheMachineEntries compares against a list in this order.
        std::sort(result.names.begin(), result.names.end());
        result.ok = true;
        return result;
    }
    return failure("no dynamic symbol table");
}

ExportList readOpen(const File& file) {
    unsigned char ident[EI_NIDENT];
    if (!file.read(0, ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return failure("not an ELF file");
    // Headers and symbols are copied into structs without swapping bytes, so a file of the other
    // byte order would yield nonsense numbers.
    if (ident[EI_DATA] != ELFDATA2LSB) return failure("not a little-endian ELF file");
    switch (ident[EI_CLASS]) {
        case ELFCLASS32:
            return exportsOf<Elf32>(file);
        case ELFCLASS64:
            return exportsOf<Elf64>(file);
        default:
            return failure("unknown ELF class");
    }
}

}  // namespace

ExportList readExports(const std::string& path) {
    // The kind of file before opening it: opening a FIFO blocks, opening a device may act on it.
    struct stat before;
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (stat(path.c_str(), &before) != 0) return failure(std::string("cannot read the file: ") + std::strerror(errno));
    if (!S_ISREG(before.st_mode)) return failure(std::string("not a regular file (") + kindOf(before.st_mode) + ")");
    // The path may have been replaced since stat: O_NONBLOCK keeps a FIFO from blocking the open,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return failure(std::string("cannot read the file: ") + std::strerror(errno));
    ExportList result;
    struct stat opened;
    // Asks about the descriptor itself, so the type and size belong to the file that will be read,
    // whatever the path names by now.
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        result = failure("not a regular file (it changed while being opened)");
    } else if (static_cast<uint64_t>(opened.st_size) > kMaxLibraryBytes) {
        result = failure("larger than " + std::to_string(kMaxLibraryBytes >> 20) + " MiB (" +
                         std::to_string(opened.st_size) + " bytes), no machine library");
    } else {
        // Caught here so that close is still reached and the caller gets an error text instead of
        // an exception.
        try {
            result = readOpen(File(fd, static_cast<uint64_t>(opened.st_size)));
        } catch (const std::bad_alloc&) {
            result = failure("out of memory while reading the symbol tables");
        }
        // Set after readOpen's result is assigned, which would overwrite it. It holds for a file
        // that turned out not to be ELF too.
        result.regularFile = true;
    }
    close(fd);
    return result;
}

bool exportsExactlyTheMachineEntries(const ExportList& exports) {
    // Whole-list equality refuses a missing name, an extra one and a duplicate alike; the literal
    // must stay in sorted order.
    return exports.ok && exports.names == std::vector<std::string>{"CreateMachine", "GetInfo"};
}

}  // namespace pelmot
