// The firmware memory map, the exit from boot services and the conversion of the
// final map into the boot parameter block's memory table.
#pragma once

#include "boot/boot_params.h"
#include "boot/efi_protocols.h"

typedef efi_status_t (*exit_boot_callback)(memory_map_snapshot *map, void *context);

struct exit_boot_context {
    boot_params *bp;
    efi_info *info;
};

// A new snapshot of the current map with room for eight more descriptors; when
// publishing it is installed as a configuration table (ACPI-reclaim pool).
[[nodiscard]] efi_status_t fetch_memory_map(memory_map_snapshot **out, bool publish);
// Fetches and publishes the map, lets the callback record it, and leaves boot
// services, refetching once into the same buffer on a stale map key.
[[nodiscard]] efi_status_t leave_boot_services(efi_handle_t handle, void *context,
                                               exit_boot_callback callback);
// Fills efi_info of the context from the snapshot. Always 0.
efi_status_t record_firmware_memory_map(memory_map_snapshot *map, void *context);

// The e820 type of a firmware memory type; false for types without an entry.
bool e820_type_for(u32 firmware_type, u64 attribute, u32 *type);

// Writes the map that efi_info names into e820_table, the entries past 128 into
// the extension (a pool record of extension_size bytes, or null), and links the
// extension at the end of setup_data when used. Runs after boot services are
// gone: when the table outgrows the room, the entries that do not fit are left
// out (memory the kernel never learns of is memory it never uses) and `*dropped`
// counts them.
void convert_memory_map(boot_params *bp, setup_data *extension, u64 extension_size,
                        u32 *dropped);

// The exit_boot step of the boot flow: sizes and allocates the extension, leaves
// boot services and converts the map. A failure is returned while boot services
// still work.
[[nodiscard]] efi_status_t exit_boot(boot_params *bp, efi_handle_t handle);

// What the last exit_boot left out of the table for want of room (0 normally).
extern u32 memory_map_entries_dropped;
