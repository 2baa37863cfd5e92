// The firmware boot flow: from the firmware's entry to the jump into the kernel
// proper, and the ways back to the firmware.
#pragma once

#include "boot/boot_params.h"
#include "boot/efi.h"

extern "C" {
// Image-wide pointers of the firmware path, zero until the flow sets them.
extern void *loaded_image_ptr;      // this image's loaded-image protocol, or null
extern void *dxe_services_ptr;      // the DXE services table, or null
extern void *memory_attribute_ptr;  // the memory-attribute protocol, or null
extern const char *kaslr_keyword_found;

extern const char kaslr_disabling_keywords[4][14];

// The 64-bit PE entry point. Returns to the firmware only with a status the
// firmware is to see (a system table that is none, or through Exit).
efi_status_t EFIAPI firmware_image_entry(efi_handle_t handle, void *system_table);
// The 64-bit handover entry (System V arguments): the loader's own block.
efi_status_t handover_entry_64(efi_handle_t handle, void *system_table, boot_params *bp);

// The boot flow. It ends in the kernel proper or in the firmware; it returns
// only EFI_INVALID_PARAMETER, for a system table without a valid signature,
// since nothing can be called through such a table.
efi_status_t efi_stub_entry(efi_handle_t handle, void *system_table, boot_params *bp);
[[noreturn]] void exit_to_firmware(efi_handle_t handle, efi_status_t status);
void report_decompression_error(const char *message);

// Set on the firmware path while boot services work: the extraction's fatal stop
// calls it instead of halting silently. It reports the message through the
// firmware log and leaves through the flow's failure path with EFI_LOAD_ERROR.
// The extraction's console owns the variable.
extern void (*fatal_error_redirect)(const char *message);

// Platform steps the host tests replace: the jump into the kernel proper (RSI =
// the block) and the clearing of the image's zero-initialised area.
[[noreturn]] void stub_enter_kernel(u64 entry, boot_params *bp);
void clear_zero_initialised_area();
}

// The first keyword of kaslr_disabling_keywords whose first occurrence starts
// the command line or follows a blank, or null.
const char *find_kaslr_disabling_keyword(const char *cmdline);
// The randomised virtual base for a 64-bit seed.
u64 virtual_base_from_seed(u64 seed);
// The placement size: the larger of decoded_size and kernel_memory_span, in 2 MiB.
u64 stub_allocation_size();
