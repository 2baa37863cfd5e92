// The image's own string and memory routines.
//
// In the image these are the plain C names: the image has no C library, and the
// decoder library links against them. In hosted builds (host tests) they are
// renamed with a bootlib_ prefix so that they never collide with the host's C
// library; code of the image calls them by their plain names either way.
// Host test files should include system headers before this one.
#pragma once

#include "boot/types.h"

#if defined(BOOT_HOSTED)
#define BOOT_LIBC(name) bootlib_##name
#else
#define BOOT_LIBC(name) name
#endif

extern "C" {
void *BOOT_LIBC(memcpy)(void *dst, const void *src, size_t count);
void *BOOT_LIBC(memmove)(void *dst, const void *src, size_t count);
void *BOOT_LIBC(memset)(void *dst, int value, size_t count);
int BOOT_LIBC(memcmp)(const void *a, const void *b, size_t count);
size_t BOOT_LIBC(strlen)(const char *s);
size_t BOOT_LIBC(strnlen)(const char *s, size_t max);
int BOOT_LIBC(strcmp)(const char *a, const char *b);
int BOOT_LIBC(strncmp)(const char *a, const char *b, size_t count);
char *BOOT_LIBC(strchr)(const char *s, int c);
char *BOOT_LIBC(strstr)(const char *haystack, const char *needle);
}

#if defined(BOOT_HOSTED)
#define memcpy bootlib_memcpy
#define memmove bootlib_memmove
#define memset bootlib_memset
#define memcmp bootlib_memcmp
#define strlen bootlib_strlen
#define strnlen bootlib_strnlen
#define strcmp bootlib_strcmp
#define strncmp bootlib_strncmp
#define strchr bootlib_strchr
#define strstr bootlib_strstr
#endif
