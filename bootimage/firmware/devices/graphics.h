// The display for the kernel proper: a Graphics Output Protocol device set to
// the requested mode and described in screen_info, or the older UGA Draw
// Protocol's resolution.
#pragma once

#include "boot/boot_params.h"
#include "boot/efi_protocols.h"

// `size` is the byte count a LocateHandle of the GOP handles reported.
// EFI_NOT_FOUND without a usable device; mode-level problems are reported and
// leave the current mode.
efi_status_t set_up_graphics_output(screen_info *si, const efi_guid_t *gop_guid, u64 size);
void set_up_uga_graphics(screen_info *si);
// The flow's graphics step: clears screen_info and tries GOP, then UGA.
void set_up_screen(screen_info *si);

u8 mode_bits_per_pixel(u32 pixel_format, const efi_pixel_bitmask_t &masks);
void mask_position_and_size(u32 mask, u8 *position, u8 *size);
