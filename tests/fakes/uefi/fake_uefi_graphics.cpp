// The fake's graphics devices: GOP devices with a mode list, UGA Draw devices
// with one resolution.
#include <cstring>

#include "boot/efi_device_protocols.h"
#include "tests/fakes/uefi/fake_uefi_internal.h"

using fake_uefi_detail::as_u64;

namespace {

// Plays the firmware side of display discovery and mode setting. add_gop and add_uga build a
// device with a 64-bit and a 32-bit interface and install both on a new handle. Calls through
// either interface reach the same gop_ or uga_ method, which finds the device by comparing `self`
// with both interface addresses. gop_device::sync copies the device's state into the structures
// the program reads, so it has to run after a change to the modes, the current mode or the frame
// buffer.
efi_status_t EFIAPI query_mode_64(efi_graphics_output_protocol_t *self, u32 mode, u64 *size,
                                  efi_graphics_output_mode_info_t **info)
{
    return fake_uefi::current().gop_query_mode(as_u64(self), mode, as_u64(size), as_u64(info));
}
efi_status_t EFIAPI set_mode_64(efi_graphics_output_protocol_t *self, u32 mode)
{
    return fake_uefi::current().gop_set_mode(as_u64(self), mode);
}
efi_status_t EFIAPI uga_get_mode_64(efi_uga_draw_protocol_t *self, u32 *w, u32 *h, u32 *d, u32 *r)
{
    return fake_uefi::current().uga_get_mode(as_u64(self), as_u64(w), as_u64(h), as_u64(d), as_u64(r));
}

}  // namespace

// Both mode structures point at the same info block, so one copy serves both forms. If `current`
// is outside the mode list, the block keeps its earlier contents while the mode number is still
// published.
void fake_uefi::gop_device::sync()
{
    if (current < modes.size())
        *info = modes[current];
    mode64.max_mode = static_cast<uint32_t>(modes.size());
    mode64.mode = current;
    mode64.info = as_u64(info);
    mode64.size_of_info = sizeof(*info);
    mode64.frame_buffer_base = frame_buffer_base;
    mode32->max_mode = mode64.max_mode;
    mode32->mode = current;
    mode32->info = static_cast<uint32_t>(as_u64(info));
    mode32->size_of_info = sizeof(*info);
    mode32->frame_buffer_base = frame_buffer_base;
}

fake_uefi::gop_device &fake_uefi::add_gop(std::vector<efi_graphics_output_mode_info_t> modes, uint32_t current,
                                          uint64_t frame_buffer_base, bool console_out)
{
    gops.emplace_back();
    gop_device &d = gops.back();
    // The counter is raised first and the new value used. GOP and UGA devices share it, so their
    // handles do not collide.
    d.handle = next_device_handle += 0x100;
    d.modes = std::move(modes);
    d.current = current;
    d.frame_buffer_base = frame_buffer_base;
    // The info block and the 32-bit structures come from low memory because their addresses must
    // fit 32-bit fields. They have to exist before sync writes through them.
    d.info = static_cast<efi_graphics_output_mode_info_t *>(low_alloc(sizeof(efi_graphics_output_mode_info_t)));
    d.mode32 = static_cast<efi_graphics_output_protocol_mode_32_t *>(low_alloc(sizeof(*d.mode32)));
    d.p64.query_mode = query_mode_64;
    d.p64.set_mode = set_mode_64;
    // This points into the list element itself, as do the installed interface and the returned
    // reference, so elements of gops must stay in place when more are added.
    d.p64.mode = &d.mode64;
    d.p32 = static_cast<efi_graphics_output_protocol_32_t *>(low_alloc(sizeof(*d.p32)));
    d.p32->query_mode = add_function_32("QueryMode", [this](const uint32_t *w) {
        return gop_query_mode(w[0], w[1], w[2], w[3]);
    });
    d.p32->set_mode = add_function_32("SetMode", [this](const uint32_t *w) { return gop_set_mode(w[0], w[1]); });
    d.p32->mode = static_cast<uint32_t>(as_u64(d.mode32));
    d.sync();
    install_protocol(d.handle, GRAPHICS_OUTPUT_PROTOCOL_GUID, &d.p64, d.p32);
    if (console_out)
        install_protocol(d.handle, EFI_CONSOLE_OUT_DEVICE_GUID, &d.p64, d.p32);
    return d;
}

fake_uefi::uga_device &fake_uefi::add_uga(uint32_t width, uint32_t height, bool pci_io, efi_status_t status)
{
    ugas.emplace_back();
    uga_device &d = ugas.back();
    d.handle = next_device_handle += 0x100;
    d.width = width;
    d.height = height;
    d.status = status;
    d.p64.get_mode = uga_get_mode_64;
    d.p32 = static_cast<efi_uga_draw_protocol_32_t *>(low_alloc(sizeof(*d.p32)));
    d.p32->get_mode = add_function_32("GetMode", [this](const uint32_t *w) {
        return uga_get_mode(w[0], w[1], w[2], w[3], w[4]);
    });
    install_protocol(d.handle, UGA_DRAW_PROTOCOL_GUID, &d.p64, d.p32);
    // The extra protocol reuses the UGA pointers, so it serves to show that the handle has PCI
    // I/O, not to make PCI calls.
    if (pci_io)
        install_protocol(d.handle, PCI_IO_PROTOCOL_GUID, &d.p64, d.p32);
    return d;
}

efi_status_t fake_uefi::gop_query_mode(uint64_t self, uint32_t mode, uint64_t size_ptr, uint64_t info_ptr)
{
    efi_status_t s;
    if (enter("QueryMode", {self, mode, size_ptr, info_ptr}, &s))
        return s;
    for (auto &d : gops) {
        if (self != as_u64(&d.p64) && self != as_u64(d.p32))
            continue;
        if (mode >= d.modes.size() || !size_ptr || !info_ptr)
            return leave(EFI_INVALID_PARAMETER);
        uint64_t block = 0;
        // A scratch slot for the pool address. With in_32bit_ off, allocate_pool stores a full 8
        // bytes here, which the memcpy below reads back.
        void *where = low_alloc(8, 8);
        const bool was32 = in_32bit_;
        in_32bit_ = false;  // the fake's own pool call
        const efi_status_t a = allocate_pool(EFI_BOOT_SERVICES_DATA, sizeof(efi_graphics_output_mode_info_t),
                                             as_u64(where));
        // Restored before the results are stored, so that a 32-bit caller gets 4-byte size and
        // pointer fields.
        in_32bit_ = was32;
        // The block is the firmware's own: it neither shows in the log nor
        // counts towards a scripted AllocatePool failure.
        calls.pop_back();
        --seen_["AllocatePool"];
        if (a != EFI_SUCCESS)
            return leave(a);
        memcpy(&block, where, 8);
        // The caller owns this copy and frees it with FreePool. Until then it sits in live_pool,
        // and allocating it has advanced map_key, so a memory map key fetched before QueryMode is
        // stale.
        memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(block)), &d.modes[mode], sizeof(d.modes[mode]));
        store_uintn(size_ptr, sizeof(efi_graphics_output_mode_info_t));
        store_uintn(info_ptr, block);
        return leave(EFI_SUCCESS);
    }
    // An unknown `self` means the program passed a wrong pointer, so it ends in a fault rather
    // than a status the program might ignore.
    throw fake_uefi_fault{"QueryMode through no GOP instance"};
}

efi_status_t fake_uefi::gop_set_mode(uint64_t self, uint32_t mode)
{
    efi_status_t s;
    if (enter("SetMode", {self, mode}, &s))
        return s;
    for (auto &d : gops) {
        if (self != as_u64(&d.p64) && self != as_u64(d.p32))
            continue;
        // Recorded before the checks, so refused requests show up too.
        d.set_modes.push_back(mode);
        if (mode >= d.modes.size())
            return leave(EFI_UNSUPPORTED);
        // The scripted failure applies only to modes that exist, and leaves the current mode and
        // the published structures unchanged.
        if (d.set_mode_status != EFI_SUCCESS)
            return leave(d.set_mode_status);
        d.current = mode;
        d.sync();
        return leave(EFI_SUCCESS);
    }
    throw fake_uefi_fault{"SetMode through no GOP instance"};
}

efi_status_t fake_uefi::uga_get_mode(uint64_t self, uint64_t w, uint64_t h, uint64_t depth, uint64_t refresh)
{
    efi_status_t s;
    if (enter("GetMode", {self, w, h, depth, refresh}, &s))
        return s;
    for (auto &d : ugas) {
        if (self != as_u64(&d.p64) && self != as_u64(d.p32))
            continue;
        if (d.status != EFI_SUCCESS)
            return leave(d.status);
        // The order matches the pointers in `where`: width, height, colour depth, refresh rate.
        // Each is 4 bytes in both forms, hence memcpy rather than store_uintn.
        const uint32_t values[4] = {d.width, d.height, 32, 60};
        const uint64_t where[4] = {w, h, depth, refresh};
        for (int i = 0; i < 4; i++)
            memcpy(arg_ptr(where[i], 4), &values[i], 4);
        return leave(EFI_SUCCESS);
    }
    throw fake_uefi_fault{"GetMode through no UGA instance"};
}
