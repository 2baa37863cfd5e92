// The extraction stage: the boot-protocol main routine and the payload unpacker
// that both boot paths share.
#pragma once

#include "boot/boot_params.h"
#include "boot/types.h"

// Physical and virtual address the kernel proper is linked for.
constexpr u64 KERNEL_LINK_ADDRESS = 0x1000000;
constexpr u64 KERNEL_LINK_VIRTUAL = 0xFFFFFFFF81000000ull;
// Output and virtual base are placed on 2 MiB boundaries.
constexpr u64 KERNEL_PLACEMENT_ALIGN = 0x200000;
// The kernel mapping area the virtual base plus the needed size must fit in.
constexpr u64 KERNEL_MAPPING_AREA_SIZE = 0x40000000;
// The image itself must run below this address (64 TiB).
constexpr u64 IMAGE_ADDRESS_LIMIT = 1ull << 46;

// Numbers of one build, defined by the image's link (values follow from the
// payload). Host tests define them too and change them per fixture, so they are
// writable there.
#if defined(BOOT_HOSTED)
#define BUILD_CONSTANT
#else
#define BUILD_CONSTANT const
#endif

extern "C" {
extern BUILD_CONSTANT u32 payload_size;        // bytes of the payload, size trailer included
extern BUILD_CONSTANT u32 decoded_size;        // bytes of decoded data (= the trailer)
extern BUILD_CONSTANT u64 kernel_memory_span;  // kernel's first byte to the end of its bss
extern BUILD_CONSTANT u64 kernel_code_span;    // kernel's first byte to its read-only data
extern BUILD_CONSTANT u64 relocation_limit;    // highest offset a relocation may patch

// The payload at its run-time address and the decoder's working memory (a
// zero-initialised region of the image's footprint sized by the build from the
// dictionary size). In the image these are link symbols; host tests point them at
// their own buffers.
#if defined(BOOT_HOSTED)
extern const u8 *payload_start;
extern u8 *decoder_arena_start;
extern u8 *decoder_arena_end;
#else
extern const u8 payload_start[];
extern u8 decoder_arena_start[];
extern u8 decoder_arena_end[];
#endif

// The boot parameter block in use; set first by boot_decompress_main (and by the
// firmware path), read by every routine that takes no block argument.
extern struct boot_params *current_boot_params;

// Called for failures of the decoder only; may return (firmware path) or not.
typedef void (*decompress_error_callback)(const char *message);

// Main routine of the boot-protocol path: returns the physical entry address of
// the kernel proper. Every failure ends in fatal_error_halt.
u64 boot_decompress_main(struct boot_params *bp, u64 output);
}

// Decodes the payload into the output area (physical address `output`), places the
// ELF segments and applies the relocation lists for `virtual_base`. Returns the
// entry offset (e_entry - 0x1000000), or all ones after a decoder failure once the
// callback returned. ELF and relocation failures halt through fatal_error_halt.
u64 unpack_and_relocate_kernel(u64 output, u64 virtual_base, decompress_error_callback error);

// The larger of decoded_size and kernel_memory_span rounded up to 2 MiB.
u64 kernel_needed_size();

// The placement checks of the main routine, in order: null when all pass, else the
// message of the first that fails. `image_address` is the run-time address of a
// byte inside the running image (the loader heap's area).
const char *check_load_addresses(u64 output, u64 virtual_base, u64 image_address, u64 needed_size);

// Empties the exception table: from then on every exception shuts the processor down.
void drop_idt();
