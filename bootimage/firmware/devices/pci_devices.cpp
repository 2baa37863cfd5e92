/*
 * Detaches PCI drivers, turns off bus mastering on PCI bridges, and passes firmware data to the
 * kernel proper as setup_data records. quiesce_pci_dma and collect_option_roms both walk the
 * handle list from pci_handles. The two collectors build pool records and append them to the list
 * that starts at bp->hdr.setup_data, each finding the current tail itself, so neither depends on
 * the other having run. A linked record stays allocated, while one given up before that is freed.
 */
#include "firmware/devices/pci_devices.h"

#include "boot/efi_device_protocols.h"
#include "extract/setup_data_reach.h"
#include "firmware/services/boot_services.h"
#include "firmware/services/console.h"
#include "firmware/services/device_calls.h"
#include "lib/libc.h"

namespace {

// The terminator is part of the comparison, so a longer vendor name that merely begins with Apple
// does not match.
const efi_char16_t apple_vendor[6] = {'A', 'p', 'p', 'l', 'e', 0};

// The handles with the PCI I/O protocol, in a pool buffer the caller releases.
// `complain` makes a failed search print its message (the bus-master quiescing
// reports it, the ROM collection goes on silently).
bool pci_handles(void **buffer, u64 *count, bool complain)
{
    u64 size = 0;
    efi_status_t status = firmware_locate_handle(ByProtocol, &PCI_IO_PROTOCOL_GUID, &size, nullptr);
    // A query without room answers EFI_BUFFER_TOO_SMALL when handles exist. Success or
    // EFI_NOT_FOUND means there are none, which is no cause for a message.
    if (status != EFI_BUFFER_TOO_SMALL) {
        if (complain && status != EFI_SUCCESS && status != EFI_NOT_FOUND)
            firmware_log(FW_LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        return false;
    }
    status = firmware_allocate_pool(EFI_LOADER_DATA, size, buffer);
    if (status != EFI_SUCCESS) {
        firmware_log(FW_LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
        return false;
    }
    // The second answer may be shorter than the first, never longer than the
    // buffer: a list that grew in between fails with EFI_BUFFER_TOO_SMALL.
    status = firmware_locate_handle(ByProtocol, &PCI_IO_PROTOCOL_GUID, &size, static_cast<efi_handle_t *>(*buffer));
    if (status != EFI_SUCCESS) {
        if (complain)
            firmware_log(FW_LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
        (void)firmware_free_pool(*buffer);
        return false;
    }
    *count = size / firmware_handle_size();
    return true;
}

void *pci_io_of(efi_handle_t handle)
{
    void *pci = nullptr;
    if (firmware_handle_protocol(handle, &PCI_IO_PROTOCOL_GUID, &pci) != EFI_SUCCESS)
        return nullptr;
    return pci;
}

// The record's next must already be 0, since it becomes the end of the list. A null tail means an
// empty list, so the record becomes its head; *tail then moves on, and a run of records needs no
// new walk.
void link_record(boot_params *bp, setup_data **tail, setup_data *record)
{
    const u64 address = reinterpret_cast<uintptr_t>(record);
    if (*tail)
        (*tail)->next = address;
    else
        bp->hdr.setup_data = address;
    *tail = record;
}

}  // namespace

void *firmware_memory_at(u64 address) { return reinterpret_cast<void *>(static_cast<uintptr_t>(address)); }

// Gives null for an empty list, the case in which link_record sets the head.
setup_data *last_setup_data_record(const boot_params *bp)
{
    const u64 head = bp->hdr.setup_data;
    const u64 last = head ? setup_data_last_record(head, setup_data_reach_end(), firmware_memory_at) : 0;
    return static_cast<setup_data *>(firmware_memory_at(last));
}

// Makes two passes over the same handles: drivers are detached first, and bus mastering on the
// bridges goes off afterwards. A device that fails a step is passed over, and the rest are still
// handled.
void quiesce_pci_dma()
{
    void *handles;
    u64 count;
    if (!pci_handles(&handles, &count, true))
        return;

    // Drivers hold devices active: detach them first, except from functions on
    // the root bus, which the platform itself needs, and from display
    // controllers, which keep the screen the kernel proper inherits.
    for (u64 i = 0; i < count; i++) {
        const efi_handle_t handle = firmware_handle_at(handles, i);
        void *pci = pci_io_of(handle);
        if (!pci)
            continue;
        u64 segment, bus, device, function;
        // A device whose location or class cannot be read stays attached, as it might be one of
        // the exceptions.
        if (firmware_pci_get_location(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0)
            continue;
        u16 class_word;
        if (firmware_pci_read_word(pci, PCI_CLASS_DEVICE, &class_word) != EFI_SUCCESS ||
            class_word == PCI_CLASS_DISPLAY_VGA)
            continue;
        (void)firmware_disconnect_controller(handle, nullptr, nullptr);
    }

    // Then no bridge forwards a transfer upstream.
    for (u64 i = 0; i < count; i++) {
        // The protocol is looked up anew, since detaching drivers in the first pass may have
        // changed what a handle carries.
        void *pci = pci_io_of(firmware_handle_at(handles, i));
        if (!pci)
            continue;
        u16 class_word, command;
        if (firmware_pci_read_word(pci, PCI_CLASS_DEVICE, &class_word) != EFI_SUCCESS ||
            class_word != PCI_CLASS_BRIDGE_PCI)
            continue;
        if (firmware_pci_read_word(pci, PCI_COMMAND, &command) != EFI_SUCCESS || !(command & PCI_COMMAND_MASTER))
            continue;
        // The other command bits are written back as read: 0x0107 becomes 0x0103, with memory and
        // I/O decoding still on.
        if (firmware_pci_write_word(pci, PCI_COMMAND, command & ~PCI_COMMAND_MASTER) != EFI_SUCCESS)
            firmware_log(FW_LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
    }
    (void)firmware_free_pool(handles);
}

void collect_option_roms(boot_params *bp)
{
    void *handles;
    u64 count;
    if (!pci_handles(&handles, &count, false))
        return;

    setup_data *tail = last_setup_data_record(bp);

    for (u64 i = 0; i < count; i++) {
        void *pci = pci_io_of(firmware_handle_at(handles, i));
        if (!pci)
            continue;
        u64 rom_size;
        const void *rom_image;
        firmware_pci_rom(pci, &rom_size, &rom_image);
        if (rom_size == 0 || rom_size > OPTION_ROM_SIZE_LIMIT || !rom_image)
            continue;

        void *buffer;
        if (firmware_allocate_pool(EFI_LOADER_DATA, rom_size + sizeof(pci_setup_rom), &buffer) != EFI_SUCCESS) {
            firmware_log(FW_LOG_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
            continue;
        }
        auto *rom = static_cast<pci_setup_rom *>(buffer);
        memset(rom, 0, sizeof(*rom));
        rom->type = SETUP_DATA_PCI_ROM;
        // len counts what follows the generic setup_data header, so that header's size is taken
        // off while the other pci_setup_rom fields and the image are included.
        rom->len = static_cast<u32>(rom_size + sizeof(pci_setup_rom) - sizeof(setup_data));
        rom->next = 0;
        rom->pcilen = rom_size;

        if (firmware_pci_read_word(pci, PCI_VENDOR_ID, &rom->vendor) != EFI_SUCCESS) {
            firmware_log(FW_LOG_ERROR "ERROR: Failed to read rom->vendor\n");
            (void)firmware_free_pool(rom);
            continue;
        }
        if (firmware_pci_read_word(pci, PCI_DEVICE_ID, &rom->devid) != EFI_SUCCESS) {
            firmware_log(FW_LOG_ERROR "ERROR: Failed to read rom->devid\n");
            (void)firmware_free_pool(rom);
            continue;
        }
        if (firmware_pci_get_location(pci, &rom->segment, &rom->bus, &rom->device, &rom->function) !=
            EFI_SUCCESS) {
            (void)firmware_free_pool(rom);
            continue;
        }
        memcpy(rom->romdata, rom_image, rom_size);
        // Linking comes last, once nothing more can fail, so the releases above never leave a
        // freed record in the list.
        link_record(bp, &tail, reinterpret_cast<setup_data *>(rom));
    }
    (void)firmware_free_pool(handles);
}

void collect_device_properties(boot_params *bp)
{
    const efi_char16_t *vendor = firmware_vendor();
    if (!vendor || memcmp(vendor, apple_vendor, sizeof(apple_vendor)) != 0)
        return;

    void *protocol = nullptr;
    if (firmware_locate_protocol(&DEVICE_PROPERTIES_PROTOCOL_GUID, &protocol) != EFI_SUCCESS || !protocol)
        return;
    if (firmware_properties_version(protocol) != DEVICE_PROPERTIES_PROTOCOL_VERSION) {
        firmware_log(FW_LOG_ERROR "ERROR: Unsupported properties proto version\n");
        return;
    }

    // The first call has no buffer and serves to learn the size. Its status is not looked at: a
    // size still 0 says there is nothing to fetch.
    u32 size = 0;
    (void)firmware_properties_get_all(protocol, nullptr, &size);
    if (size == 0)
        return;

    setup_data *record;
    u32 capacity;
    for (;;) {
        // capacity remembers the room in this round's buffer, because the call overwrites size. If
        // 100 bytes were allotted and the blob now needs 140, the next round allots 140; if that
        // is refused with a demand for 140 or less, the attempt ends.
        capacity = size;
        void *buffer;
        if (firmware_allocate_pool(EFI_LOADER_DATA, u64{capacity} + sizeof(setup_data), &buffer) != EFI_SUCCESS) {
            firmware_log(FW_LOG_ERROR "ERROR: Failed to allocate memory for 'properties'\n");
            return;
        }
        record = static_cast<setup_data *>(buffer);
        const efi_status_t status = firmware_properties_get_all(protocol, record->data, &size);
        if (status != EFI_BUFFER_TOO_SMALL)
            break;
        // The blob grew: fetch it again with room for the new size. A firmware
        // that asks for no more than it was given would be asked for ever.
        (void)firmware_free_pool(record);
        if (size <= capacity)
            return;
    }
    // After an error the size may name more than the record holds.
    if (size > capacity) {
        (void)firmware_free_pool(record);
        return;
    }
    record->next = 0;
    record->type = SETUP_DATA_DEVICE_PROPERTIES;
    record->len = size;
    setup_data *tail = last_setup_data_record(bp);
    link_record(bp, &tail, record);
}
