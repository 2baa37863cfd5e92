// Relocation lists of a kernel proper: the fields the image must patch when it
// runs the kernel at a virtual address other than its link address.
//
// Input is the kernel linked with its relocations kept (--emit-relocs). Each
// kept relocation is sorted by what it needs when the whole kernel moves by
// delta (place P, symbol S, addend A; "moving" means S lies in a section of
// the kernel, "absolute" means SHN_ABS or an undefined weak symbol):
//
//   R_X86_64_64                  S+A      moving S -> 64-bit list
//   R_X86_64_32, R_X86_64_32S    S+A      moving S -> 32-bit list
//   R_X86_64_PC32, R_X86_64_PLT32 S+A-P   moving S -> nothing (both move);
//                                         absolute S -> inverse 32-bit list
//   R_X86_64_PC64, _PC16, _PC8   S+A-P    moving S -> nothing; absolute S ->
//                                         error (no inverse list of that width)
//   R_X86_64_16, R_X86_64_8      S+A      moving S -> error; absolute -> nothing
//   absolute S with 64/32/32S             nothing: the value does not move
//   R_X86_64_NONE, SIZE32/64, DTPOFF32/64, TPOFF32/64: nothing (constants)
//   GOT, PLT-offset, TLS-descriptor and dynamic types: error (a fixed-address
//   kernel carries no relocations for its global offset table)
//
// The inverse 32-bit list holds 32-bit fields that contain an absolute value
// minus a moving address: a PC-relative reference from inside the kernel to
// an absolute symbol, e.g. `.long abs_symbol - .` or `lea abs_symbol(%rip)`
// where abs_symbol is defined outside every output section of the linker
// script (`abs_symbol = 0xFFFFFFFFFF000000;`). The value must still fit in
// a signed 32-bit field at link time.
//
// Only fields inside the kernel's loaded image count: relocations of sections
// that are not allocated (debug information, notes kept out of memory) or not
// covered by a loadable segment are ignored. A field that would need an entry
// but does not end at or before __bss_start, a relocation against an
// undefined symbol, or two fields that overlap are errors. Every error names
// the rule of the kernel contract it breaks (kernel_contract.h); the rules
// about the file as a whole are checked first (read_kernel_layout).
#pragma once

#include <cstdint>
#include <vector>

#include "elf_file.h"

namespace tools {

struct relocation_lists {
    // Low 32 bits of the link-time virtual address of each field, ascending.
    std::vector<uint32_t> list32;
    std::vector<uint32_t> inverse32;
    std::vector<uint32_t> list64;
};

[[nodiscard]] relocation_lists extract_relocation_lists(const elf::elf_file &elf);

// The block appended to the kernel's ELF file in the payload. The image reads
// it from its last word backwards: the 32-bit list, a zero word, the inverse
// 32-bit list, a zero word, the 64-bit list, a zero word. In memory order the
// block is therefore: 0, 64-bit entries, 0, inverse entries, 0, 32-bit
// entries, each list ascending; all words little-endian.
[[nodiscard]] std::vector<uint8_t> encode_relocation_lists(const relocation_lists &lists);

// The reverse of encode_relocation_lists; throws tool_error on a malformed block.
[[nodiscard]] relocation_lists decode_relocation_lists(const std::vector<uint8_t> &block);

}  // namespace tools
