// Fixed-width types for every stage of the image (real mode included) and the host.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

#define BOOT_PACKED __attribute__((packed))

// The image is one static position-independent program: everything it declares
// is resolved inside it, so calls and data references go direct, never through
// a GOT or PLT.
#if !defined(BOOT_HOSTED)
#pragma GCC visibility push(hidden)
#endif
