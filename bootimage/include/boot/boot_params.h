// The boot parameter block, the setup header and the records hung off them.
//
// These layouts are shared with boot loaders and with the kernel proper, so every
// member sits at a fixed offset; the static_asserts below pin each one. No logic
// lives here except the one append routine every setup_data writer uses.
#pragma once

#include "boot/types.h"

struct BOOT_PACKED screen_info {
    u8 orig_x;              // 0x00
    u8 orig_y;              // 0x01
    u16 ext_mem_k;          // 0x02
    u16 orig_video_page;    // 0x04
    u8 orig_video_mode;     // 0x06
    u8 orig_video_cols;     // 0x07
    u8 flags;               // 0x08
    u8 unused2;             // 0x09
    u16 orig_video_ega_bx;  // 0x0a
    u16 unused3;            // 0x0c
    u8 orig_video_lines;    // 0x0e
    u8 orig_video_isVGA;    // 0x0f
    u16 orig_video_points;  // 0x10
    u16 lfb_width;          // 0x12
    u16 lfb_height;         // 0x14
    u16 lfb_depth;          // 0x16
    u32 lfb_base;           // 0x18
    u32 lfb_size;           // 0x1c
    u16 cl_magic;           // 0x20
    u16 cl_offset;          // 0x22
    u16 lfb_linelength;     // 0x24
    u8 red_size;            // 0x26
    u8 red_pos;
    u8 green_size;
    u8 green_pos;
    u8 blue_size;
    u8 blue_pos;
    u8 rsvd_size;
    u8 rsvd_pos;            // 0x2d
    u16 vesapm_seg;         // 0x2e
    u16 vesapm_off;         // 0x30
    u16 pages;              // 0x32
    u16 vesa_attributes;    // 0x34
    u32 capabilities;       // 0x36
    u32 ext_lfb_base;       // 0x3a
    u8 _reserved[2];        // 0x3e
};

struct BOOT_PACKED apm_bios_info {
    u16 version;
    u16 cseg;
    u32 offset;
    u16 cseg_16;
    u16 dseg;
    u16 flags;
    u16 cseg_len;
    u16 cseg_16_len;
    u16 dseg_len;
};

struct BOOT_PACKED ist_info {
    u32 signature;
    u32 command;
    u32 event;
    u32 perf_level;
};

struct BOOT_PACKED sys_desc_table {
    u16 length;
    u8 table[14];
};

struct BOOT_PACKED olpc_ofw_header {
    u32 ofw_magic;
    u32 ofw_version;
    u32 cif_handler;
    u32 irq_desc_table;
};

struct BOOT_PACKED efi_info {
    u32 efi_loader_signature;  // 0x00 "EL64" or "EL32"
    u32 efi_systab;            // 0x04
    u32 efi_memdesc_size;      // 0x08
    u32 efi_memdesc_version;   // 0x0c
    u32 efi_memmap;            // 0x10
    u32 efi_memmap_size;       // 0x14
    u32 efi_systab_hi;         // 0x18
    u32 efi_memmap_hi;         // 0x1c
};

// The four signature bytes, read as a little-endian u32.
constexpr u32 EFI64_LOADER_SIGNATURE = 0x34364c45;  // "EL64"
constexpr u32 EFI32_LOADER_SIGNATURE = 0x32334c45;  // "EL32"

struct BOOT_PACKED setup_header {
    u8 setup_sects;              // 0x1f1
    u16 root_flags;              // 0x1f2
    u32 syssize;                 // 0x1f4
    u16 ram_size;                // 0x1f8
    u16 vid_mode;                // 0x1fa
    u16 root_dev;                // 0x1fc
    u16 boot_flag;               // 0x1fe
    u16 jump;                    // 0x200
    u32 header;                  // 0x202
    u16 version;                 // 0x206
    u32 realmode_swtch;          // 0x208
    u16 start_sys_seg;           // 0x20c
    u16 kernel_version;          // 0x20e
    u8 type_of_loader;           // 0x210
    u8 loadflags;                // 0x211
    u16 setup_move_size;         // 0x212
    u32 code32_start;            // 0x214
    u32 ramdisk_image;           // 0x218
    u32 ramdisk_size;            // 0x21c
    u32 bootsect_kludge;         // 0x220
    u16 heap_end_ptr;            // 0x224
    u8 ext_loader_ver;           // 0x226
    u8 ext_loader_type;          // 0x227
    u32 cmd_line_ptr;            // 0x228
    u32 initrd_addr_max;         // 0x22c
    u32 kernel_alignment;        // 0x230
    u8 relocatable_kernel;       // 0x234
    u8 min_alignment;            // 0x235
    u16 xloadflags;              // 0x236
    u32 cmdline_size;            // 0x238
    u32 hardware_subarch;        // 0x23c
    u64 hardware_subarch_data;   // 0x240
    u32 payload_offset;          // 0x248
    u32 payload_length;          // 0x24c
    u64 setup_data;              // 0x250
    u64 pref_address;            // 0x258
    u32 init_size;               // 0x260
    u32 handover_offset;         // 0x264
    u32 kernel_info_offset;      // 0x268
};

// Fixed values of the setup header.
constexpr u32 SETUP_HEADER_MAGIC = 0x53726448;  // "HdrS"
constexpr u16 BOOT_PROTOCOL_VERSION = 0x020f;
constexpr u16 BOOT_FLAG_SIGNATURE = 0xaa55;
constexpr u32 SETUP_HEADER_OFFSET = 0x1f1;      // in the file and in boot_params

// loadflags bits.
constexpr u8 LOADED_HIGH = 0x01;
constexpr u8 KASLR_FLAG = 0x02;
constexpr u8 CAN_USE_HEAP = 0x80;

// xloadflags bits.
constexpr u16 XLF_KERNEL_64 = 1u << 0;
constexpr u16 XLF_CAN_BE_LOADED_ABOVE_4G = 1u << 1;
constexpr u16 XLF_EFI_HANDOVER_32 = 1u << 2;
constexpr u16 XLF_EFI_HANDOVER_64 = 1u << 3;
constexpr u16 XLF_EFI_KEXEC = 1u << 4;
constexpr u16 XLF_5LEVEL = 1u << 5;
constexpr u16 XLF_5LEVEL_ENABLED = 1u << 6;

struct BOOT_PACKED boot_e820_entry {
    u64 addr;
    u64 size;
    u32 type;
};

enum e820_type : u32 {
    E820_TYPE_RAM = 1,
    E820_TYPE_RESERVED = 2,
    E820_TYPE_ACPI = 3,
    E820_TYPE_NVS = 4,
    E820_TYPE_UNUSABLE = 5,
    E820_TYPE_PMEM = 7,
    E820_TYPE_SOFT_RESERVED = 0xefffffff,
};

constexpr unsigned E820_MAX_ENTRIES_ZEROPAGE = 128;

// One disk record of the enhanced-disk-drive probe; its inner layout belongs to
// the probe code, the block only reserves its 82 bytes.
struct BOOT_PACKED edd_info {
    u8 device;
    u8 version;
    u16 interface_support;
    u16 legacy_max_cylinder;
    u8 legacy_max_head;
    u8 legacy_sectors_per_track;
    u8 params[74];
};

constexpr unsigned EDDMAXNR = 6;
constexpr unsigned EDD_MBR_SIG_MAX = 16;

struct BOOT_PACKED boot_params {
    struct screen_info screen_info;          // 0x000
    struct apm_bios_info apm_bios_info;      // 0x040
    u8 _pad2[4];                             // 0x054
    u64 tboot_addr;                          // 0x058
    struct ist_info ist_info;                // 0x060
    u64 acpi_rsdp_addr;                      // 0x070
    u8 _pad3[8];                             // 0x078
    u8 hd0_info[16];                         // 0x080
    u8 hd1_info[16];                         // 0x090
    struct sys_desc_table sys_desc_table;    // 0x0a0
    struct olpc_ofw_header olpc_ofw_header;  // 0x0b0
    u32 ext_ramdisk_image;                   // 0x0c0
    u32 ext_ramdisk_size;                    // 0x0c4
    u32 ext_cmd_line_ptr;                    // 0x0c8
    u8 _pad4[112];                           // 0x0cc
    u32 cc_blob_address;                     // 0x13c
    u8 edid_info[128];                       // 0x140
    struct efi_info efi_info;                // 0x1c0
    u32 alt_mem_k;                           // 0x1e0
    u32 scratch;                             // 0x1e4
    u8 e820_entries;                         // 0x1e8
    u8 eddbuf_entries;                       // 0x1e9
    u8 edd_mbr_sig_buf_entries;              // 0x1ea
    u8 kbd_status;                           // 0x1eb
    u8 secure_boot;                          // 0x1ec
    u8 _pad5[2];                             // 0x1ed
    u8 sentinel;                             // 0x1ef
    u8 _pad6[1];                             // 0x1f0
    struct setup_header hdr;                 // 0x1f1
    u8 _pad7[0x290 - 0x1f1 - sizeof(struct setup_header)];  // 0x26c
    u32 edd_mbr_sig_buffer[EDD_MBR_SIG_MAX]; // 0x290
    struct boot_e820_entry e820_table[E820_MAX_ENTRIES_ZEROPAGE];  // 0x2d0
    u8 _pad8[48];                            // 0xcd0
    struct edd_info eddbuf[EDDMAXNR];        // 0xd00
    u8 _pad9[276];                           // 0xeec
};

// setup_data list.
struct BOOT_PACKED setup_data {
    u64 next;
    u32 type;
    u32 len;
    u8 data[];
};

enum setup_data_kind : u32 {
    SETUP_DATA_MEMORY_TABLE_EXT = 1,
    SETUP_DATA_PCI_ROM = 3,
    SETUP_DATA_FIRMWARE_TABLES = 4,
    SETUP_DATA_DEVICE_PROPERTIES = 5,
    SETUP_DATA_CC_BLOB = 7,
    SETUP_DATA_INDIRECT = 0x80000000u,
};

struct BOOT_PACKED setup_indirect {
    u32 type;
    u32 reserved;
    u64 len;
    u64 addr;
};

struct BOOT_PACKED kernel_info {
    u32 signature;
    u32 fixed_size;
    u32 total_size;
    u32 setup_data_kind_limit;
};

constexpr u32 KERNEL_INFO_MAGIC = 0x506f544c;  // "LToP"
constexpr u32 KERNEL_INFO_SETUP_DATA_KIND_LIMIT = 0x80000009u;

// The members of boot_params that survive the scrub of a block whose sentinel is
// set; every other byte becomes zero.
struct boot_parameter_scrub_entry {
    u32 offset;
    u32 length;
};
constexpr unsigned BOOT_PARAMETER_SCRUB_COUNT = 20;
extern const boot_parameter_scrub_entry boot_parameter_scrub_table[BOOT_PARAMETER_SCRUB_COUNT];

// Zeroes every byte of the block outside the kept members.
void scrub_boot_parameters(struct boot_params *bp);

// Appends a record at physical address `record` (already filled, its next is set
// to 0 here) to the block's setup_data list, behind the last record a walk of the
// list yields (lib/setup_data_walk.h; reach_end as there). `access` maps a list
// address to a pointer the caller can reach (identity in the image).
void append_setup_data(struct boot_params *bp, u64 record, u64 reach_end, void *(*access)(u64 addr));

// Offsets and sizes shared with loaders and the kernel proper.
static_assert(sizeof(struct screen_info) == 64);
static_assert(offsetof(struct screen_info, orig_video_mode) == 0x06);
static_assert(offsetof(struct screen_info, orig_video_lines) == 0x0e);
static_assert(offsetof(struct screen_info, orig_video_points) == 0x10);
static_assert(offsetof(struct screen_info, lfb_base) == 0x18);
static_assert(offsetof(struct screen_info, cl_magic) == 0x20);
static_assert(offsetof(struct screen_info, lfb_linelength) == 0x24);
static_assert(offsetof(struct screen_info, red_size) == 0x26);
static_assert(offsetof(struct screen_info, vesapm_seg) == 0x2e);
static_assert(offsetof(struct screen_info, pages) == 0x32);
static_assert(offsetof(struct screen_info, capabilities) == 0x36);
static_assert(offsetof(struct screen_info, ext_lfb_base) == 0x3a);
static_assert(sizeof(struct apm_bios_info) == 20);
static_assert(sizeof(struct efi_info) == 32);
static_assert(offsetof(struct efi_info, efi_memmap_size) == 0x14);
static_assert(offsetof(struct efi_info, efi_memmap_hi) == 0x1c);
static_assert(sizeof(struct boot_e820_entry) == 20);
static_assert(sizeof(struct edd_info) == 82);
static_assert(sizeof(struct setup_data) == 16);
static_assert(sizeof(struct setup_indirect) == 24);
static_assert(sizeof(struct kernel_info) == 16);
static_assert(sizeof(struct setup_header) == 123);

#define BOOT_HDR_AT(member, off) \
    static_assert(SETUP_HEADER_OFFSET + offsetof(struct setup_header, member) == (off))
BOOT_HDR_AT(setup_sects, 0x1f1);
BOOT_HDR_AT(root_flags, 0x1f2);
BOOT_HDR_AT(syssize, 0x1f4);
BOOT_HDR_AT(ram_size, 0x1f8);
BOOT_HDR_AT(vid_mode, 0x1fa);
BOOT_HDR_AT(root_dev, 0x1fc);
BOOT_HDR_AT(boot_flag, 0x1fe);
BOOT_HDR_AT(jump, 0x200);
BOOT_HDR_AT(header, 0x202);
BOOT_HDR_AT(version, 0x206);
BOOT_HDR_AT(realmode_swtch, 0x208);
BOOT_HDR_AT(start_sys_seg, 0x20c);
BOOT_HDR_AT(kernel_version, 0x20e);
BOOT_HDR_AT(type_of_loader, 0x210);
BOOT_HDR_AT(loadflags, 0x211);
BOOT_HDR_AT(setup_move_size, 0x212);
BOOT_HDR_AT(code32_start, 0x214);
BOOT_HDR_AT(ramdisk_image, 0x218);
BOOT_HDR_AT(ramdisk_size, 0x21c);
BOOT_HDR_AT(bootsect_kludge, 0x220);
BOOT_HDR_AT(heap_end_ptr, 0x224);
BOOT_HDR_AT(ext_loader_ver, 0x226);
BOOT_HDR_AT(ext_loader_type, 0x227);
BOOT_HDR_AT(cmd_line_ptr, 0x228);
BOOT_HDR_AT(initrd_addr_max, 0x22c);
BOOT_HDR_AT(kernel_alignment, 0x230);
BOOT_HDR_AT(relocatable_kernel, 0x234);
BOOT_HDR_AT(min_alignment, 0x235);
BOOT_HDR_AT(xloadflags, 0x236);
BOOT_HDR_AT(cmdline_size, 0x238);
BOOT_HDR_AT(hardware_subarch, 0x23c);
BOOT_HDR_AT(hardware_subarch_data, 0x240);
BOOT_HDR_AT(payload_offset, 0x248);
BOOT_HDR_AT(payload_length, 0x24c);
BOOT_HDR_AT(setup_data, 0x250);
BOOT_HDR_AT(pref_address, 0x258);
BOOT_HDR_AT(init_size, 0x260);
BOOT_HDR_AT(handover_offset, 0x264);
BOOT_HDR_AT(kernel_info_offset, 0x268);
#undef BOOT_HDR_AT

static_assert(sizeof(struct boot_params) == 4096);
static_assert(offsetof(struct boot_params, apm_bios_info) == 0x040);
static_assert(offsetof(struct boot_params, _pad2) == 0x054);
static_assert(offsetof(struct boot_params, tboot_addr) == 0x058);
static_assert(offsetof(struct boot_params, ist_info) == 0x060);
static_assert(offsetof(struct boot_params, acpi_rsdp_addr) == 0x070);
static_assert(offsetof(struct boot_params, _pad3) == 0x078);
static_assert(offsetof(struct boot_params, hd0_info) == 0x080);
static_assert(offsetof(struct boot_params, hd1_info) == 0x090);
static_assert(offsetof(struct boot_params, sys_desc_table) == 0x0a0);
static_assert(offsetof(struct boot_params, olpc_ofw_header) == 0x0b0);
static_assert(offsetof(struct boot_params, ext_ramdisk_image) == 0x0c0);
static_assert(offsetof(struct boot_params, ext_ramdisk_size) == 0x0c4);
static_assert(offsetof(struct boot_params, ext_cmd_line_ptr) == 0x0c8);
static_assert(offsetof(struct boot_params, _pad4) == 0x0cc);
static_assert(offsetof(struct boot_params, cc_blob_address) == 0x13c);
static_assert(offsetof(struct boot_params, edid_info) == 0x140);
static_assert(offsetof(struct boot_params, efi_info) == 0x1c0);
static_assert(offsetof(struct boot_params, alt_mem_k) == 0x1e0);
static_assert(offsetof(struct boot_params, scratch) == 0x1e4);
static_assert(offsetof(struct boot_params, e820_entries) == 0x1e8);
static_assert(offsetof(struct boot_params, eddbuf_entries) == 0x1e9);
static_assert(offsetof(struct boot_params, edd_mbr_sig_buf_entries) == 0x1ea);
static_assert(offsetof(struct boot_params, kbd_status) == 0x1eb);
static_assert(offsetof(struct boot_params, secure_boot) == 0x1ec);
static_assert(offsetof(struct boot_params, _pad5) == 0x1ed);
static_assert(offsetof(struct boot_params, sentinel) == 0x1ef);
static_assert(offsetof(struct boot_params, _pad6) == 0x1f0);
static_assert(offsetof(struct boot_params, hdr) == 0x1f1);
static_assert(offsetof(struct boot_params, _pad7) == 0x26c);
static_assert(offsetof(struct boot_params, edd_mbr_sig_buffer) == 0x290);
static_assert(offsetof(struct boot_params, e820_table) == 0x2d0);
static_assert(offsetof(struct boot_params, _pad8) == 0xcd0);
static_assert(offsetof(struct boot_params, eddbuf) == 0xd00);
static_assert(offsetof(struct boot_params, _pad9) == 0xeec);
