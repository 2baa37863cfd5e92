// UEFI and platform-initialisation interfaces the firmware path uses to change
// memory attributes and to reach PCI functions and vendor device properties, in
// their 64-bit and 32-bit layouts. Declarations only; no logic.
#pragma once

#include "boot/efi.h"

// ---- GUIDs -------------------------------------------------------------------

constexpr efi_guid_t PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
constexpr efi_guid_t DEVICE_PROPERTIES_PROTOCOL_GUID = {
    0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};

// ---- Memory-attribute protocol ---------------------------------------------------

struct efi_memory_attribute_protocol_t {
    // EFIAPI belongs to the pointer type, so a call through the slot uses the firmware's calling
    // convention rather than the compiler's default.
    efi_status_t(EFIAPI *get_memory_attributes)(efi_memory_attribute_protocol_t *self, u64 base,
                                                u64 length, u64 *attributes);
    // Set adds the given attributes to a range and leaves the others alone. Turning a read-only
    // range into a writable, non-executable one therefore takes a set and a clear.
    efi_status_t(EFIAPI *set_memory_attributes)(efi_memory_attribute_protocol_t *self, u64 base,
                                                u64 length, u64 attributes);
    efi_status_t(EFIAPI *clear_memory_attributes)(efi_memory_attribute_protocol_t *self, u64 base,
                                                  u64 length, u64 attributes);
};
static_assert(offsetof(efi_memory_attribute_protocol_t, set_memory_attributes) == 8);
static_assert(offsetof(efi_memory_attribute_protocol_t, clear_memory_attributes) == 16);
static_assert(sizeof(efi_memory_attribute_protocol_t) == 24);

// A 32-bit firmware's function pointers are four bytes, so the slots are plain u32 addresses. They
// cannot be called as C++ function pointers from 64-bit code; the call has to go through 32-bit
// mode.
struct efi_memory_attribute_protocol_32_t {
    u32 get_memory_attributes;
    u32 set_memory_attributes;
    u32 clear_memory_attributes;
};
static_assert(sizeof(efi_memory_attribute_protocol_32_t) == 12);

// ---- DXE services table ---------------------------------------------------------

// GCD memory-space types.
constexpr u32 EFI_GCD_MEMORY_TYPE_NON_EXISTENT = 0;
constexpr u32 EFI_GCD_MEMORY_TYPE_RESERVED = 1;
constexpr u32 EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY = 2;
constexpr u32 EFI_GCD_MEMORY_TYPE_MEMORY_MAPPED_IO = 3;

// Four u64 fields fill bytes 0 to 31 and the type takes 32 to 35. The explicit pad moves the
// eight-byte handles to 40 and 48, which gives 56 in all.
struct efi_gcd_memory_space_descriptor_t {
    u64 base_address;
    u64 length;
    u64 capabilities;
    u64 attributes;
    u32 gcd_memory_type;
    u32 pad;
    efi_handle_t image_handle;
    efi_handle_t device_handle;
};
static_assert(offsetof(efi_gcd_memory_space_descriptor_t, attributes) == 24);
static_assert(offsetof(efi_gcd_memory_space_descriptor_t, gcd_memory_type) == 32);
static_assert(offsetof(efi_gcd_memory_space_descriptor_t, image_handle) == 40);
static_assert(sizeof(efi_gcd_memory_space_descriptor_t) == 56);

// The handles shrink to four bytes and follow the type without a gap, at 36 and 40. Offset 40 is
// device_handle here but image_handle in the 64-bit record, so the two layouts must not be read
// through each other.
struct efi_gcd_memory_space_descriptor_32_t {
    u64 base_address;
    u64 length;
    u64 capabilities;
    u64 attributes;
    u32 gcd_memory_type;
    u32 image_handle;
    u32 device_handle;
    u32 pad;  // the record keeps the alignment of its 64-bit members
};
static_assert(offsetof(efi_gcd_memory_space_descriptor_32_t, gcd_memory_type) == 32);
static_assert(offsetof(efi_gcd_memory_space_descriptor_32_t, device_handle) == 40);
static_assert(sizeof(efi_gcd_memory_space_descriptor_32_t) == 48);

// The services after the header, in their published order.
enum efi_dxe_service_slot : u32 {
    // Values count up from 0 in this order and serve as table positions:
    // DXE_GET_MEMORY_SPACE_DESCRIPTOR is 4 and DXE_SET_MEMORY_SPACE_ATTRIBUTES is 5. Inserting or
    // moving a name shifts the slots that follow it.
    DXE_ADD_MEMORY_SPACE, DXE_ALLOCATE_MEMORY_SPACE, DXE_FREE_MEMORY_SPACE,
    DXE_REMOVE_MEMORY_SPACE, DXE_GET_MEMORY_SPACE_DESCRIPTOR, DXE_SET_MEMORY_SPACE_ATTRIBUTES,
    DXE_GET_MEMORY_SPACE_MAP, DXE_ADD_IO_SPACE, DXE_ALLOCATE_IO_SPACE, DXE_FREE_IO_SPACE,
    DXE_REMOVE_IO_SPACE, DXE_GET_IO_SPACE_DESCRIPTOR, DXE_GET_IO_SPACE_MAP, DXE_DISPATCH,
    DXE_SCHEDULE, DXE_TRUST, DXE_PROCESS_FIRMWARE_VOLUME, DXE_SET_MEMORY_SPACE_CAPABILITIES,
    // One past the last service, 18; it sizes both tables and is not a slot itself.
    DXE_SLOT_COUNT
};

// Services that are only held in place are void *, which keeps the offsets right without giving a
// signature. To call one, give it its real type and keep its position.
struct efi_dxe_services_table_t {
    efi_table_hdr_t hdr;
    void *add_memory_space;
    void *allocate_memory_space;
    void *free_memory_space;
    void *remove_memory_space;
    efi_status_t(EFIAPI *get_memory_space_descriptor)(efi_physical_addr_t base,
                                                      efi_gcd_memory_space_descriptor_t *descriptor);
    efi_status_t(EFIAPI *set_memory_space_attributes)(efi_physical_addr_t base, u64 length,
                                                      u64 attributes);
    // The services after slot 5: 18 - 5 - 1 = 12 pointers, which end the table at 24 + 8 * 18 =
    // 168 bytes.
    void *rest[DXE_SLOT_COUNT - DXE_SET_MEMORY_SPACE_ATTRIBUTES - 1];
};
// 24 is the size of the table header, so slot 4 lies at 24 + 32 = 56 and slot 5 at 64. These
// checks tie the named members to the enumeration.
static_assert(offsetof(efi_dxe_services_table_t, get_memory_space_descriptor) ==
              24 + 8 * DXE_GET_MEMORY_SPACE_DESCRIPTOR);
static_assert(offsetof(efi_dxe_services_table_t, set_memory_space_attributes) ==
              24 + 8 * DXE_SET_MEMORY_SPACE_ATTRIBUTES);
static_assert(sizeof(efi_dxe_services_table_t) == 24 + 8 * DXE_SLOT_COUNT);

// The header has the same 24 bytes in both widths; only the slots shrink. Slot 5 is at 24 + 4 * 5
// = 44 here, against 64 in the 64-bit table.
struct efi_dxe_services_table_32_t {
    efi_table_hdr_t hdr;
    u32 slot[DXE_SLOT_COUNT];  // indexed by efi_dxe_service_slot
};
static_assert(sizeof(efi_dxe_services_table_32_t) == 24 + 4 * DXE_SLOT_COUNT);

// ---- PCI I/O protocol --------------------------------------------------------------

typedef u32 efi_pci_io_width_t;  // an enumeration
// Selects 16-bit accesses. The count of a transfer is then in words, not bytes.
constexpr efi_pci_io_width_t EFI_PCI_IO_WIDTH_UINT16 = 1;

// PCI configuration-space words.
constexpr u32 PCI_VENDOR_ID = 0x00;
constexpr u32 PCI_DEVICE_ID = 0x02;
constexpr u32 PCI_COMMAND = 0x04;
// The word at 0x0a holds the subclass in its low byte and the base class in its high byte. One
// 16-bit read can thus be compared with the PCI_CLASS_ values below: 0x0604 is base class 6,
// subclass 4.
constexpr u32 PCI_CLASS_DEVICE = 0x0a;
// Bit 2 of the command word, which lets the function start its own memory accesses. Change it by
// reading the word, altering this bit and writing it back, so that the other enable bits survive.
constexpr u16 PCI_COMMAND_MASTER = 0x4;
constexpr u16 PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr u16 PCI_CLASS_BRIDGE_PCI = 0x0604;

// Declared ahead of its definition because the access type below takes a pointer to it.
struct efi_pci_io_protocol_t;
// The offset is in bytes, while count is in units of width. Reading the vendor ID takes
// EFI_PCI_IO_WIDTH_UINT16, offset 0, count 1 and a two-byte buffer.
typedef efi_status_t(EFIAPI *efi_pci_io_config_access_t)(efi_pci_io_protocol_t *self,
                                                         efi_pci_io_width_t width, u32 offset,
                                                         u64 count, void *buffer);

struct efi_pci_io_protocol_t {
    void *poll_mem;
    void *poll_io;
    void *mem_read, *mem_write;
    void *io_read, *io_write;
    efi_pci_io_config_access_t pci_read;
    efi_pci_io_config_access_t pci_write;
    void *copy_mem;
    void *map;
    void *unmap;
    void *allocate_buffer;
    void *free_buffer;
    void *flush;
    // Slot 14, hence offset 14 * 8 = 112. The outputs are native-width integers of the firmware:
    // 32-bit firmware writes only four bytes through each, so u64 variables passed to it must be
    // zeroed first.
    efi_status_t(EFIAPI *get_location)(efi_pci_io_protocol_t *self, u64 *segment, u64 *bus,
                                       u64 *device, u64 *function);
    void *attributes;
    void *get_bar_attributes;
    void *set_bar_attributes;
    // A u64 in both layouts, not a native-width integer. It gives the length in bytes of the image
    // at romimage.
    u64 romsize;
    void *romimage;
};
static_assert(offsetof(efi_pci_io_protocol_t, pci_read) == 48);
static_assert(offsetof(efi_pci_io_protocol_t, pci_write) == 56);
static_assert(offsetof(efi_pci_io_protocol_t, get_location) == 112);
static_assert(offsetof(efi_pci_io_protocol_t, romsize) == 144);
static_assert(offsetof(efi_pci_io_protocol_t, romimage) == 152);
static_assert(sizeof(efi_pci_io_protocol_t) == 160);

struct efi_pci_io_protocol_32_t {
    u32 poll_mem;
    u32 poll_io;
    u32 mem_read, mem_write;
    u32 io_read, io_write;
    u32 pci_read;
    u32 pci_write;
    u32 copy_mem;
    u32 map;
    u32 unmap;
    u32 allocate_buffer;
    u32 free_buffer;
    u32 flush;
    u32 get_location;
    u32 attributes;
    u32 get_bar_attributes;
    u32 set_bar_attributes;
    // Eighteen four-byte slots come before it, 72 bytes, so it is already eight-byte aligned and
    // needs no gap.
    u64 romsize;
    u32 romimage;
    // romimage ends at 84; the pad makes explicit the rounding to 88 that the u64 member's
    // alignment requires.
    u32 pad;
};
static_assert(offsetof(efi_pci_io_protocol_32_t, pci_read) == 24);
static_assert(offsetof(efi_pci_io_protocol_32_t, pci_write) == 28);
static_assert(offsetof(efi_pci_io_protocol_32_t, get_location) == 56);
static_assert(offsetof(efi_pci_io_protocol_32_t, romsize) == 72);
static_assert(offsetof(efi_pci_io_protocol_32_t, romimage) == 80);
static_assert(sizeof(efi_pci_io_protocol_32_t) == 88);

// ---- Device-properties protocol ------------------------------------------------------

constexpr u64 DEVICE_PROPERTIES_PROTOCOL_VERSION = 0x10000;

struct efi_device_properties_protocol_t {
    u64 version;
    void *get;
    void *set;
    void *del;
    // The size is a u32 even in the 64-bit layout, unlike the u64 sizes of other protocols, so the
    // caller's variable must be four bytes wide.
    efi_status_t(EFIAPI *get_all)(efi_device_properties_protocol_t *self, void *buffer, u32 *size);
};
static_assert(offsetof(efi_device_properties_protocol_t, get_all) == 32);

// The version also shrinks to four bytes here, so the functions start at offset 4 instead of 8 and
// get_all lands at 16.
struct efi_device_properties_protocol_32_t {
    u32 version;
    u32 get;
    u32 set;
    u32 del;
    u32 get_all;
};
static_assert(offsetof(efi_device_properties_protocol_32_t, get_all) == 16);

// ---- The PCI option-ROM record handed to the kernel proper ------------------------------

struct pci_setup_rom {
    u64 next;  // the setup_data header: next, type, len
    u32 type;
    // Counts the bytes after the 16-byte setup_data header: the 48 bytes of fields from vendor to
    // function plus the ROM image. A 0x8000-byte ROM gives 0x8030.
    u32 len;
    u16 vendor;
    u16 devid;
    // Fills bytes 20 to 23 so that pcilen is eight-byte aligned.
    u32 reserved;
    u64 pcilen;
    // The four location fields are u64 so that get_location can store straight into them.
    u64 segment;
    u64 bus;
    u64 device;
    u64 function;
    // A flexible array adds nothing to sizeof, so a record needs 64 bytes plus the length of the
    // ROM.
    u8 romdata[];
};
static_assert(offsetof(pci_setup_rom, type) == 8);
static_assert(offsetof(pci_setup_rom, len) == 12);
static_assert(offsetof(pci_setup_rom, vendor) == 16);
static_assert(offsetof(pci_setup_rom, devid) == 18);
static_assert(offsetof(pci_setup_rom, pcilen) == 24);
static_assert(offsetof(pci_setup_rom, segment) == 32);
static_assert(offsetof(pci_setup_rom, bus) == 40);
static_assert(offsetof(pci_setup_rom, device) == 48);
static_assert(offsetof(pci_setup_rom, function) == 56);
static_assert(offsetof(pci_setup_rom, romdata) == 64);
static_assert(sizeof(pci_setup_rom) == 64);
