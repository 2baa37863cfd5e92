// Test-side readers of the fixtures, built on the binutils command-line tools
// so that expectations never come from the code under test.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tool_test {

struct command_result {
    int exit_code;
    std::string output;  // stdout and stderr together
};

command_result run(const std::string &command);

struct split_result {
    int exit_code;
    std::string out;  // stdout
    std::string err;  // stderr
};
// Runs the command with its two streams kept apart.
split_result run_split(const std::string &command);
std::vector<uint8_t> read_bytes(const std::string &path);
bool file_exists(const std::string &path);

struct section_info {
    std::string name;
    uint64_t address = 0;
    uint64_t size = 0;
    bool alloc = false;
};

struct symbol_info {
    std::string name;
    uint64_t value = 0;
    std::string ndx;   // "UND", "ABS" or a section number
    std::string bind;  // "LOCAL", "GLOBAL", "WEAK"
};

struct relocation_info {
    std::string section;  // section the relocation applies to
    uint64_t offset = 0;  // virtual address of the field
    std::string type;     // R_X86_64_...
    uint32_t symbol = 0;  // index into the symbol table
};

struct elf_listing {
    std::vector<section_info> sections;  // by index
    std::vector<symbol_info> symbols;    // .symtab, by index
    std::vector<relocation_info> relocations;
    std::map<std::string, uint64_t> nm;  // symbol name -> value
    uint64_t entry = 0;

    const section_info *section(const std::string &name) const;
};

elf_listing list_elf(const std::string &path);

// The relocation block read front to back by its documented layout:
// 0, 64-bit entries, 0, inverse entries, 0, 32-bit entries.
struct lists {
    std::vector<uint32_t> list64, inverse32, list32;
};
lists parse_lists_forward(const std::vector<uint8_t> &block);

// "#define NAME 0x..." lines, and "NAME = 0x...;" lines.
std::map<std::string, uint64_t> parse_header_constants(const std::string &path);
std::map<std::string, uint64_t> parse_ldscript_constants(const std::string &path);

}  // namespace tool_test
