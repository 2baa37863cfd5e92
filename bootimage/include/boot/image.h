// What the protected-mode image provides to the code it carries, and what it
// calls. The image's linker script defines every symbol below; host tests that
// link image code define their own.
//
// Layout facts every stage relies on:
//   - `_head` is the first byte of the protected-mode image: the 32-bit entry.
//     The 64-bit entry lies exactly 0x200 bytes after it.
//   - `compressed_payload` is the payload (.xz stream followed by its u32 size
//     trailer), `payload_size` bytes long, inside the running image.
//   - the decoder arena is part of the zero-initialised area: it is cleared by
//     the relocated continuation before the extraction main routine runs.
#pragma once

#include "boot/boot_params.h"
#include "boot/types.h"

extern "C" {

// First byte of the protected-mode image (run-time address via &_head).
extern u8 _head[];

// The compressed payload as it lies in the running image.
extern const u8 compressed_payload[];

// Build constants of this image, computed from the payload and the kernel it
// carries. They are data words of the image's read-only data.
extern const u32 payload_size;        // bytes of the payload, size trailer included
extern const u32 decoded_size;        // bytes of decoded data (the trailer's value)
extern const u64 kernel_memory_span;  // kernel's first byte to the end of its bss
extern const u64 kernel_code_span;    // kernel's first byte to its read-only data
extern const u64 relocation_limit;    // highest offset a relocation may patch

// Working memory of the decoder: [decoder_arena_start, decoder_arena_end),
// 16-byte aligned, zero when the extraction main routine starts.
extern u8 decoder_arena_start[];
extern u8 decoder_arena_end[];

// The extraction main routine: decodes and places the kernel proper and returns
// the address to enter it at. Called once by the relocated continuation, after
// the image has moved itself, applied its own relocations and run its
// constructors.
u64 boot_decompress_main(boot_params *bp, u64 output);

// The protected-mode entries (assembly). Neither returns.
[[noreturn]] void boot_entry_32();
[[noreturn]] void boot_entry_64();
}
