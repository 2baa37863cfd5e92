// Video mode selection of the real-mode stage: mode numbers, the three mode
// drivers (VGA text, VESA BIOS extension, plain BIOS modes), their shared state
// and the VBE blocks they read.
#pragma once

#include "boot/types.h"
#include "realmode/realmode.h"

// Mode numbers as a loader writes them into vid_mode and the menu returns them.
constexpr u16 VIDEO_MODE_NORMAL = 0xffff;    // same as VIDEO_80x25
constexpr u16 VIDEO_MODE_EXTENDED = 0xfffe;  // same as VIDEO_8POINT
constexpr u16 VIDEO_MODE_ASK = 0xfffd;
constexpr u16 VIDEO_80x25 = 0x0f00;
constexpr u16 VIDEO_8POINT = 0x0f01;
constexpr u16 VIDEO_80x43 = 0x0f02;
constexpr u16 VIDEO_80x28 = 0x0f03;
constexpr u16 VIDEO_CURRENT_MODE = 0x0f04;
constexpr u16 VIDEO_80x30 = 0x0f05;
constexpr u16 VIDEO_80x34 = 0x0f06;
constexpr u16 VIDEO_80x60 = 0x0f07;
constexpr u16 VIDEO_FIRST_BIOS = 0x0100;
constexpr u16 VIDEO_FIRST_VESA = 0x0200;
constexpr u16 VIDEO_RECALC = 0x8000;

struct video_mode_entry {
    u16 mode;   // 0: the entry is named by (y x 256) + x
    u16 x;      // columns, or width in pixels
    u16 y;      // rows, or height in pixels
    u16 depth;  // bits per pixel, 0 for text
};
static_assert(sizeof(video_mode_entry) == 8);

// Whether an entry takes a place in the numbering of modes. The menu's keys
// and the positions the dispatcher resolves follow this one rule, so a key
// always picks the mode listed beside it.
inline bool video_mode_visible(const video_mode_entry &e) { return e.x != 0 && e.y != 0; }

struct video_driver {
    const char *name;
    int (*set_mode)(const video_mode_entry *mode);
    int (*probe)();
    const video_mode_entry *modes;
    int mode_count;
    int scan_only;
    u16 extra_first;
    u16 extra_count;
};
constexpr int VIDEO_DRIVER_COUNT = 3;
// VGA, VESA, BIOS: the order of the menu and of the dispatcher's walk.
extern video_driver video_drivers[VIDEO_DRIVER_COUNT];

struct saved_screen {
    u32 columns, rows, cursor_x, cursor_y;
    u16 *data;  // null: nothing saved
};

extern int video_adapter;         // 0 CGA/MDA/HGC, 1 EGA, 2 VGA
extern int graphics_mode_active;  // a VBE graphics mode is set
extern int screen_restore_needed;
extern int forced_columns, forced_rows;
extern u16 text_video_segment;
extern saved_screen saved_text_screen;
extern u8 video_probed[2];

// Selection, dispatch and text-mode bookkeeping.
int set_video_mode(u16 mode);
void probe_video_drivers(int scan);
int video_mode_defined(u16 mode);
void record_text_mode();
void record_cursor_position();
u16 vga_crt_port();
u8 indexed_port_read(u16 port, u8 index);
void indexed_port_write(u8 value, u16 port, u8 index);
u16 video_menu();
void save_text_screen();
void restore_text_screen();

// The drivers.
int vga_text_probe();
int vga_text_set_mode(const video_mode_entry *mode);
int vbe_driver_probe();
int vbe_driver_set_mode(const video_mode_entry *mode);
int bios_video_probe();
int bios_video_set_mode(const video_mode_entry *mode);
int bios_set_mode(u8 mode);
void read_display_identification();

// The VBE controller information block (function 0x4F00), in its 256-byte form
// (the block is not marked "VBE2", so the BIOS fills no more). The BIOS may put
// the mode list inside the block itself: it is kept as filled.
struct BOOT_PACKED vbe_controller_info {
    u8 signature[4];   // 0x00 "VESA"
    u16 version;       // 0x04
    u32 oem_string;    // 0x06
    u32 capabilities;  // 0x0a
    u16 modes_off;     // 0x0e
    u16 modes_seg;     // 0x10
    u16 total_memory;  // 0x12, in 64 KiB units
    u8 _rest[0x100 - 0x14];
};
static_assert(offsetof(vbe_controller_info, version) == 0x04);
static_assert(offsetof(vbe_controller_info, capabilities) == 0x0a);
static_assert(offsetof(vbe_controller_info, modes_off) == 0x0e);
static_assert(offsetof(vbe_controller_info, total_memory) == 0x12);
static_assert(sizeof(vbe_controller_info) == 256);

// The VBE mode information block (function 0x4F01).
struct BOOT_PACKED vbe_mode_info {
    u16 attributes;        // 0x00
    u8 _win[0x10 - 0x02];
    u16 bytes_per_line;    // 0x10
    u16 width;             // 0x12
    u16 height;            // 0x14
    u8 char_width;         // 0x16
    u8 char_height;        // 0x17
    u8 planes;             // 0x18
    u8 bits_per_pixel;     // 0x19
    u8 banks;              // 0x1a
    u8 memory_model;       // 0x1b
    u8 bank_size;          // 0x1c
    u8 image_pages;        // 0x1d
    u8 _reserved1e;        // 0x1e
    u8 masks[8];           // 0x1f: red size, red position, green ..., reserved position
    u8 direct_color_info;  // 0x27
    u32 lfb_address;       // 0x28
    u8 _rest[0x100 - 0x2c];
};
static_assert(offsetof(vbe_mode_info, bytes_per_line) == 0x10);
static_assert(offsetof(vbe_mode_info, planes) == 0x18);
static_assert(offsetof(vbe_mode_info, memory_model) == 0x1b);
static_assert(offsetof(vbe_mode_info, image_pages) == 0x1d);
static_assert(offsetof(vbe_mode_info, masks) == 0x1f);
static_assert(offsetof(vbe_mode_info, lfb_address) == 0x28);
static_assert(sizeof(vbe_mode_info) == 256);

extern vbe_controller_info vbe_controller;
extern vbe_mode_info vbe_mode;
