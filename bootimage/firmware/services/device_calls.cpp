/*
 * Wraps single firmware calls for controllers, memory attributes, PCI devices and device
 * properties so that callers need not know the firmware's width. Each exported function tests
 * firmware_is_native(): one branch uses the 64-bit layout directly, the other reads the same table
 * or protocol in its 32-bit layout and, where a service is called, passes the arguments as words
 * through call_firmware_32. Nothing is stored here, but native_firmware and system_table_ptr must
 * be set before the first use. Firmware statuses go back to the caller unexamined.
 */
#include "firmware/services/device_calls.h"

namespace {

// Reads system_table_ptr in the 32-bit layout, so it may run only after firmware_is_native() has
// returned false. The result is a 32-bit code address that 64-bit code cannot call itself; it has
// to go to call_firmware_32.
u32 bs32(efi_boot_service_slot slot)
{
    return firmware_ptr32<efi_boot_services_32_t>(system_table_32()->boottime)->slot[slot];
}

}  // namespace

// A null driver or child becomes the word 0, so it is still null to 32-bit firmware.
efi_status_t firmware_disconnect_controller(efi_handle_t controller, efi_handle_t driver,
                                            efi_handle_t child)
{
    if (firmware_is_native())
        return system_table_64()->boottime->disconnect_controller(controller, driver, child);
    return call_firmware_32(bs32(BS_DISCONNECT_CONTROLLER), firmware_word(controller),
                            firmware_word(driver), firmware_word(child));
}

// Turns a handle buffer's byte size into a count: 24 bytes are 3 handles on 64-bit firmware and 6
// on 32-bit firmware.
u64 firmware_handle_size() { return firmware_is_native() ? 8 : 4; }

// The index is not checked against the buffer; the caller keeps it below the handle count.
efi_handle_t firmware_handle_at(const void *buffer, u64 index)
{
    if (firmware_is_native())
        return static_cast<const efi_handle_t *>(buffer)[index];
    // Entries are 4 bytes apart here, so index 3 reads bytes 12 to 15. Zero extension lets
    // firmware_word turn the result back into the same handle later.
    return reinterpret_cast<efi_handle_t>(static_cast<uintptr_t>(static_cast<const u32 *>(buffer)[index]));
}

efi_status_t firmware_set_memory_attributes(void *protocol, u64 base, u64 length, u64 attributes)
{
    if (firmware_is_native()) {
        auto *p = static_cast<efi_memory_attribute_protocol_t *>(protocol);
        return p->set_memory_attributes(p, base, length, attributes);
    }
    auto *p = static_cast<efi_memory_attribute_protocol_32_t *>(protocol);
    // Seven words, one under the limit of eight: the instance, then three values split low word
    // first. A base of 0x120000000 travels as 0x20000000 followed by 0x1.
    return call_firmware_32(p->set_memory_attributes, firmware_word(protocol), low_word(base),
                            high_word(base), low_word(length), high_word(length),
                            low_word(attributes), high_word(attributes));
}

efi_status_t firmware_clear_memory_attributes(void *protocol, u64 base, u64 length, u64 attributes)
{
    if (firmware_is_native()) {
        auto *p = static_cast<efi_memory_attribute_protocol_t *>(protocol);
        return p->clear_memory_attributes(p, base, length, attributes);
    }
    auto *p = static_cast<efi_memory_attribute_protocol_32_t *>(protocol);
    // The word order is the same as for setting; only the function address differs.
    return call_firmware_32(p->clear_memory_attributes, firmware_word(protocol), low_word(base),
                            high_word(base), low_word(length), high_word(length),
                            low_word(attributes), high_word(attributes));
}

efi_status_t firmware_get_memory_space_descriptor(void *table, u64 base,
                                                  efi_gcd_memory_space_descriptor_t *descriptor)
{
    if (firmware_is_native())
        return static_cast<efi_dxe_services_table_t *>(table)->get_memory_space_descriptor(base, descriptor);
    // The firmware fills a record of its own layout on the stack, which must lie below 4 GiB
    // because firmware_word keeps just the low 32 bits of its address. Starting from zero means a
    // call that writes nothing yields zeros, not stack contents.
    efi_gcd_memory_space_descriptor_32_t narrow{};
    const efi_status_t status =
        call_firmware_32(static_cast<efi_dxe_services_table_32_t *>(table)->slot[DXE_GET_MEMORY_SPACE_DESCRIPTOR],
                         low_word(base), high_word(base), firmware_word(&narrow));
    *descriptor = {};
    // The fields are copied whatever the status says, so callers must check it before they use the
    // descriptor. The handles stay null.
    descriptor->base_address = narrow.base_address;
    descriptor->length = narrow.length;
    descriptor->capabilities = narrow.capabilities;
    descriptor->attributes = narrow.attributes;
    descriptor->gcd_memory_type = narrow.gcd_memory_type;
    return status;
}

efi_status_t firmware_set_memory_space_attributes(void *table, u64 base, u64 length, u64 attributes)
{
    if (firmware_is_native())
        return static_cast<efi_dxe_services_table_t *>(table)->set_memory_space_attributes(base, length,
                                                                                          attributes);
    // DXE services take no instance argument, unlike the protocol calls above, so the words start
    // with the base.
    return call_firmware_32(static_cast<efi_dxe_services_table_32_t *>(table)->slot[DXE_SET_MEMORY_SPACE_ATTRIBUTES],
                            low_word(base), high_word(base), low_word(length), high_word(length),
                            low_word(attributes), high_word(attributes));
}

efi_status_t firmware_pci_read_word(void *protocol, u32 offset, u16 *value)
{
    if (firmware_is_native()) {
        auto *p = static_cast<efi_pci_io_protocol_t *>(protocol);
        // A count of 1 at 16-bit width transfers exactly two bytes, the size of *value.
        return p->pci_read(p, EFI_PCI_IO_WIDTH_UINT16, offset, 1, value);
    }
    auto *p = static_cast<efi_pci_io_protocol_32_t *>(protocol);
    return call_firmware_32(p->pci_read, firmware_word(protocol), EFI_PCI_IO_WIDTH_UINT16, offset, 1,
                            firmware_word(value));
}

// The firmware takes the data by address, so the address of the by-value parameter is passed; it
// stays valid until the call returns.
efi_status_t firmware_pci_write_word(void *protocol, u32 offset, u16 value)
{
    if (firmware_is_native()) {
        auto *p = static_cast<efi_pci_io_protocol_t *>(protocol);
        return p->pci_write(p, EFI_PCI_IO_WIDTH_UINT16, offset, 1, &value);
    }
    auto *p = static_cast<efi_pci_io_protocol_32_t *>(protocol);
    return call_firmware_32(p->pci_write, firmware_word(protocol), EFI_PCI_IO_WIDTH_UINT16, offset, 1,
                            firmware_word(&value));
}

efi_status_t firmware_pci_get_location(void *protocol, u64 *segment, u64 *bus, u64 *device,
                                       u64 *function)
{
    if (firmware_is_native()) {
        auto *p = static_cast<efi_pci_io_protocol_t *>(protocol);
        return p->get_location(p, segment, bus, device, function);
    }
    // The firmware writes 32-bit numbers into the low halves.
    *segment = *bus = *device = *function = 0;
    auto *p = static_cast<efi_pci_io_protocol_32_t *>(protocol);
    // Little-endian order makes the cleared 64-bit locations work: a bus number 3 written to the
    // first four bytes reads back as 3. Where the firmware writes nothing, the results stay 0.
    return call_firmware_32(p->get_location, firmware_word(protocol), firmware_word(segment),
                            firmware_word(bus), firmware_word(device), firmware_word(function));
}

// Both results are fields of the protocol instance, so no firmware call is made and no status
// exists. *image points at the firmware's own ROM data, not at a copy; a 32-bit address of 0
// becomes null.
void firmware_pci_rom(void *protocol, u64 *size, const void **image)
{
    if (firmware_is_native()) {
        auto *p = static_cast<efi_pci_io_protocol_t *>(protocol);
        *size = p->romsize;
        *image = p->romimage;
        return;
    }
    auto *p = static_cast<efi_pci_io_protocol_32_t *>(protocol);
    *size = p->romsize;
    *image = firmware_ptr32<const void>(p->romimage);
}

// A plain field read; the two layouts are separate types, so the width still has to be tested.
u64 firmware_properties_version(void *protocol)
{
    if (firmware_is_native())
        return static_cast<efi_device_properties_protocol_t *>(protocol)->version;
    return static_cast<efi_device_properties_protocol_32_t *>(protocol)->version;
}

efi_status_t firmware_properties_get_all(void *protocol, void *buffer, u32 *size)
{
    if (firmware_is_native()) {
        auto *p = static_cast<efi_device_properties_protocol_t *>(protocol);
        return p->get_all(p, buffer, size);
    }
    auto *p = static_cast<efi_device_properties_protocol_32_t *>(protocol);
    // *size is a u32 on either width, so the firmware fills it whole and no upper half needs
    // clearing.
    return call_firmware_32(p->get_all, firmware_word(protocol), firmware_word(buffer), firmware_word(size));
}
