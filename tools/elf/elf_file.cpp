/*
 * Parses an ELF64 file held in memory into copied headers, section names and symbols, then answers
 * lookups from those copies. The constructor works in dependency order: the file header is checked
 * first, then the program and section tables, then section names, and last the symbols, since each
 * step relies on ranges the earlier ones have checked. Later calls that read relocation records go
 * back to the bytes and lean on those same section checks. Failures are thrown as tool_error
 * carrying the file's path.
 */
#include "elf_file.h"

#include <cstring>

#include "kernel_contract.h"
#include "tool_support.h"

namespace tools::elf {

namespace {

// [offset, offset + size) must lie inside a file of file_size bytes.
void check_range(uint64_t file_size, uint64_t offset, uint64_t size, const std::string &what)
{
    uint64_t end;
    // A plain sum could wrap: offset 0xFFFFFFFFFFFFFFF0 with size 0x20 gives 0x10, which would
    // pass the size comparison. An empty range that starts exactly at the end of the file is
    // accepted.
    if (__builtin_add_overflow(offset, size, &end) || end > file_size)
        fail(what + " (offset " + hex(offset) + ", " + hex(size) + " bytes) lies outside the file");
}

// Copies with memcpy because a file offset need not be aligned for T. It checks no bounds, so the
// caller must have checked the range first.
template <typename T>
T record_at(std::span<const uint8_t> bytes, uint64_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

}  // namespace

// The parameters bytes and path are moved from here, so the body must read bytes_ and path_
// instead.
elf_file::elf_file(std::vector<uint8_t> bytes, std::string path, elf_kind kind)
    : bytes_(std::move(bytes)), path_(std::move(path))
{
    const auto where = [this](const std::string &msg) { fail(path_ + ": " + msg); };
    // A kernel proper read for packing names the contract rule its type breaks.
    const auto wrong_type = [&](const std::string &msg) {
        if (kind == elf_kind::fixed_executable)
            contract::refuse(path_, contract::elf_type, msg);
        where(msg);
    };
    try {
        // The size test comes first so that neither the comparison nor the header copy reads past
        // a short file. The literal is split because E is a hex digit and would otherwise join the
        // \x7f escape.
        if (bytes_.size() < sizeof(elf64_ehdr) || std::memcmp(bytes_.data(), "\x7f" "ELF", 4) != 0)
            wrong_type("not an ELF file");
        ehdr_ = record_at<elf64_ehdr>(bytes_, 0);
        if (ehdr_.e_ident[4] != ELFCLASS64 || ehdr_.e_ident[5] != ELFDATA2LSB)
            wrong_type("not a 64-bit little-endian ELF file");
        if (ehdr_.e_machine != EM_X86_64)
            wrong_type("not an x86-64 ELF file (e_machine " + std::to_string(ehdr_.e_machine) + ")");
        const bool dyn_ok = kind == elf_kind::executable_or_position_independent;
        if (ehdr_.e_type != ET_EXEC && !(dyn_ok && ehdr_.e_type == ET_DYN))
            wrong_type(ehdr_.e_type == ET_DYN
                           ? "is position-independent (ET_DYN); link the kernel as a fixed-address executable (-no-pie)"
                           : "is not an executable (e_type " + std::to_string(ehdr_.e_type) + ")");

        // The entry size matters only when there are entries; with a count of 0 it is ignored.
        if (ehdr_.e_phnum != 0 && ehdr_.e_phentsize != sizeof(elf64_phdr))
            where("program headers are not 56 bytes each");
        // The whole table is checked at once, so the loop below can read each entry unchecked: 3
        // entries need 168 bytes from e_phoff.
        check_range(bytes_.size(), ehdr_.e_phoff,
                    checked_mul(ehdr_.e_phnum, sizeof(elf64_phdr), "program-header table size"),
                    "program-header table");
        for (uint16_t i = 0; i < ehdr_.e_phnum; i++)
            phdrs_.push_back(record_at<elf64_phdr>(bytes_, ehdr_.e_phoff + uint64_t(i) * sizeof(elf64_phdr)));

        // Such a file keeps its real section count in section header 0, so e_shnum 0 with a table
        // offset does not mean that there are no sections. This test must precede the one below,
        // which would report it as having none.
        if (ehdr_.e_shnum == 0 && ehdr_.e_shoff != 0)
            where("uses extended section numbering, which is not supported");
        if (ehdr_.e_shnum == 0) {
            if (kind == elf_kind::fixed_executable)
                contract::refuse(path_, contract::symbol_table,
                                 "has no section headers, and so no symbol table: the kernel was stripped of them");
            where("has no section headers");
        }
        if (ehdr_.e_shentsize != sizeof(elf64_shdr))
            where("section headers are not 64 bytes each");
        check_range(bytes_.size(), ehdr_.e_shoff,
                    checked_mul(ehdr_.e_shnum, sizeof(elf64_shdr), "section-header table size"),
                    "section-header table");
        for (uint16_t i = 0; i < ehdr_.e_shnum; i++) {
            elf64_shdr sh = record_at<elf64_shdr>(bytes_, ehdr_.e_shoff + uint64_t(i) * sizeof(elf64_shdr));
            // NOBITS sections have no bytes in the file, and the other fields of a null header
            // carry no meaning. For the rest, string_at and the relocation readers rely on this
            // check.
            if (sh.sh_type != SHT_NOBITS && sh.sh_type != SHT_NULL)
                check_range(bytes_.size(), sh.sh_offset, sh.sh_size, "section " + std::to_string(i));
            shdrs_.push_back(sh);
        }

        // Index 0 means that the file names no such table. The type test also ensures that the
        // table's range was checked above, which string_at needs.
        if (ehdr_.e_shstrndx == 0 || ehdr_.e_shstrndx >= shdrs_.size() ||
            shdrs_[ehdr_.e_shstrndx].sh_type != SHT_STRTAB)
            where("section-name string table is missing");
        for (const elf64_shdr &sh : shdrs_)
            section_names_.push_back(string_at(shdrs_[ehdr_.e_shstrndx], sh.sh_name, "section name"));

        for (size_t i = 0; i < shdrs_.size(); i++) {
            const elf64_shdr &sh = shdrs_[i];
            if (sh.sh_type != SHT_SYMTAB)
                continue;
            if (!symbols_.empty())
                where("has more than one symbol table");
            if (sh.sh_entsize != sizeof(elf64_sym) || sh.sh_size % sizeof(elf64_sym) != 0)
                where("symbol table entries are not 24 bytes each");
            if (sh.sh_link >= shdrs_.size() || shdrs_[sh.sh_link].sh_type != SHT_STRTAB)
                where("symbol table has no string table");
            // The size is a multiple of 24, so the last record ends inside the section. Entry 0 is
            // stored too, which keeps positions in symbols_ equal to the symbol indices in
            // relocations.
            for (uint64_t off = 0; off < sh.sh_size; off += sizeof(elf64_sym)) {
                elf64_sym s = record_at<elf64_sym>(bytes_, sh.sh_offset + off);
                symbols_.push_back({string_at(shdrs_[sh.sh_link], s.st_name, "symbol name"), s});
            }
        }
    } catch (const tool_error &e) {
        // Messages from check_range and string_at lack the path, while those from where and refuse
        // begin with it. Only the former get it added, so no message names the file twice.
        const std::string msg = e.what();
        if (msg.rfind(path_ + ":", 0) == 0)
            throw;
        fail(path_ + ": " + msg);
    }
}

// strtab must be a section whose file range has been checked, since only the offset within it is
// tested here.
std::string elf_file::string_at(const elf64_shdr &strtab, uint32_t offset, const char *what) const
{
    if (offset >= strtab.sh_size)
        fail(std::string(what) + " lies outside its string table");
    const uint8_t *start = bytes_.data() + strtab.sh_offset + offset;
    // The search stops at the end of the table, so an unterminated last name cannot run on into
    // the bytes that follow.
    const void *nul = std::memchr(start, 0, strtab.sh_size - offset);
    if (!nul)
        fail(std::string(what) + " is not terminated inside its string table");
    return std::string(reinterpret_cast<const char *>(start), static_cast<const uint8_t *>(nul) - start);
}

std::optional<elf64_sym> elf_file::find_symbol(const std::string &name) const
{
    std::optional<elf64_sym> found;
    for (const symbol &s : symbols_) {
        if (s.name != name || s.sym.st_shndx == SHN_UNDEF)
            continue;
        // A global or weak match ends the search at once; a local one is only remembered, as a
        // global may still follow. Among several locals the first is kept.
        if (sym_bind(s.sym.st_info) != 0)  // global or weak definition
            return s.sym;
        if (!found)
            found = s.sym;
    }
    return found;
}

std::optional<size_t> elf_file::find_section(const std::string &name) const
{
    for (size_t i = 0; i < section_names_.size(); i++)
        if (section_names_[i] == name)
            return i;
    return std::nullopt;
}

uint64_t elf_file::symbol_value(const std::string &name) const
{
    const std::optional<elf64_sym> s = find_symbol(name);
    if (!s)
        fail("symbol " + printable(name) + " missing from the link");
    return s->st_value;
}

std::vector<elf64_rela> elf_file::relocations(size_t section_index) const
{
    const elf64_shdr &sh = shdrs_.at(section_index);
    // Requiring RELA also excludes NOBITS and null sections, whose ranges the constructor leaves
    // unchecked. An index past the table makes at() throw std::out_of_range, not tool_error.
    if (sh.sh_type != SHT_RELA || sh.sh_entsize != sizeof(elf64_rela) || sh.sh_size % sizeof(elf64_rela) != 0)
        fail(path_ + ": relocation section " + printable(section_names_[section_index]) +
             " does not hold 24-byte RELA entries");
    std::vector<elf64_rela> out;
    out.reserve(sh.sh_size / sizeof(elf64_rela));
    for (uint64_t off = 0; off < sh.sh_size; off += sizeof(elf64_rela))
        out.push_back(record_at<elf64_rela>(bytes_, sh.sh_offset + off));
    return out;
}

std::vector<loaded_relocation> elf_file::loaded_relocations() const
{
    std::vector<loaded_relocation> out;
    for (size_t i = 0; i < shdrs_.size(); i++) {
        const elf64_shdr &sh = shdrs_[i];
        if ((sh.sh_type != SHT_RELA && sh.sh_type != SHT_REL) || !(sh.sh_flags & SHF_ALLOC))
            continue;
        // A REL record is a RELA record without its addend.
        const uint64_t ent = sh.sh_type == SHT_RELA ? sizeof(elf64_rela) : 2 * sizeof(uint64_t);
        // The entry size follows from the section type, not from sh_entsize: 48 bytes hold two
        // RELA records or three REL records.
        if (sh.sh_size % ent != 0)
            fail(path_ + ": relocation section " + printable(section_names_[i]) + " has a partial entry");
        for (uint64_t off = 0; off < sh.sh_size; off += ent) {
            // Both formats begin with the offset and info words, so two words are read either way;
            // a RELA addend is skipped by the step of 24.
            uint64_t r[2];
            std::memcpy(r, bytes_.data() + sh.sh_offset + off, sizeof r);
            out.push_back({section_names_[i], r[0], rela_type(r[1]), rela_sym(r[1])});
        }
    }
    return out;
}

}  // namespace tools::elf
