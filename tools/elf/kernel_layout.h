// The layout of a kernel proper as the image sees it, read from its ELF file,
// and the checks that the file meets the kernel contract (see README, "Kernel
// contract"): a static fixed-address ELF64 linked at physical 0x1000000 and
// virtual 0xFFFFFFFF81000000, with its symbol table and its relocations kept,
// 2 MiB-aligned loadable segments that can be moved in place, a physical
// entry point, and the four section-relative boundary symbols that give the
// build constants. The rules about relocated fields are checked where the
// relocation lists are made (relocation_lists.h).
#pragma once

#include <cstdint>
#include <vector>

#include "elf_file.h"

namespace tools {

inline constexpr uint64_t kernel_link_physical = 0x1000000;
inline constexpr uint64_t kernel_link_virtual = 0xFFFFFFFF81000000;
inline constexpr uint64_t kernel_virtual_minus_physical = kernel_link_virtual - kernel_link_physical;
inline constexpr uint64_t kernel_segment_alignment = 0x200000;

// Boundary symbols, all virtual addresses at or above kernel_link_virtual.
inline constexpr const char kernel_first_byte_symbol[] = "_text";
inline constexpr const char kernel_rodata_symbol[] = "__start_rodata";
inline constexpr const char kernel_rodata_symbol_alias[] = "__rodata_start";  // accepted as well
inline constexpr const char kernel_bss_symbol[] = "__bss_start";
inline constexpr const char kernel_end_symbol[] = "_end";

struct kernel_layout {
    // Offsets from the kernel's first byte (the link address).
    uint64_t kernel_code_span = 0;    // to __start_rodata
    uint64_t relocation_limit = 0;    // to __bss_start
    uint64_t kernel_memory_span = 0;  // to _end
    uint64_t entry_offset = 0;        // e_entry - 0x1000000
    std::vector<elf::elf64_phdr> loads;  // PT_LOAD headers in table order
};

// Throws tool_error with a message naming the file and the broken rule.
[[nodiscard]] kernel_layout read_kernel_layout(const elf::elf_file &elf);

}  // namespace tools
