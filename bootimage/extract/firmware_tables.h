// The firmware's facts as a loader left them in the boot parameter block: the
// firmware kind, its system table, its configuration table and the vendor tables
// it names. Nothing here calls the firmware.
#pragma once

#include "boot/boot_params.h"
#include "boot/efi.h"
#include "boot/types.h"

enum firmware_kinds {
    FIRMWARE_KIND_64 = 0,
    FIRMWARE_KIND_32 = 1,
    FIRMWARE_KIND_NONE = 2,
};

// Offsets inside the firmware's system tables and configuration-table entries.
constexpr u64 SYSTAB64_NR_TABLES = 0x68;
constexpr u64 SYSTAB64_TABLES = 0x70;
constexpr u64 SYSTAB32_NR_TABLES = 0x40;
constexpr u64 SYSTAB32_TABLES = 0x44;
constexpr u64 CONFIG_TABLE64_ENTRY_SIZE = 24;
constexpr u64 CONFIG_TABLE32_ENTRY_SIZE = 20;
constexpr u64 CONFIG_TABLE_ADDRESS = 16;  // after the GUID
// The configuration-table address inside a firmware-tables record's payload.
constexpr u64 EFI_SETUP_DATA_TABLES = 0x10;

int firmware_kind(const boot_params *bp);
u64 firmware_system_table(const boot_params *bp);
// 0, or -22 when a pointer is null, there is no system table or no firmware.
[[nodiscard]] int firmware_config_table_span(const boot_params *bp, u64 *table, u32 *count);
// The vendor table registered under guid, 0 when absent.
u64 search_config_table(const boot_params *bp, u64 table, u32 count, efi_guid_t guid);
