// The ACPI root pointer for the kernel proper, and the memory ranges the SRAT
// does not mark hot-pluggable.
#pragma once

#include "boot/efi.h"
#include "boot/types.h"

// Layouts of the published ACPI records, only as far as they are read here.
constexpr u64 ACPI_RSDP_REVISION = 0x0f;
constexpr u64 ACPI_RSDP_RSDT = 0x10;
constexpr u64 ACPI_RSDP_XSDT = 0x18;
constexpr u32 ACPI_RSDP_CHECKSUM_LENGTH = 20;
constexpr u32 ACPI_RSDP_XCHECKSUM_LENGTH = 36;
constexpr u64 ACPI_TABLE_HEADER_SIZE = 36;
constexpr u64 ACPI_TABLE_LENGTH = 4;
constexpr u64 ACPI_SRAT_HEADER_SIZE = 48;
constexpr u8 ACPI_SRAT_TYPE_MEMORY_AFFINITY = 1;
constexpr u64 ACPI_SRAT_MEM_BASE = 8;
constexpr u64 ACPI_SRAT_MEM_LENGTH = 0x10;
constexpr u64 ACPI_SRAT_MEM_FLAGS = 0x1c;
constexpr u32 ACPI_SRAT_MEM_HOT_PLUGGABLE = 1u << 1;

// Legacy places to look for the root pointer.
constexpr u64 BIOS_EBDA_SEGMENT = 0x40e;
constexpr u64 EBDA_SCAN_LENGTH = 0x400;
constexpr u64 BIOS_ROM_START = 0xe0000;
constexpr u64 BIOS_ROM_END = 0x100000;

// The configuration-table GUIDs of the ACPI 2.0 and the ACPI 1.0 root pointer,
// as firmware publishes them (8868e871-e4f1-11d3-bc22-0080c73c8881 and
// eb9d2d30-2d88-11d3-9a16-0090273fc14d).
constexpr efi_guid_t ACPI_20_TABLE_GUID = {0x8868e871, 0xe4f1, 0x11d3,
                                           {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr efi_guid_t ACPI_TABLE_GUID = {0xeb9d2d30, 0x2d88, 0x11d3,
                                        {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// Physical address of the root pointer, 0 when none was found.
u64 find_acpi_root_pointer();
// Fills srat_fixed_ranges; 0 means no restriction.
int gather_srat_fixed_ranges();
