// Hosted stand-ins for the symbols the image's link defines. Tests set them per
// fixture: the payload, the build constants and the decoder's arena.
#include "extract/boot_memory.h"
#include "extract/extract.h"

extern "C" {
u32 payload_size;
u32 decoded_size;
u64 kernel_memory_span;
u64 kernel_code_span;
u64 relocation_limit;
const u8 *payload_start;
u8 *decoder_arena_start;
u8 *decoder_arena_end;
}

// The running image's variables are the tests' own: they reset them.
void clear_variables_above_boot_stack() {}
