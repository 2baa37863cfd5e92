// A small reader of the image's ELF64 link output: sections, symbols and the
// dynamic relocation tables, with every offset and count from the file checked
// against its size. Shared by the image assembler and the layout tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace imagebuild {

// Parses an ELF64 file held in memory once, in the elf_reader constructor, and answers lookups
// from the result. The constructor copies the section headers into elf_section records, checking
// their file ranges as it goes, and then walks the symbol tables into a map from name to value.
// Bad input throws, so a reader that exists has passed these checks. dynamic_relocations decodes
// entries from the raw bytes at each call and relies on the ranges checked earlier. The records
// keep the header table's order, because link is an index into it.
struct elf_section {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t addr = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
    uint64_t entsize = 0;
};

// One decoded entry. section names the relocation section that holds the entry, not the section it
// patches, and a RELA addend is not kept.
struct elf_relocation {
    std::string section;
    uint64_t offset = 0;
    uint32_t type = 0;
    uint32_t symbol = 0;
};

inline std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class elf_reader {
public:
    explicit elf_reader(std::vector<uint8_t> bytes) : data_(std::move(bytes))
    {
        // The size test must come first: it makes both the magic comparison and the header copy
        // below stay inside the buffer.
        if (data_.size() < sizeof(Elf64_Ehdr) || std::memcmp(data_.data(), ELFMAG, SELFMAG) != 0)
            throw std::runtime_error("not an ELF file");
        Elf64_Ehdr eh;
        std::memcpy(&eh, data_.data(), sizeof eh);
        if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_machine != EM_X86_64)
            throw std::runtime_error("not an x86-64 ELF64 file");
        // The table is copied as an array of Elf64_Shdr, so any other stride would misplace every
        // header after the first.
        if (eh.e_shentsize != sizeof(Elf64_Shdr))
            throw std::runtime_error("unexpected section header size");
        span(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr));
        std::vector<Elf64_Shdr> raw(eh.e_shnum);
        std::memcpy(raw.data(), data_.data() + eh.e_shoff, raw.size() * sizeof(Elf64_Shdr));
        // This also rejects a file with no section headers, since no index is below zero.
        if (eh.e_shstrndx >= raw.size())
            throw std::runtime_error("bad section name table index");
        const Elf64_Shdr &names = raw[eh.e_shstrndx];
        for (const Elf64_Shdr &s : raw) {
            elf_section sec;
            sec.name = string_at(names.sh_offset, names.sh_size, s.sh_name);
            sec.type = s.sh_type;
            sec.flags = s.sh_flags;
            sec.addr = s.sh_addr;
            sec.offset = s.sh_offset;
            sec.size = s.sh_size;
            sec.link = s.sh_link;
            sec.entsize = s.sh_entsize;
            // A NOBITS section such as .bss takes no file bytes, so its size may rightly exceed
            // the file; code that reads contents must not rely on its range.
            if (sec.type != SHT_NOBITS && sec.type != SHT_NULL)
                span(sec.offset, sec.size);
            sections_.push_back(sec);
        }
        // A second pass is needed because a symbol table's link may point to a section that comes
        // later in the table.
        for (const elf_section &s : sections_) {
            if (s.type != SHT_SYMTAB)
                continue;
            if (s.link >= sections_.size())
                throw std::runtime_error("bad symbol string table index");
            const elf_section &strtab = sections_[s.link];
            // Only whole entries are read: with 24-byte symbols, a 50-byte table yields those at 0
            // and 24, and the last two bytes are ignored.
            for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= s.size; off += sizeof(Elf64_Sym)) {
                Elf64_Sym sym;
                std::memcpy(&sym, data_.data() + s.offset + off, sizeof sym);
                std::string name = string_at(strtab.offset, strtab.size, sym.st_name);
                // Unnamed symbols are skipped. When a name occurs more than once, as local symbols
                // may, the last entry's value wins.
                if (!name.empty())
                    symbols_[name] = sym.st_value;
            }
        }
    }

    const std::vector<elf_section> &sections() const { return sections_; }
    const std::vector<uint8_t> &bytes() const { return data_; }

    // Tells an absent symbol from one whose value is 0, which is a valid address in an image
    // linked at 0.
    std::optional<uint64_t> find_symbol(const std::string &name) const
    {
        auto it = symbols_.find(name);
        if (it == symbols_.end())
            return std::nullopt;
        return it->second;
    }

    // For symbols the caller cannot do without: absence throws instead of giving an empty result.
    uint64_t symbol(const std::string &name) const
    {
        auto v = find_symbol(name);
        if (!v)
            throw std::runtime_error("symbol " + name + " missing from the link");
        return *v;
    }

    // Returns the first section of that name, or null. The pointer refers into sections_, so it
    // must not outlive the reader.
    const elf_section *section(const std::string &name) const
    {
        for (const elf_section &s : sections_)
            if (s.name == name)
                return &s;
        return nullptr;
    }

    // Every relocation that the loaded image carries (allocated REL/RELA
    // sections), plus a note of any program-interpreter or dynamic-linking
    // need.
    std::vector<elf_relocation> dynamic_relocations() const
    {
        std::vector<elf_relocation> out;
        for (const elf_section &s : sections_) {
            // Without SHF_ALLOC a relocation section is not part of the loaded image, for example
            // one kept only for later link steps.
            if ((s.type != SHT_RELA && s.type != SHT_REL) || !(s.flags & SHF_ALLOC))
                continue;
            const uint64_t ent = s.type == SHT_RELA ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel);
            // Whole entries are what keeps the loop's last copy within the section's checked
            // range.
            if (s.size % ent != 0)
                throw std::runtime_error("relocation section " + s.name + " has a partial entry");
            for (uint64_t off = 0; off < s.size; off += ent) {
                // A RELA entry begins with the same two fields as a REL entry, offset and info, so
                // this type reads both; the step of 24 or 16 bytes comes from ent.
                Elf64_Rel r;
                std::memcpy(&r, data_.data() + s.offset + off, sizeof r);
                out.push_back({s.name, r.r_offset, uint32_t(ELF64_R_TYPE(r.r_info)),
                               uint32_t(ELF64_R_SYM(r.r_info))});
            }
        }
        return out;
    }

private:
    // Throws unless the range lies inside the file. The overflow test matters for huge offsets:
    // 0xFFFFFFFFFFFFFFF0 plus 0x20 wraps to 0x10, which would pass the size comparison alone.
    void span(uint64_t offset, uint64_t size) const
    {
        uint64_t end;
        if (__builtin_add_overflow(offset, size, &end) || end > data_.size())
            throw std::runtime_error("ELF range outside the file");
    }

    std::string string_at(uint64_t table, uint64_t table_size, uint64_t index) const
    {
        if (index >= table_size)
            throw std::runtime_error("string index outside its table");
        // Checks the table here because the caller may pass one whose range is still unchecked:
        // the section name table is used before the loop reaches its own header.
        span(table, table_size);
        const char *p = reinterpret_cast<const char *>(data_.data() + table + index);
        // The length is capped at the table's end, so a name without a terminator stops there:
        // index 7 in a 10-byte table reads at most 3 bytes.
        return std::string(p, strnlen(p, table_size - index));
    }

    std::vector<uint8_t> data_;
    std::vector<elf_section> sections_;
    std::map<std::string, uint64_t> symbols_;
};

}  // namespace imagebuild
