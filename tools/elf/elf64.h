// ELF64 little-endian records and constants the host tools read (x86-64).
// Plain fixed-width members at their published offsets; no logic here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tools::elf {

// elf_file.cpp copies these records straight out of the file bytes and swaps nothing, so member
// order and widths are the file format itself, and the values read correctly only on a
// little-endian host.
struct elf64_ehdr {
    // Bytes 0 to 3 hold the magic, byte 4 the class and byte 5 the data encoding; the reader
    // checks all six before it uses a wider field.
    uint8_t e_ident[16];
    uint16_t e_type;
    uint16_t e_machine;
    uint32_t e_version;
    uint64_t e_entry;
    uint64_t e_phoff;
    uint64_t e_shoff;
    uint32_t e_flags;
    uint16_t e_ehsize;
    uint16_t e_phentsize;
    uint16_t e_phnum;
    uint16_t e_shentsize;
    uint16_t e_shnum;
    uint16_t e_shstrndx;
};
// A member moved or resized would still compile and then read its neighbour's bytes; these checks
// stop the build instead.
static_assert(offsetof(elf64_ehdr, e_type) == 0x10);
static_assert(offsetof(elf64_ehdr, e_machine) == 0x12);
static_assert(offsetof(elf64_ehdr, e_entry) == 0x18);
static_assert(offsetof(elf64_ehdr, e_phoff) == 0x20);
static_assert(offsetof(elf64_ehdr, e_shoff) == 0x28);
static_assert(offsetof(elf64_ehdr, e_phentsize) == 0x36);
static_assert(offsetof(elf64_ehdr, e_phnum) == 0x38);
static_assert(offsetof(elf64_ehdr, e_shentsize) == 0x3A);
static_assert(offsetof(elf64_ehdr, e_shnum) == 0x3C);
static_assert(offsetof(elf64_ehdr, e_shstrndx) == 0x3E);
static_assert(sizeof(elf64_ehdr) == 64);

// Two 4-byte and six 8-byte members make 56 bytes. The flags stand second, which keeps p_offset on
// an 8-byte boundary without padding.
struct elf64_phdr {
    uint32_t p_type;
    uint32_t p_flags;
    uint64_t p_offset;
    uint64_t p_vaddr;
    uint64_t p_paddr;
    uint64_t p_filesz;
    uint64_t p_memsz;
    uint64_t p_align;
};
static_assert(offsetof(elf64_phdr, p_offset) == 0x08);
static_assert(offsetof(elf64_phdr, p_vaddr) == 0x10);
static_assert(offsetof(elf64_phdr, p_paddr) == 0x18);
static_assert(offsetof(elf64_phdr, p_filesz) == 0x20);
static_assert(offsetof(elf64_phdr, p_memsz) == 0x28);
static_assert(offsetof(elf64_phdr, p_align) == 0x30);
static_assert(sizeof(elf64_phdr) == 56);

struct elf64_shdr {
    uint32_t sh_name;
    uint32_t sh_type;
    uint64_t sh_flags;
    uint64_t sh_addr;
    uint64_t sh_offset;
    uint64_t sh_size;
    // In a symbol table this is the section index of the string table that holds its names.
    uint32_t sh_link;
    uint32_t sh_info;
    uint64_t sh_addralign;
    uint64_t sh_entsize;
};
static_assert(offsetof(elf64_shdr, sh_flags) == 0x08);
static_assert(offsetof(elf64_shdr, sh_addr) == 0x10);
static_assert(offsetof(elf64_shdr, sh_offset) == 0x18);
static_assert(offsetof(elf64_shdr, sh_size) == 0x20);
static_assert(offsetof(elf64_shdr, sh_link) == 0x28);
static_assert(offsetof(elf64_shdr, sh_info) == 0x2C);
static_assert(offsetof(elf64_shdr, sh_entsize) == 0x38);
static_assert(sizeof(elf64_shdr) == 64);

struct elf64_sym {
    uint32_t st_name;
    // Binding in the high four bits, type in the low four: 0x12 is binding 1, type 2.
    uint8_t st_info;
    uint8_t st_other;
    // A section index only below SHN_LORESERVE; higher values are markers such as SHN_ABS and must
    // not index the section table.
    uint16_t st_shndx;
    uint64_t st_value;
    uint64_t st_size;
};
static_assert(offsetof(elf64_sym, st_info) == 4);
static_assert(offsetof(elf64_sym, st_shndx) == 6);
static_assert(offsetof(elf64_sym, st_value) == 8);
static_assert(sizeof(elf64_sym) == 24);

struct elf64_rela {
    uint64_t r_offset;
    // Symbol index in the high 32 bits, type in the low 32: 0x0000000500000002 is symbol 5 with
    // type 2, R_X86_64_PC32.
    uint64_t r_info;
    int64_t r_addend;
};
static_assert(offsetof(elf64_rela, r_info) == 8);
static_assert(offsetof(elf64_rela, r_addend) == 16);
static_assert(sizeof(elf64_rela) == 24);

inline constexpr uint8_t ELFCLASS64 = 2;
inline constexpr uint8_t ELFDATA2LSB = 1;
inline constexpr uint16_t ET_EXEC = 2;
// Shared objects and position-independent executables both carry this type, so the type alone does
// not tell them apart.
inline constexpr uint16_t ET_DYN = 3;
inline constexpr uint16_t EM_X86_64 = 62;

inline constexpr uint32_t PT_LOAD = 1;
inline constexpr uint32_t PT_DYNAMIC = 2;
inline constexpr uint32_t PT_INTERP = 3;

inline constexpr uint32_t SHT_NULL = 0;
inline constexpr uint32_t SHT_SYMTAB = 2;
inline constexpr uint32_t SHT_STRTAB = 3;
inline constexpr uint32_t SHT_RELA = 4;
inline constexpr uint32_t SHT_DYNAMIC = 6;
// Takes up memory but no file bytes, so its sh_size may exceed the file and must not be checked
// against it.
inline constexpr uint32_t SHT_NOBITS = 8;
inline constexpr uint32_t SHT_REL = 9;
inline constexpr uint32_t SHT_DYNSYM = 11;

// Tells relocations that are part of the loaded image, which the kernel layout check refuses when
// not empty, from those the link merely kept, which it requires.
inline constexpr uint64_t SHF_ALLOC = 0x2;

inline constexpr uint16_t SHN_UNDEF = 0;
// SHN_ABS, SHN_COMMON and SHN_XINDEX all lie at or above this bound, so a test for one of them has
// to come before the general range test to get its own message.
inline constexpr uint16_t SHN_LORESERVE = 0xFF00;
inline constexpr uint16_t SHN_ABS = 0xFFF1;
inline constexpr uint16_t SHN_COMMON = 0xFFF2;
inline constexpr uint16_t SHN_XINDEX = 0xFFFF;

// Local is 0 and global is 1, so a nonzero binding covers global and weak alike.
inline constexpr uint8_t STB_WEAK = 2;
inline constexpr uint8_t STT_SECTION = 3;

inline uint32_t rela_sym(uint64_t info) { return static_cast<uint32_t>(info >> 32); }
// The cast drops the symbol index in the upper half.
inline uint32_t rela_type(uint64_t info) { return static_cast<uint32_t>(info); }
inline uint8_t sym_bind(uint8_t info) { return info >> 4; }
inline uint8_t sym_type(uint8_t info) { return info & 0xF; }

// x86-64 relocation types (psABI numbering).
enum : uint32_t {
    R_X86_64_NONE = 0,
    R_X86_64_64 = 1,
    R_X86_64_PC32 = 2,
    R_X86_64_GOT32 = 3,
    R_X86_64_PLT32 = 4,
    R_X86_64_COPY = 5,
    R_X86_64_GLOB_DAT = 6,
    R_X86_64_JUMP_SLOT = 7,
    R_X86_64_RELATIVE = 8,
    R_X86_64_GOTPCREL = 9,
    R_X86_64_32 = 10,
    R_X86_64_32S = 11,
    R_X86_64_16 = 12,
    R_X86_64_PC16 = 13,
    R_X86_64_8 = 14,
    R_X86_64_PC8 = 15,
    R_X86_64_DTPMOD64 = 16,
    R_X86_64_DTPOFF64 = 17,
    R_X86_64_TPOFF64 = 18,
    R_X86_64_TLSGD = 19,
    R_X86_64_TLSLD = 20,
    R_X86_64_DTPOFF32 = 21,
    R_X86_64_GOTTPOFF = 22,
    R_X86_64_TPOFF32 = 23,
    R_X86_64_PC64 = 24,
    R_X86_64_GOTOFF64 = 25,
    R_X86_64_GOTPC32 = 26,
    R_X86_64_GOT64 = 27,
    R_X86_64_GOTPCREL64 = 28,
    R_X86_64_GOTPC64 = 29,
    R_X86_64_GOTPLT64 = 30,
    R_X86_64_PLTOFF64 = 31,
    R_X86_64_SIZE32 = 32,
    R_X86_64_SIZE64 = 33,
    R_X86_64_GOTPC32_TLSDESC = 34,
    R_X86_64_TLSDESC_CALL = 35,
    R_X86_64_TLSDESC = 36,
    R_X86_64_IRELATIVE = 37,
    R_X86_64_RELATIVE64 = 38,
    // The numbering jumps from 38 to 41, so these values are not a dense range to index a table
    // with.
    R_X86_64_GOTPCRELX = 41,
    R_X86_64_REX_GOTPCRELX = 42,
};

}  // namespace tools::elf
