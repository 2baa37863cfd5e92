// The seam between the extraction benchmark and the unpackers it times.
//
// Each unpacker is the extraction stage's payload unpacking as the image builds
// it: its freestanding objects, the image library with one set of memory
// routines and the static decoder library, linked into one relocatable object
// whose only global symbols are the two entries below, renamed per unpacker.
// Nothing in it binds to the host's C library.
#pragma once

#include "boot/types.h"

struct unpack_blob_payload {
    const u8 *bytes;  // the payload, size trailer included
    u32 size;
    u32 decoded_size;
    u64 kernel_memory_span;
    u64 kernel_code_span;
    u64 relocation_limit;
    u64 decoder_memory;  // the packer's figure of what the decoder allocates
};

// Called for every stop of the unpacker (decoder failures and fatal errors
// alike) and for its warnings; a stop must not return.
typedef void (*unpack_blob_report)(const char *message);

// Defines the entries of one unpacker as PREFIX_load and PREFIX_run.
#define UNPACK_BLOB_ENTRIES(prefix)                                                          \
    extern "C" {                                                                             \
    /* Copies the payload and its constants into the unpacker's link areas: null,  */       \
    /* or why the payload does not fit them. */                                              \
    const char *prefix##_load(const unpack_blob_payload *payload, unpack_blob_report stop,  \
                              unpack_blob_report warn);                                      \
    /* unpack_and_relocate_kernel for an output area at that address. */                     \
    u64 prefix##_run(u64 output, u64 virtual_base);                                          \
    }
