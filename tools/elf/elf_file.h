// Read-only view of an ELF64 x86-64 executable held in memory. Every table is
// bounds-checked against the file once, when the view is made; accessors then
// hand out copies of records, never pointers into the file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "elf64.h"

namespace tools::elf {

struct symbol {
    std::string name;
    elf64_sym sym;
};

// One record of a relocation section the loaded image carries (allocated
// SHT_RELA or SHT_REL), named by its section.
struct loaded_relocation {
    std::string section;
    uint64_t offset;
    uint32_t type;
    uint32_t symbol;
};

// Which ELF types a view accepts: the payload tools need a fixed-address
// executable; the image assembler reads a link made at 0 as a shared object.
enum class elf_kind { fixed_executable, executable_or_position_independent };

class elf_file {
public:
    // Throws tool_error naming `path` when the bytes are not a well-formed
    // ELF64 little-endian x86-64 executable with section headers.
    elf_file(std::vector<uint8_t> bytes, std::string path, elf_kind kind = elf_kind::fixed_executable);

    const std::string &path() const { return path_; }
    std::span<const uint8_t> bytes() const { return bytes_; }
    const elf64_ehdr &header() const { return ehdr_; }
    const std::vector<elf64_phdr> &segments() const { return phdrs_; }
    const std::vector<elf64_shdr> &sections() const { return shdrs_; }
    const std::string &section_name(size_t index) const { return section_names_.at(index); }
    // Index of the first section of that name.
    std::optional<size_t> find_section(const std::string &name) const;

    // The symbol table (.symtab); empty when the file has none.
    const std::vector<symbol> &symbols() const { return symbols_; }
    // The defined symbol of that name; a global definition wins over a local one.
    std::optional<elf64_sym> find_symbol(const std::string &name) const;
    // The value of a defined symbol; throws tool_error naming it when absent.
    uint64_t symbol_value(const std::string &name) const;

    // Records of a SHT_RELA section, checked against the file bounds.
    std::vector<elf64_rela> relocations(size_t section_index) const;
    // Every record of the allocated REL and RELA sections, in section order.
    std::vector<loaded_relocation> loaded_relocations() const;

private:
    std::string string_at(const elf64_shdr &strtab, uint32_t offset, const char *what) const;

    std::vector<uint8_t> bytes_;
    std::string path_;
    elf64_ehdr ehdr_{};
    std::vector<elf64_phdr> phdrs_;
    std::vector<elf64_shdr> shdrs_;
    std::vector<std::string> section_names_;
    std::vector<symbol> symbols_;
};

}  // namespace tools::elf
