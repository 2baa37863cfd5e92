/*
 * Finds a display through the firmware, switches its mode if asked to, and describes the result in
 * screen_info. set_up_screen is the entry: it clears the record, learns the size of the GOP handle
 * list, passes that to set_up_graphics_output, and turns to set_up_uga_graphics when that fails.
 * The GOP road picks a device, lets target_mode turn the global framebuffer_request into a mode
 * number, sets it, and reads the device again to fill the record. Filling ORs bits into
 * capabilities and so relies on the earlier clearing.
 */
#include "firmware/devices/graphics.h"

#include "boot/efi_device_protocols.h"
#include "firmware/flow/options.h"
#include "firmware/services/boot_services.h"
#include "firmware/services/console.h"
#include "lib/libc.h"

namespace {

constexpr u64 LISTING_WAIT_USEC = 10000000;

// The GOP instance and its mode record, whichever the firmware's width.
struct gop_view {
    void *gop;
    u32 max_mode;
    u32 mode;
    // Still points into the firmware's own mode record, unlike the numbers beside it, which are
    // copies. A view taken before a mode change must therefore not be used to describe the mode
    // after it.
    const efi_graphics_output_mode_info_t *info;
    u64 frame_buffer_base;
};

gop_view read_gop(void *gop)
{
    if (firmware_is_native()) {
        const auto *m = static_cast<efi_graphics_output_protocol_t *>(gop)->mode;
        return {gop, m->max_mode, m->mode,
                reinterpret_cast<const efi_graphics_output_mode_info_t *>(static_cast<uintptr_t>(m->info)),
                m->frame_buffer_base};
    }
    const auto *m = firmware_ptr32<efi_graphics_output_protocol_mode_32_t>(
        static_cast<efi_graphics_output_protocol_32_t *>(gop)->mode);
    return {gop, m->max_mode, m->mode, firmware_ptr32<const efi_graphics_output_mode_info_t>(m->info),
            m->frame_buffer_base};
}

bool usable(s32 pixel_format) { return pixel_format <= PIXEL_BIT_MASK; }

efi_handle_t handle_at(const void *buffer, u64 i)
{
    if (firmware_is_native())
        return reinterpret_cast<efi_handle_t>(static_cast<uintptr_t>(static_cast<const u64 *>(buffer)[i]));
    return firmware_ptr32<void>(static_cast<const u32 *>(buffer)[i]);
}

u64 handle_count(u64 size) { return size / (firmware_is_native() ? 8 : 4); }

// One QueryMode: a copy of the information, the firmware's block released.
bool query_mode(void *gop, u32 mode, efi_graphics_output_mode_info_t *out)
{
    efi_graphics_output_mode_info_t *info = nullptr;
    // The firmware allocates the block and leaves its release to the caller. A failed call or a
    // null block leaves *out unwritten.
    if (firmware_gop_query_mode(gop, mode, &info) != EFI_SUCCESS || !info)
        return false;
    memcpy(out, info, sizeof(*out));
    (void)firmware_free_pool(info);
    return true;
}

u8 bits_of(const efi_graphics_output_mode_info_t &info)
{
    return mode_bits_per_pixel(static_cast<u32>(info.pixel_format), info.pixel_information);
}

// A negative pixel_format and a zero depth in the request act as wildcards. A request for 1024x768
// with format -1 and depth 32 accepts both RGB and BGR modes of that size, since bits_of gives 32
// for either.
bool matches(const efi_graphics_output_mode_info_t &info, const framebuffer_request_t &r)
{
    return info.horizontal_resolution == r.mode_or_width && info.vertical_resolution == r.height &&
           (r.pixel_format < 0 || info.pixel_format == r.pixel_format) && (r.depth == 0 || r.depth == bits_of(info));
}

// Each failure reports its cause and gives back the current mode, which set_up_graphics_output
// takes as nothing to change.
u32 choose_mode_number(const gop_view &g)
{
    const u32 requested = framebuffer_request.mode_or_width;
    if (requested == g.mode)
        return g.mode;
    if (requested >= g.max_mode) {
        firmware_log(FW_LOG_ERROR "ERROR: Requested mode is invalid\n");
        return g.mode;
    }
    efi_graphics_output_mode_info_t info;
    if (!query_mode(g.gop, requested, &info)) {
        firmware_log(FW_LOG_ERROR "ERROR: Couldn't get mode information\n");
        return g.mode;
    }
    if (!usable(info.pixel_format)) {
        firmware_log(FW_LOG_ERROR "ERROR: Invalid PixelFormat\n");
        return g.mode;
    }
    return requested;
}

u32 choose_resolution(const gop_view &g)
{
    if (matches(*g.info, framebuffer_request))
        return g.mode;
    for (u32 m = 0; m < g.max_mode; m++) {
        if (m == g.mode)
            continue;
        efi_graphics_output_mode_info_t info;
        if (!query_mode(g.gop, m, &info) || !usable(info.pixel_format))
            continue;
        if (matches(info, framebuffer_request))
            return m;
    }
    firmware_log(FW_LOG_ERROR "ERROR: Couldn't find requested mode\n");
    return g.mode;
}

// Looks for the largest area and, among equal areas, the greatest pixel depth. It starts from the
// current mode and requires a strict gain, so a tie never causes a switch: from 1280x1024 at 32
// bits (1310720 pixels) a 1920x1080 mode (2073600) wins, but another 1280x1024 mode at 32 bits
// does not.
u32 choose_automatically(const gop_view &g)
{
    u32 best = g.mode;
    u32 best_area = g.info->horizontal_resolution * g.info->vertical_resolution;
    u8 best_bits = bits_of(*g.info);
    for (u32 m = 0; m < g.max_mode; m++) {
        if (m == g.mode)
            continue;
        efi_graphics_output_mode_info_t info;
        if (!query_mode(g.gop, m, &info) || !usable(info.pixel_format))
            continue;
        const u32 area = info.horizontal_resolution * info.vertical_resolution;
        const u8 bits = bits_of(info);
        if (area > best_area || (area == best_area && bits > best_bits)) {
            best = m;
            best_area = area;
            best_bits = bits;
        }
    }
    return best;
}

void list_modes(const gop_view &g)
{
    firmware_log("Available graphics modes are 0-%u\n", g.max_mode - 1);
    console_write_utf8("  * = current mode\n  - = unusable mode\n");
    for (u32 m = 0; m < g.max_mode; m++) {
        efi_graphics_output_mode_info_t info;
        if (!query_mode(g.gop, m, &info))
            continue;
        const char *name = "xxx";
        u8 depth = 0;
        switch (info.pixel_format) {
        case PIXEL_RGB_RESERVED_8BIT_PER_COLOR: name = "rgb"; break;
        case PIXEL_BGR_RESERVED_8BIT_PER_COLOR: name = "bgr"; break;
        case PIXEL_BIT_MASK: name = ""; depth = bits_of(info); break;
        case PIXEL_BLT_ONLY: name = "blt"; break;
        default: break;
        }
        // A depth of 0 printed with precision 0 gives no digits, so named formats end in their
        // name, as in 1024x768-rgb, while a bit-mask mode shows its depth instead, as in
        // 1024x768-16.
        firmware_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == g.mode ? '*' : ' ',
                     usable(info.pixel_format) ? ' ' : '-', info.horizontal_resolution, info.vertical_resolution,
                     name, depth);
    }
    console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    const efi_status_t status = wait_key_or_timeout(LISTING_WAIT_USEC, &key);
    // A timeout is an ordinary end of the wait. Another error may have come back at once, so a
    // plain stall keeps the listing readable for the same ten seconds.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        firmware_log(FW_LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
        (void)firmware_stall(LISTING_WAIT_USEC);
    }
}

u32 target_mode(const gop_view &g)
{
    switch (framebuffer_request.kind) {
    case FB_REQUEST_MODE: return choose_mode_number(g);
    case FB_REQUEST_RESOLUTION: return choose_resolution(g);
    case FB_REQUEST_AUTO: return choose_automatically(g);
    case FB_REQUEST_LIST: list_modes(g); return g.mode;
    default: return g.mode;
    }
}

void fill_screen_info(screen_info *si, const gop_view &g)
{
    const efi_graphics_output_mode_info_t &info = *g.info;
    si->orig_video_isVGA = VIDEO_TYPE_EFI;
    si->lfb_width = static_cast<u16>(info.horizontal_resolution);
    si->lfb_height = static_cast<u16>(info.vertical_resolution);
    // The base is split into two 32-bit halves: 0x4C0000000 gives lfb_base 0xC0000000 and
    // ext_lfb_base 4, and a nonzero upper half is announced by the capability bit.
    si->lfb_base = static_cast<u32>(g.frame_buffer_base);
    si->ext_lfb_base = static_cast<u32>(g.frame_buffer_base >> 32);
    if (si->ext_lfb_base)
        si->capabilities |= VIDEO_CAPABILITY_64BIT_BASE;
    si->pages = 1;
    if (info.pixel_format == PIXEL_BIT_MASK) {
        const efi_pixel_bitmask_t &m = info.pixel_information;
        mask_position_and_size(m.red_mask, &si->red_pos, &si->red_size);
        mask_position_and_size(m.green_mask, &si->green_pos, &si->green_size);
        mask_position_and_size(m.blue_mask, &si->blue_pos, &si->blue_size);
        mask_position_and_size(m.reserved_mask, &si->rsvd_pos, &si->rsvd_size);
        // The depth is the sum of the four field widths. Masks of 5, 6 and 5 bits with nothing
        // reserved give 16, and 1024 pixels per scan line then take 2048 bytes.
        si->lfb_depth = static_cast<u16>(si->red_size + si->green_size + si->blue_size + si->rsvd_size);
        si->lfb_linelength = static_cast<u16>((si->lfb_depth * info.pixels_per_scan_line) / 8);
    } else {
        si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
        si->green_pos = 8;
        si->rsvd_pos = 24;
        const bool rgb = info.pixel_format == PIXEL_RGB_RESERVED_8BIT_PER_COLOR;
        si->red_pos = rgb ? 0 : 16;
        si->blue_pos = rgb ? 16 : 0;
        si->lfb_depth = 32;
        // The line length follows pixels_per_scan_line, not the width, since a device may pad its
        // lines: 1366 visible pixels in lines of 1376 take 5504 bytes each.
        si->lfb_linelength = static_cast<u16>(info.pixels_per_scan_line * 4);
    }
    si->lfb_size = static_cast<u32>(si->lfb_height) * si->lfb_linelength;
    si->capabilities |= VIDEO_CAPABILITY_SKIP_QUIRKS;
}

}  // namespace

u8 mode_bits_per_pixel(u32 pixel_format, const efi_pixel_bitmask_t &masks)
{
    if (pixel_format != static_cast<u32>(PIXEL_BIT_MASK))
        return 32;
    const u32 all = masks.red_mask | masks.green_mask | masks.blue_mask | masks.reserved_mask;
    if (!all)
        return 0;
    // The span from the lowest to the highest set bit: masks 0xF800, 0x07E0 and 0x001F join to
    // 0xFFFF, giving 32 - 16 - 0 = 16. The builtins are undefined for 0, hence the check above.
    return static_cast<u8>(32 - __builtin_clz(all) - __builtin_ctz(all));
}

// Describes a mask of adjacent bits by its lowest bit and its width: 0x00FF0000 has 16 trailing
// and 8 leading zeros, so position 16 and size 32 - 8 - 16 = 8.
void mask_position_and_size(u32 mask, u8 *position, u8 *size)
{
    if (!mask) {
        *position = *size = 0;
        return;
    }
    *position = static_cast<u8>(__builtin_ctz(mask));
    *size = static_cast<u8>(32 - __builtin_clz(mask) - *position);
}

efi_status_t set_up_graphics_output(screen_info *si, const efi_guid_t *gop_guid, u64 size)
{
    void *buffer = nullptr;
    efi_status_t status = firmware_allocate_pool(EFI_LOADER_DATA, size, &buffer);
    if (status != EFI_SUCCESS)
        return status;
    u64 listed = size;
    status = firmware_locate_handle(ByProtocol, gop_guid, &listed, static_cast<efi_handle_t *>(buffer));
    if (status != EFI_SUCCESS) {
        (void)firmware_free_pool(buffer);
        return status;
    }

    // The first usable device that also carries the console-out protocol wins at once; failing
    // that, the first usable one is taken. The console pointer itself is not used, its presence
    // alone decides.
    void *chosen = nullptr;
    // Only the handles the second call wrote, never more than the buffer holds.
    const u64 handles = handle_count(listed < size ? listed : size);
    for (u64 i = 0; i < handles; i++) {
        const efi_handle_t h = handle_at(buffer, i);
        void *gop = nullptr;
        if (firmware_handle_protocol(h, gop_guid, &gop) != EFI_SUCCESS || !gop)
            continue;
        if (!usable(read_gop(gop).info->pixel_format))
            continue;
        void *console = nullptr;
        if (firmware_handle_protocol(h, &EFI_CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS) {
            chosen = gop;
            break;
        }
        if (!chosen)
            chosen = gop;
    }
    if (!chosen) {
        (void)firmware_free_pool(buffer);
        return EFI_NOT_FOUND;
    }

    const gop_view current = read_gop(chosen);
    const u32 target = target_mode(current);
    // Setting a mode may clear the screen, so it is skipped when the target is already in force. A
    // failure is logged and setup goes on with the mode the device has.
    if (target != current.mode && firmware_gop_set_mode(chosen, target) != EFI_SUCCESS)
        firmware_log(FW_LOG_ERROR "ERROR: Failed to set requested mode\n");

    // A fresh read is needed here: a mode change can alter the resolution, the line length and the
    // framebuffer address held in current.
    fill_screen_info(si, read_gop(chosen));
    (void)firmware_free_pool(buffer);
    return EFI_SUCCESS;
}

void set_up_uga_graphics(screen_info *si)
{
    u64 size = 0;
    if (firmware_locate_handle(ByProtocol, &UGA_DRAW_PROTOCOL_GUID, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
        return;
    void *buffer = nullptr;
    if (firmware_allocate_pool(EFI_LOADER_DATA, size, &buffer) != EFI_SUCCESS)
        return;
    u64 listed = size;
    if (firmware_locate_handle(ByProtocol, &UGA_DRAW_PROTOCOL_GUID, &listed, static_cast<efi_handle_t *>(buffer)) !=
        EFI_SUCCESS) {
        (void)firmware_free_pool(buffer);
        return;
    }

    u32 width = 0, height = 0;
    bool first_met = false;
    // Only the handles the second call wrote, never more than the buffer holds.
    const u64 handles = handle_count(listed < size ? listed : size);
    for (u64 i = 0; i < handles; i++) {
        const efi_handle_t h = handle_at(buffer, i);
        void *uga = nullptr;
        if (firmware_handle_protocol(h, &UGA_DRAW_PROTOCOL_GUID, &uga) != EFI_SUCCESS || !uga)
            continue;
        void *pci = nullptr;
        const bool has_pci = firmware_handle_protocol(h, &PCI_IO_PROTOCOL_GUID, &pci) == EFI_SUCCESS;
        u32 w = 0, hgt = 0, depth = 0, refresh = 0;
        if (firmware_uga_get_mode(uga, &w, &hgt, &depth, &refresh) != EFI_SUCCESS)
            continue;
        // The first device that answers supplies the size, and a later one replaces it only if it
        // also has PCI I/O, which ends the search. With 800x600 on a device without PCI I/O and
        // 1024x768 on a later one with it, 1024x768 is used.
        if (!first_met) {
            width = w;
            height = hgt;
            if (has_pci)
                break;
            first_met = true;
        } else if (has_pci) {
            width = w;
            height = hgt;
            break;
        }
    }
    // Without a size the record stays as it was. Otherwise the layout is fixed at 32 bits with
    // blue lowest, and no framebuffer address is filled in.
    if (width || height) {
        si->orig_video_isVGA = VIDEO_TYPE_EFI;
        si->lfb_depth = 32;
        si->lfb_width = static_cast<u16>(width);
        si->lfb_height = static_cast<u16>(height);
        si->red_size = 8;
        si->red_pos = 16;
        si->green_size = 8;
        si->green_pos = 8;
        si->blue_size = 8;
        si->blue_pos = 0;
        si->rsvd_size = 8;
        si->rsvd_pos = 24;
    }
    (void)firmware_free_pool(buffer);
}

void set_up_screen(screen_info *si)
{
    memset(si, 0, sizeof(*si));
    u64 size = 0;
    const efi_status_t status = firmware_locate_handle(ByProtocol, &GRAPHICS_OUTPUT_PROTOCOL_GUID, &size, nullptr);
    if (status == EFI_SUCCESS)
        return;
    // set_up_graphics_output writes the record just before it succeeds, so after its failure UGA
    // still starts from a cleared one.
    if (status == EFI_BUFFER_TOO_SMALL && set_up_graphics_output(si, &GRAPHICS_OUTPUT_PROTOCOL_GUID, size) == EFI_SUCCESS)
        return;
    set_up_uga_graphics(si);
}
