// The initial RAM disk: from a load-file-2 device that a boot loader installed,
// or from files named by "initrd=" in the load options, published as a
// configuration table for the kernel proper.
#pragma once

#include "boot/efi_protocols.h"

// 0 also when there is no initial RAM disk; *out is written only when one was
// published. loaded_image is the 64-bit loaded-image record, or null.
[[nodiscard]] efi_status_t load_initial_ramdisk(const void *loaded_image, u64 soft_limit, u64 hard_limit,
                                                orvek_efi_initrd **out);

// Reads and joins the files named by every `prefix` option of the load options
// from the image's own volume. EFI_NOT_READY when they hold no byte at all.
[[nodiscard]] efi_status_t load_files_from_option(const void *loaded_image, const efi_char16_t *prefix,
                                                  u64 prefix_size, u64 soft_limit, u64 hard_limit,
                                                  u64 *address, u64 *size);

extern const initrd_vendor_media_path initrd_media_path;
