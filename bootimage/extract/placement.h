// Where the kernel proper lives: a random 2 MiB-aligned physical address among
// the places where it fits, and a random virtual base for its mapping.
#pragma once

#include "boot/types.h"

constexpr u64 MINIMUM_CAP = 0x20000000;           // the minimum is never above 512 MiB
constexpr u64 MEMORY_LIMIT_4_LEVEL = 1ull << 46;
constexpr u64 MEMORY_LIMIT_5_LEVEL = 1ull << 52;
constexpr u64 VIRTUAL_WINDOW_BASE = 0x1000000;
constexpr u64 VIRTUAL_WINDOW_SPAN = 0x3f000000;  // the image ends at or below 1 GiB
constexpr u64 CMDLINE_KEEP_OUT_BOUND = 0x7ff;

extern "C" {
// The latest "hugepagesz" asked for 1 GiB pages.
extern bool one_gib_huge_pages;
}

void choose_load_addresses(const void *input, u64 input_size, u64 *output, u64 output_size, u64 *virt_addr);
