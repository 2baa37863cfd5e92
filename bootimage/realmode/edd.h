// Records of the enhanced disk drive services (BIOS interrupt 0x13) as the
// stage reads them.
#pragma once

#include "boot/boot_params.h"
#include "boot/types.h"

// The get-drive-parameters result buffer (function 0x48) that an edd_info
// record carries in its params bytes. The stage sets `length` before the call
// and reads `bytes_per_sector` after it; everything else is the BIOS's.
struct BOOT_PACKED edd_device_params {
    u16 length;                  // 0x00
    u16 info_flags;              // 0x02
    u32 num_default_cylinders;   // 0x04
    u32 num_default_heads;       // 0x08
    u32 sectors_per_track;       // 0x0c
    u64 number_of_sectors;       // 0x10
    u16 bytes_per_sector;        // 0x18
    u32 dpte_ptr;                // 0x1a
    u16 key;                     // 0x1e
    u8 device_path_info_length;  // 0x20
    u8 reserved2;                // 0x21
    u16 reserved3;               // 0x22
    u8 host_bus_type[4];         // 0x24
    u8 interface_type[8];        // 0x28
    u8 interface_path[8];        // 0x30
    u8 device_path[16];          // 0x38
    u8 reserved4;                // 0x48
    u8 checksum;                 // 0x49
};
static_assert(sizeof(edd_device_params) == 74);
static_assert(offsetof(edd_device_params, bytes_per_sector) == 0x18);
static_assert(offsetof(edd_device_params, dpte_ptr) == 0x1a);
static_assert(offsetof(edd_device_params, device_path) == 0x38);
static_assert(sizeof(edd_info::params) == sizeof(edd_device_params));
static_assert(offsetof(edd_info, legacy_max_cylinder) == 4);
static_assert(offsetof(edd_info, legacy_sectors_per_track) == 7);
static_assert(offsetof(edd_info, params) == 8);

constexpr u8 EDD_FIRST_DRIVE = 0x80;
constexpr unsigned EDD_DRIVES = 16;  // 0x80-0x8F
constexpr u16 EDD_MBR_SIG_OFFSET = 0x1b8;
constexpr u16 MBR_BOOT_SIG_OFFSET = 0x1fe;
constexpr u16 MBR_BOOT_SIG = 0xaa55;
constexpr u16 EDD_MIN_SECTOR = 512;
