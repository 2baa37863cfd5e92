// What the protected-mode image's link provides, and the image's own start-up
// steps. The extraction stage's view of the build constants, the payload and the
// decoder arena is bootimage/extract/extract.h; the image's linker script
// (bootimage/header/image.ld) defines every symbol declared there:
//   payload_start            the payload (.xz stream + u32 size trailer)
//   payload_size, decoded_size, kernel_memory_span, kernel_code_span,
//   relocation_limit         read-only data words of the image
//   decoder_arena_start/end  zero-initialised, 16-byte aligned
//
// Layout facts every stage relies on:
//   - `_head` is the first byte of the protected-mode image: the 32-bit entry.
//     The 64-bit entry lies exactly 0x200 bytes after it.
//   - the image is linked with its file offset as its address, so the address
//     of `image_file_start` at run time is the image's relocation base.
#pragma once

#include "boot/types.h"

// One entry of the image's dynamic relocation table (ELF64 RELA).
struct image_rela {
    u64 r_offset;
    u64 r_info;
    s64 r_addend;
};
static_assert(sizeof(image_rela) == 24);

constexpr u32 IMAGE_RELOC_RELATIVE = 8;  // R_X86_64_RELATIVE

extern "C" {

// First byte of the protected-mode image (run-time address via &_head).
extern u8 _head[];
// First byte of the file (the link address 0).
extern u8 image_file_start[];

// The image's own relocation table and constructor list.
extern const image_rela image_rela_start[];
extern const image_rela image_rela_end[];
typedef void (*image_constructor)();
extern const image_constructor image_init_array_start[];
extern const image_constructor image_init_array_end[];

// The protected-mode entries (assembly). Neither returns.
[[noreturn]] void boot_entry_32();
[[noreturn]] void boot_entry_64();

// Applies the image's relocations for the place it runs at now. Each entry is
// an assignment (base + addend), so running it again after a move is correct.
void apply_image_relocations();
// Runs the constructors of the image's libraries, after the relocations.
void run_image_constructors();
}

// Writes base + addend to base + offset for every R_X86_64_RELATIVE entry in
// [begin, end). Returns false (and writes nothing further) at the first entry of
// another type: the build allows no other kind.
[[nodiscard]] bool apply_relative_relocations(const image_rela *begin, const image_rela *end,
                                              u64 base);
