// Firmware calls of the device and memory-attribute steps, in either call form
// (see firmware_call.h). `protocol` and `table` are the instances the firmware
// returned, in the layout of its width; on 32-bit firmware every 64-bit argument
// travels as two words and every location the firmware fills with a UINTN or
// pointer has its upper half cleared first.
#pragma once

#include "boot/efi_device_protocols.h"
#include "firmware/services/firmware_call.h"

efi_status_t firmware_disconnect_controller(efi_handle_t controller, efi_handle_t driver,
                                            efi_handle_t child);
// The nth handle of a LocateHandle buffer: handles are 8 bytes on 64-bit
// firmware, 4 on 32-bit firmware.
efi_handle_t firmware_handle_at(const void *buffer, u64 index);
u64 firmware_handle_size();

// Memory-attribute protocol.
efi_status_t firmware_set_memory_attributes(void *protocol, u64 base, u64 length, u64 attributes);
efi_status_t firmware_clear_memory_attributes(void *protocol, u64 base, u64 length, u64 attributes);

// DXE services. The descriptor comes back in the 64-bit layout whatever the
// firmware's width (the handles are not read).
efi_status_t firmware_get_memory_space_descriptor(void *table, u64 base,
                                                  efi_gcd_memory_space_descriptor_t *descriptor);
efi_status_t firmware_set_memory_space_attributes(void *table, u64 base, u64 length, u64 attributes);

// PCI I/O protocol: one 16-bit configuration word, the location, the ROM.
efi_status_t firmware_pci_read_word(void *protocol, u32 offset, u16 *value);
efi_status_t firmware_pci_write_word(void *protocol, u32 offset, u16 value);
efi_status_t firmware_pci_get_location(void *protocol, u64 *segment, u64 *bus, u64 *device,
                                       u64 *function);
void firmware_pci_rom(void *protocol, u64 *size, const void **image);

// Device-properties protocol.
u64 firmware_properties_version(void *protocol);
efi_status_t firmware_properties_get_all(void *protocol, void *buffer, u32 *size);
