// Fixed-width types, error numbers and allocation flags of the module's host.
// Nothing here may need a C library: the module is built freestanding.
#pragma once

typedef __UINT8_TYPE__ u8;
typedef __UINT16_TYPE__ u16;
typedef __UINT32_TYPE__ u32;
typedef __UINT64_TYPE__ u64;
typedef __INT8_TYPE__ s8;
typedef __INT16_TYPE__ s16;
typedef __INT32_TYPE__ s32;
typedef __INT64_TYPE__ s64;
typedef __UINTPTR_TYPE__ uptr;
typedef u32 gfp_t;

static_assert(sizeof(void *) == 8, "the host is a 64-bit machine");
static_assert(sizeof(long) == 8 && sizeof(int) == 4);

// Error numbers, negated in results. Hosted builds already have the same values
// from the C library; they must agree.
#ifndef EPERM
#define EPERM 1
#define ENOENT 2
#define E2BIG 7
#define ENOEXEC 8
#define ENOMEM 12
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define EINVAL 22
#define ERANGE 34
#define ENODATA 61
#define EBADMSG 74
#define EOPNOTSUPP 95
#define EADDRNOTAVAIL 99
#define ENOKEY 126
#define EKEYREJECTED 129
#endif
static_assert(EPERM == 1 && ENOENT == 2 && E2BIG == 7 && ENOEXEC == 8 && ENOMEM == 12);
static_assert(EFAULT == 14 && EBUSY == 16 && EEXIST == 17 && ENODEV == 19 && EINVAL == 22);
static_assert(ERANGE == 34 && ENODATA == 61 && EBADMSG == 74 && EOPNOTSUPP == 95);
static_assert(EADDRNOTAVAIL == 99 && ENOKEY == 126 && EKEYREJECTED == 129);

// The ordinary may-sleep allocation of the host.
inline constexpr gfp_t GFP_KERNEL = 0xCC0;
