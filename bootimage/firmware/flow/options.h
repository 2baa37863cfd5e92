// Command-line options the firmware path honours itself, and the flags they set.
#pragma once

#include "boot/efi.h"

struct stub_option_flags_t {
    u8 nokaslr;
    u8 noinitrd;
    u8 no5lvl;
    u8 nochunk;
    u8 nosoftreserve;
    u8 disable_early_pci_dma;
};

enum framebuffer_request_kind : u32 {
    FB_REQUEST_NONE = 0,
    FB_REQUEST_MODE = 1,
    FB_REQUEST_RESOLUTION = 2,
    FB_REQUEST_AUTO = 3,
    FB_REQUEST_LIST = 4,
};

struct framebuffer_request_t {
    u32 kind;  // framebuffer_request_kind
    u32 mode_or_width;
    u32 height;
    s32 pixel_format;  // -1 any, 0 red-green-blue, 1 blue-green-red
    u8 depth;          // bits per pixel, 0 any
};

// Both live in the zero-initialised area: zero when the firmware path starts.
extern "C" {
extern stub_option_flags_t stub_option_flags;
extern framebuffer_request_t framebuffer_request;
}

// Scans a copy of (at most the first 2047 bytes of) the command line. Fails only
// when the copy cannot be allocated; a null command line changes nothing.
[[nodiscard]] efi_status_t scan_firmware_path_options(const char *cmdline);
// The comma-separated items after "efifb:" of a "video" option.
void parse_framebuffer_options(char *options);
bool has_prefix(const char *str, const char *prefix);
// True unless an "efi" list held "nosoftreserve".
extern "C" bool __efi_soft_reserve_enabled();
