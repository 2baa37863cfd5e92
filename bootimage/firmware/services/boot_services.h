// Boot services and protocol calls of the boot flow, in either call form (see
// firmware_call.h). On 32-bit firmware every location that the firmware fills
// with a UINTN, pointer or handle has its upper half cleared before the call.
#pragma once

#include "boot/efi_protocols.h"
#include "firmware/services/firmware_call.h"

efi_status_t firmware_allocate_pages(efi_allocate_type_t type, efi_memory_type_t memory_type,
                                     u64 pages, u64 *address);
efi_status_t firmware_free_pages(u64 address, u64 pages);
// Size, key, descriptor size are u64 locations whatever the firmware's width.
efi_status_t firmware_get_memory_map(u64 *map_size, void *descriptors, u64 *map_key,
                                     u64 *desc_size, u32 *desc_version);
efi_status_t firmware_allocate_pool(efi_memory_type_t pool_type, u64 size, void **buffer);
efi_status_t firmware_free_pool(void *buffer);
efi_status_t firmware_handle_protocol(efi_handle_t handle, const efi_guid_t *protocol,
                                      void **interface);
efi_status_t firmware_locate_protocol(const efi_guid_t *protocol, void **interface);
efi_status_t firmware_locate_handle(efi_locate_search_type_t search, const efi_guid_t *protocol,
                                    u64 *buffer_size, efi_handle_t *buffer);
// *path advances past the part of the path the handle's device covers.
efi_status_t firmware_locate_device_path(const efi_guid_t *protocol, const void **path,
                                         efi_handle_t *device);
efi_status_t firmware_install_configuration_table(const efi_guid_t *guid, void *table);
efi_status_t firmware_exit_boot_services(efi_handle_t handle, u64 map_key);
// Exit(handle, status, 0, no data); on 32-bit firmware the status is narrowed.
efi_status_t firmware_exit(efi_handle_t handle, efi_status_t status);

// Protocol calls; `protocol` is the instance LocateProtocol returned, in the
// layout of the firmware's width.
efi_status_t firmware_get_rng(void *protocol, const efi_guid_t *algorithm, u64 size, u8 *buffer);
efi_status_t firmware_hash_log_extend_event(void *protocol, u64 flags, u64 address, u64 size,
                                            void *event);
// LoadFile of a load-file-2 instance; *size is a u64 location either way.
efi_status_t firmware_load_file2(void *protocol, const void *path, u64 *size, void *buffer);
// GetEventLog of the TCG2 protocol; location and last entry are 64-bit either way.
efi_status_t firmware_get_event_log(void *protocol, u32 format, u64 *location, u64 *last_entry,
                                    efi_boolean_t *truncated);

// Runtime variable services. Names of at most VARIABLE_NAME_LIMIT units
// (NUL included) on 32-bit firmware.
constexpr u32 VARIABLE_NAME_LIMIT = 64;
efi_status_t firmware_get_variable(const efi_char16_t *name, const efi_guid_t *vendor, u32 *attributes,
                                   u64 *size, void *data);
efi_status_t firmware_set_variable(const efi_char16_t *name, const efi_guid_t *vendor, u32 attributes,
                                   u64 size, const void *data);
efi_status_t firmware_stall(u64 microseconds);

// Graphics protocol calls. *info is the firmware's pool block, in the one
// layout both widths share.
efi_status_t firmware_gop_query_mode(void *gop, u32 mode, efi_graphics_output_mode_info_t **info);
efi_status_t firmware_gop_set_mode(void *gop, u32 mode);
efi_status_t firmware_uga_get_mode(void *uga, u32 *width, u32 *height, u32 *depth, u32 *refresh);

// The firmware's vendor string and system-table revision.
const efi_char16_t *firmware_vendor();
u32 firmware_table_revision();
