/*
 * Loads a whole file into memory and collects copies of its executable sections, so the results
 * outlive the file buffer. The leading magic decides whether the data is walked as an archive,
 * with each ordinary member parsed as its own ELF image, or parsed directly as one. Offsets and
 * lengths taken from the file are checked against the size of the enclosing data before they are
 * followed. The first malformed header or member ends the walk.
 */
#include "code_sections.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Tests that [off, off + len) lies inside size bytes. A sum that wraps around counts as out of
// bounds; an empty range ending exactly at size is accepted.
bool in_bounds(size_t size, uint64_t off, uint64_t len)
{
    uint64_t end;
    return !__builtin_add_overflow(off, len, &end) && end <= size;
}

bool read_elf(const uint8_t *data, size_t size, const std::string &name,
              std::vector<code_section> &out)
{
    Elf64_Ehdr eh;
    if (size < sizeof(eh))
        return false;
    // Headers are copied out rather than cast in place, because an archive member may start at an
    // address not aligned for them.
    std::memcpy(&eh, data, sizeof(eh));
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_X86_64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr))
        return false;
    uint64_t table_len;
    if (__builtin_mul_overflow(uint64_t(eh.e_shnum), uint64_t(sizeof(Elf64_Shdr)), &table_len) ||
        !in_bounds(size, eh.e_shoff, table_len))
        return false;
    auto section = [&](unsigned i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, data + eh.e_shoff + uint64_t(i) * sizeof(sh), sizeof(sh));
        return sh;
    };
    // This also refuses a file with e_shnum 0, since no index is below zero.
    if (eh.e_shstrndx >= eh.e_shnum)
        return false;
    Elf64_Shdr strtab = section(eh.e_shstrndx);
    if (!in_bounds(size, strtab.sh_offset, strtab.sh_size))
        return false;
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Elf64_Shdr sh = section(i);
        // SHT_PROGBITS means the section has bytes in the file; empty sections would give the
        // caller nothing to walk.
        if (sh.sh_type != SHT_PROGBITS || !(sh.sh_flags & SHF_EXECINSTR) || sh.sh_size == 0)
            continue;
        if (!in_bounds(size, sh.sh_offset, sh.sh_size))
            return false;
        std::string sname = "?";
        // A name offset outside the string table leaves "?" rather than failing the file. The
        // strnlen limit stops a name without a terminator at the table's end.
        if (sh.sh_name < strtab.sh_size) {
            const char *s = reinterpret_cast<const char *>(data + strtab.sh_offset + sh.sh_name);
            sname.assign(s, strnlen(s, strtab.sh_size - sh.sh_name));
        }
        out.push_back({name + ":" + sname,
                       std::vector<uint8_t>(data + sh.sh_offset, data + sh.sh_offset + sh.sh_size)});
    }
    return true;
}

// A System V / GNU ar archive: "!<arch>\n", then members, each a 60-byte header
// (name 16, date 12, uid 6, gid 6, mode 8, size 10, "`\n") and its data padded to
// an even size. The symbol table "/" and the long-name table "//" are skipped.
bool read_archive(const uint8_t *data, size_t size, const std::string &name,
                  std::vector<code_section> &out)
{
    // Skips the 8-byte magic, which the caller has already matched.
    size_t off = 8;
    while (off < size) {
        if (!in_bounds(size, off, 60) || data[off + 58] != '`' || data[off + 59] != '\n')
            return false;
        std::string member(reinterpret_cast<const char *>(data + off), 16);
        std::string size_text(reinterpret_cast<const char *>(data + off + 48), 10);
        uint64_t len = 0;
        // The size is decimal text padded with spaces: "1234" and six spaces gives 1234. Any other
        // character before the first space fails the archive.
        for (char c : size_text) {
            if (c == ' ')
                break;
            if (c < '0' || c > '9' || __builtin_mul_overflow(len, uint64_t(10), &len) ||
                __builtin_add_overflow(len, uint64_t(c - '0'), &len))
                return false;
        }
        off += 60;
        if (!in_bounds(size, off, len))
            return false;
        // For a name of only spaces, npos + 1 wraps to 0 and leaves an empty string.
        member = member.substr(0, member.find_last_not_of(' ') + 1);
        if (member != "/" && member != "//" && member != "/SYM64/") {
            // GNU ar ends short names with '/', so "foo.o/" is reported as "foo.o". This follows
            // the special-name test, which needs the slashes intact.
            if (!member.empty() && member.back() == '/')
                member.pop_back();
            if (!read_elf(data + off, len, name + ":" + member, out))
                return false;
        }
        // A 5-byte member advances 6. If the final padding byte is absent, off passes size and the
        // loop simply ends.
        off += len + (len & 1);
    }
    return true;
}

} // namespace

bool read_code_sections(const std::string &path, std::vector<code_section> &out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (data.size() >= 8 && std::memcmp(data.data(), "!<arch>\n", 8) == 0)
        return read_archive(data.data(), data.size(), path, out);
    return read_elf(data.data(), data.size(), path, out);
}
