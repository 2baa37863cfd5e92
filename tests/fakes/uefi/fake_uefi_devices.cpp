// The fake's handle search and controller disconnection, the memory-attribute
// protocol, the DXE services table, PCI functions behind the PCI I/O protocol and
// the device-properties protocol.
#include <algorithm>
#include <cstring>

#include "tests/fakes/uefi/fake_uefi.h"
#include "tests/fakes/uefi/fake_uefi_internal.h"

using fake_uefi_detail::as_u64;

namespace {

// The first function gets this base plus 16, because add_pci_function multiplies by the deque's
// size after adding the entry.
constexpr uint64_t PCI_HANDLE_BASE = 0xc0de8000;
constexpr uint64_t MEMORY_ATTRIBUTE_HANDLE = 0xc0de4000;
constexpr uint64_t PROPERTIES_HANDLE = 0xc0de5000;

// A 64-bit argument of a 32-bit call takes two words, low half first: {0x1000, 1} becomes
// 0x100001000. The cast must come before the shift, since shifting a 32-bit value by 32 is
// undefined.
uint64_t words64(const uint32_t *w) { return w[0] | (static_cast<uint64_t>(w[1]) << 32); }

efi_status_t EFIAPI locate_handle_64(efi_locate_search_type_t search, efi_guid_t *g, void *key, u64 *size,
                                     efi_handle_t *buffer)
{
    return fake_uefi::current().locate_handle(search, as_u64(g), as_u64(key), as_u64(size), as_u64(buffer));
}
efi_status_t EFIAPI disconnect_controller_64(efi_handle_t c, efi_handle_t d, efi_handle_t child)
{
    return fake_uefi::current().disconnect_controller(as_u64(c), as_u64(d), as_u64(child));
}
// Set and clear share one member; the service name passed along keeps them apart in the log, in
// scripted failures and in attribute_changes.
efi_status_t EFIAPI set_memory_attributes_64(efi_memory_attribute_protocol_t *self, u64 b, u64 l, u64 a)
{
    return fake_uefi::current().memory_attributes("SetMemoryAttributes", as_u64(self), b, l, a);
}
efi_status_t EFIAPI clear_memory_attributes_64(efi_memory_attribute_protocol_t *self, u64 b, u64 l, u64 a)
{
    return fake_uefi::current().memory_attributes("ClearMemoryAttributes", as_u64(self), b, l, a);
}
efi_status_t EFIAPI get_memory_space_descriptor_64(efi_physical_addr_t b, efi_gcd_memory_space_descriptor_t *d)
{
    return fake_uefi::current().get_memory_space_descriptor(b, as_u64(d));
}
efi_status_t EFIAPI set_memory_space_attributes_64(efi_physical_addr_t b, u64 l, u64 a)
{
    return fake_uefi::current().set_memory_space_attributes(b, l, a);
}
efi_status_t EFIAPI pci_read_64(efi_pci_io_protocol_t *self, efi_pci_io_width_t w, u32 o, u64 n, void *buf)
{
    return fake_uefi::current().pci_config(false, as_u64(self), w, o, n, as_u64(buf));
}
efi_status_t EFIAPI pci_write_64(efi_pci_io_protocol_t *self, efi_pci_io_width_t w, u32 o, u64 n, void *buf)
{
    return fake_uefi::current().pci_config(true, as_u64(self), w, o, n, as_u64(buf));
}
efi_status_t EFIAPI get_location_64(efi_pci_io_protocol_t *self, u64 *s, u64 *b, u64 *d, u64 *f)
{
    return fake_uefi::current().pci_get_location(as_u64(self), as_u64(s), as_u64(b), as_u64(d), as_u64(f));
}
efi_status_t EFIAPI get_all_64(efi_device_properties_protocol_t *self, void *buffer, u32 *size)
{
    return fake_uefi::current().properties_get_all(as_u64(self), as_u64(buffer), as_u64(size));
}

}  // namespace

void fake_uefi::bind_devices()
{
    bs64.locate_handle = locate_handle_64;
    bs64.disconnect_controller = disconnect_controller_64;
    // Search type, pointers and handles each fit one word in the 32-bit form, so the words map one
    // to one to the arguments.
    bs32->slot[BS_LOCATE_HANDLE] = add_function_32("LocateHandle", [this](const uint32_t *w) {
        return locate_handle(w[0], w[1], w[2], w[3], w[4]);
    });
    bs32->slot[BS_DISCONNECT_CONTROLLER] = add_function_32(
        "DisconnectController", [this](const uint32_t *w) { return disconnect_controller(w[0], w[1], w[2]); });
}

efi_status_t fake_uefi::locate_handle(uint32_t search, uint64_t guid, uint64_t key, uint64_t size_ptr,
                                      uint64_t buffer)
{
    efi_status_t s;
    // Entering before the argument checks means that refused calls are logged too, and that a
    // scripted failure returns before anything is read or written.
    if (enter("LocateHandle", {search, guid, key, size_ptr, buffer}, &s))
        return s;
    // Only the search by protocol is served; key is logged but has no influence on the result.
    if (search != ByProtocol || !guid || !size_ptr)
        return leave(EFI_INVALID_PARAMETER);
    efi_guid_t g;
    memcpy(&g, arg_ptr(guid, sizeof(g)), sizeof(g));
    // Handles come out in the order of protocols_, one entry for each matching record.
    std::vector<uint64_t> handles;
    for (const auto &p : protocols_)
        if (guid_equal(p.guid, g))
            handles.push_back(p.handle);
    // With no match the caller's size stays untouched.
    if (handles.empty())
        return leave(EFI_NOT_FOUND);
    // Three handles need 24 bytes in the native form and 12 in a 32-bit call.
    const uint64_t width = in_32bit_call() ? 4 : 8;
    const uint64_t needed = handles.size() * width;
    // The caller's size must be read before the next line overwrites it with the needed size.
    const uint64_t given = load_uintn(size_ptr);
    store_uintn(size_ptr, needed);
    // The needed size is already stored, so a caller can ask with size 0, allocate and call again.
    // A null buffer gets this answer even when the given size would do.
    if (given < needed || !buffer)
        return leave(EFI_BUFFER_TOO_SMALL);
    for (size_t i = 0; i < handles.size(); i++)
        store_uintn(buffer + i * width, handles[i]);
    return leave(EFI_SUCCESS);
}

efi_status_t fake_uefi::disconnect_controller(uint64_t controller, uint64_t driver, uint64_t child)
{
    efi_status_t s;
    if (enter("DisconnectController", {controller, driver, child}, &s))
        return s;
    // Any handle is recorded and answered with success, whether or not a PCI function owns it;
    // driver and child appear only in the call log.
    disconnected.push_back(controller);
    for (auto &f : pci)
        if (f.handle == controller)
            f.disconnects++;
    return leave(EFI_SUCCESS);
}

// ---- Memory attributes

void fake_uefi::add_memory_attribute_protocol()
{
    memattr64_.set_memory_attributes = set_memory_attributes_64;
    memattr64_.clear_memory_attributes = clear_memory_attributes_64;
    // The 32-bit instance is built once, so a repeated call neither takes more low memory nor
    // registers further function tokens.
    if (!memattr32_) {
        memattr32_ = static_cast<efi_memory_attribute_protocol_32_t *>(low_alloc(sizeof(*memattr32_)));
        memattr32_->set_memory_attributes = add_function_32("SetMemoryAttributes", [this](const uint32_t *w) {
            // Self takes one word and each 64-bit value two, so base starts at w[1], length at
            // w[3] and attributes at w[5].
            return memory_attributes("SetMemoryAttributes", w[0], words64(w + 1), words64(w + 3), words64(w + 5));
        });
        memattr32_->clear_memory_attributes = add_function_32("ClearMemoryAttributes", [this](const uint32_t *w) {
            return memory_attributes("ClearMemoryAttributes", w[0], words64(w + 1), words64(w + 3),
                                     words64(w + 5));
        });
    }
    install_protocol(MEMORY_ATTRIBUTE_HANDLE, MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memattr64_, memattr32_);
}

efi_status_t fake_uefi::memory_attributes(const char *service, uint64_t self, uint64_t base, uint64_t length,
                                          uint64_t attributes)
{
    efi_status_t s;
    if (enter(service, {self, base, length, attributes}, &s))
        return s;
    // The instance must belong to the form of the call: a 32-bit call has to pass the low-memory
    // copy.
    const uint64_t own = in_32bit_call() ? as_u64(memattr32_) : as_u64(&memattr64_);
    // Base and length must be whole 4 KiB pages and the length not zero: base 0x1800 leaves 0x800
    // under the mask and is refused.
    if (self != own || (base & 4095) || (length & 4095) || length == 0)
        return leave(EFI_INVALID_PARAMETER);
    // The change is only recorded; no host page protection is altered.
    attribute_changes.push_back({service, base, length, attributes});
    return leave(EFI_SUCCESS);
}

void fake_uefi::add_dxe_services()
{
    dxe64.hdr = {DXE_SERVICES_SIGNATURE, 0x10000, sizeof(dxe64), 0, 0};
    dxe64.get_memory_space_descriptor = get_memory_space_descriptor_64;
    dxe64.set_memory_space_attributes = set_memory_space_attributes_64;
    if (!dxe32) {
        dxe32 = static_cast<efi_dxe_services_table_32_t *>(low_alloc(sizeof(*dxe32)));
        dxe32->hdr = dxe64.hdr;
        // Every slot first gets a handler that answers as unsupported, and the two implemented
        // services then replace theirs. In the opposite order this loop would overwrite them.
        for (unsigned i = 0; i < DXE_SLOT_COUNT; i++)
            dxe32->slot[i] = add_function_32("DxeService", [this](const uint32_t *w) {
                return unsupported("DxeService", {w[0], w[1], w[2], w[3]});
            });
        // There is no self argument here: the base fills w[0] and w[1], which puts the descriptor
        // pointer in w[2].
        dxe32->slot[DXE_GET_MEMORY_SPACE_DESCRIPTOR] = add_function_32(
            "GetMemorySpaceDescriptor",
            [this](const uint32_t *w) { return get_memory_space_descriptor(words64(w), w[2]); });
        dxe32->slot[DXE_SET_MEMORY_SPACE_ATTRIBUTES] = add_function_32(
            "SetMemorySpaceAttributes", [this](const uint32_t *w) {
                return set_memory_space_attributes(words64(w), words64(w + 2), words64(w + 4));
            });
    }
    // A configuration table entry holds a single pointer, so the form picks the table here, while
    // install_protocol takes both layouts.
    install_table(DXE_SERVICES_TABLE_GUID, form_ == form::native64 ? static_cast<void *>(&dxe64)
                                                                   : static_cast<void *>(dxe32));
}

efi_status_t fake_uefi::get_memory_space_descriptor(uint64_t base, uint64_t descriptor)
{
    efi_status_t s;
    if (enter("GetMemorySpaceDescriptor", {base, descriptor}, &s))
        return s;
    // The first entry that holds the address wins, so the order of gcd_space matters if entries
    // overlap.
    for (const auto &d : gcd_space) {
        // Subtracting after the lower-bound test cannot wrap, while adding base and length could
        // for a range at the top of the address space. With base 0x1000 and length 0x1000, 0x1fff
        // is inside and 0x2000 is not.
        if (base < d.base_address || base - d.base_address >= d.length) {
            // An empty entry still answers for its own base.
            if (!(d.length == 0 && base == d.base_address))
                continue;
        }
        // The 32-bit descriptor has its own layout, so it is built field by field; its last three
        // values are fixed here and not taken from the entry.
        if (in_32bit_call()) {
            efi_gcd_memory_space_descriptor_32_t n{d.base_address, d.length, d.capabilities, d.attributes,
                                                    d.gcd_memory_type, 0xc0de0100, 0, 0};
            memcpy(arg_ptr(descriptor, sizeof(n)), &n, sizeof(n));
        } else {
            memcpy(arg_ptr(descriptor, sizeof(d)), &d, sizeof(d));
        }
        return leave(EFI_SUCCESS);
    }
    return leave(EFI_NOT_FOUND);
}

efi_status_t fake_uefi::set_memory_space_attributes(uint64_t base, uint64_t length, uint64_t attributes)
{
    efi_status_t s;
    if (enter("SetMemorySpaceAttributes", {base, length, attributes}, &s))
        return s;
    if ((base & 4095) || (length & 4095) || length == 0)
        return leave(EFI_INVALID_PARAMETER);
    // gcd_space is not updated, so a later GetMemorySpaceDescriptor still reports the attributes
    // the test put there.
    attribute_changes.push_back({"SetMemorySpaceAttributes", base, length, attributes});
    return leave(EFI_SUCCESS);
}

// ---- PCI functions

fake_uefi::pci_function &fake_uefi::add_pci_function(uint64_t bus, uint64_t device, uint64_t function,
                                                     uint16_t vendor, uint16_t devid, uint16_t class_word,
                                                     uint16_t command, const std::vector<uint8_t> &rom)
{
    // The entry is created in the deque first and filled in place, because the address of its io64
    // is handed to install_protocol below and must stay valid.
    pci.emplace_back();
    pci_function &f = pci.back();
    // The size already counts the new entry, so the handles run 0xc0de8010, 0xc0de8020 and so on.
    f.handle = PCI_HANDLE_BASE + 16 * pci.size();
    f.bus = bus;
    f.device = device;
    f.function = function;
    // config is indexed by 16-bit word, hence the halved byte offsets: the command register at
    // offset 4 is config[2].
    f.config[PCI_VENDOR_ID / 2] = vendor;
    f.config[PCI_DEVICE_ID / 2] = devid;
    f.config[PCI_COMMAND / 2] = command;
    f.config[PCI_CLASS_DEVICE / 2] = class_word;
    if (!rom.empty()) {
        // The ROM bytes are copied to low memory so that the 32-bit protocol can hold their
        // address too. An empty rom leaves the pointer null and the size 0.
        f.rom_image = low_alloc(rom.size());
        memcpy(f.rom_image, rom.data(), rom.size());
        f.rom_size = rom.size();
    }
    f.io64.pci_read = pci_read_64;
    f.io64.pci_write = pci_write_64;
    f.io64.get_location = get_location_64;
    f.io32 = static_cast<efi_pci_io_protocol_32_t *>(low_alloc(sizeof(efi_pci_io_protocol_32_t)));
    // Each function registers tokens of its own, but the handlers do not capture the function:
    // pci_config finds it again from the self word.
    f.io32->pci_read = add_function_32("Pci.Read", [this](const uint32_t *w) {
        return pci_config(false, w[0], w[1], w[2], w[3], w[4]);
    });
    f.io32->pci_write = add_function_32("Pci.Write", [this](const uint32_t *w) {
        return pci_config(true, w[0], w[1], w[2], w[3], w[4]);
    });
    f.io32->get_location = add_function_32("GetLocation", [this](const uint32_t *w) {
        return pci_get_location(w[0], w[1], w[2], w[3], w[4]);
    });
    // The ROM members as the firmware fills them: the tests may change them.
    f.io64.romsize = f.rom_size;
    f.io64.romimage = f.rom_image;
    f.io32->romsize = f.rom_size;
    // The cast loses nothing, as low_alloc returned the address from below 4 GiB; a null image
    // becomes 0.
    f.io32->romimage = static_cast<uint32_t>(as_u64(f.rom_image));
    install_protocol(f.handle, PCI_IO_PROTOCOL_GUID, &f.io64, f.io32);
    // Callers may go on to set failing_reads, write_fails and the like through this reference. The
    // ROM size and address were copied into both protocols above, so later changes to rom_size or
    // rom_image do not reach them.
    return f;
}

fake_uefi::pci_function *fake_uefi::pci_by_instance(uint64_t self)
{
    // Instances are compared in the layout of the current call, so a native call that passes the
    // 32-bit instance finds nothing. Callers turn the null result into EFI_INVALID_PARAMETER.
    for (auto &f : pci)
        if (self == (in_32bit_call() ? as_u64(f.io32) : as_u64(&f.io64)))
            return &f;
    return nullptr;
}

efi_status_t fake_uefi::pci_config(bool write, uint64_t self, uint32_t width, uint32_t offset, uint64_t count,
                                   uint64_t buffer)
{
    efi_status_t s;
    if (enter(write ? "Pci.Write" : "Pci.Read", {self, width, offset, count, buffer}, &s))
        return s;
    pci_function *f = pci_by_instance(self);
    // One aligned 16-bit word per call is served. Offset 254 maps to config[127], the last word,
    // so 256 and above must be refused to stay inside the array.
    if (!f || width != EFI_PCI_IO_WIDTH_UINT16 || count != 1 || (offset & 1) || offset >= 256 || !buffer)
        return leave(EFI_INVALID_PARAMETER);
    uint16_t *word = static_cast<uint16_t *>(arg_ptr(buffer, 2));
    if (write) {
        // A failing write leaves both the write log and the configuration words as they were.
        if (f->write_fails)
            return leave(EFI_DEVICE_ERROR);
        f->writes.push_back({offset, *word});
        // The word is stored whole, with no read-only bits, so the next read returns exactly what
        // was written.
        f->config[offset / 2] = *word;
        return leave(EFI_SUCCESS);
    }
    // The list holds byte offsets and affects reads only; the other offsets of the same function
    // keep working.
    if (std::find(f->failing_reads.begin(), f->failing_reads.end(), offset) != f->failing_reads.end())
        return leave(EFI_DEVICE_ERROR);
    *word = f->config[offset / 2];
    return leave(EFI_SUCCESS);
}

efi_status_t fake_uefi::pci_get_location(uint64_t self, uint64_t segment, uint64_t bus, uint64_t device,
                                         uint64_t function)
{
    efi_status_t s;
    if (enter("GetLocation", {self, segment, bus, device, function}, &s))
        return s;
    pci_function *f = pci_by_instance(self);
    if (!f || !segment || !bus || !device || !function)
        return leave(EFI_INVALID_PARAMETER);
    // The failure comes before the first store, so the caller's four variables keep their old
    // values.
    if (f->location_fails)
        return leave(EFI_DEVICE_ERROR);
    // The outputs are UINTNs: store_uintn writes 8 bytes each, or 4 in a 32-bit call.
    store_uintn(segment, f->segment);
    store_uintn(bus, f->bus);
    store_uintn(device, f->device);
    store_uintn(function, f->function);
    return leave(EFI_SUCCESS);
}

// ---- Device properties

void fake_uefi::add_device_properties(uint64_t version, std::vector<uint8_t> blob)
{
    // A second call replaces the blob and the version but keeps the 32-bit instance.
    properties_blob = std::move(blob);
    properties64.version = version;
    properties64.get_all = get_all_64;
    if (!properties32) {
        properties32 = static_cast<efi_device_properties_protocol_32_t *>(low_alloc(sizeof(*properties32)));
        properties32->get_all = add_function_32(
            "GetAllProperties", [this](const uint32_t *w) { return properties_get_all(w[0], w[1], w[2]); });
    }
    // This stands outside the block above so that a repeated call updates the version of the
    // existing 32-bit instance as well.
    properties32->version = static_cast<uint32_t>(version);
    install_protocol(PROPERTIES_HANDLE, DEVICE_PROPERTIES_PROTOCOL_GUID, &properties64, properties32);
}

efi_status_t fake_uefi::properties_get_all(uint64_t self, uint64_t buffer, uint64_t size_ptr)
{
    efi_status_t s;
    if (enter("GetAllProperties", {self, buffer, size_ptr}, &s))
        return s;
    const uint64_t own = in_32bit_call() ? as_u64(properties32) : as_u64(&properties64);
    if (self != own || !size_ptr)
        return leave(EFI_INVALID_PARAMETER);
    // The size is 32 bits wide in both forms, so it is accessed directly; load_uintn would read 8
    // bytes in the native form.
    uint32_t *size = static_cast<uint32_t *>(arg_ptr(size_ptr, 4));
    // The hook runs only if the buffer is large enough for the blob as it stands, and it may
    // replace the blob.
    if (buffer && *size >= properties_blob.size() && before_properties_copy)
        before_properties_copy();
    // The size is taken after the hook on purpose: if a 64-byte blob grows to 96 there, a caller
    // with 64 bytes gets EFI_BUFFER_TOO_SMALL and 96.
    const uint32_t needed = static_cast<uint32_t>(properties_blob.size());
    if (!buffer || *size < needed) {
        *size = needed;
        return leave(EFI_BUFFER_TOO_SMALL);
    }
    // An empty blob skips the copy, since its data() may be null, and the call succeeds with size
    // 0.
    if (needed)
        memcpy(arg_ptr(buffer, needed), properties_blob.data(), needed);
    *size = needed;
    return leave(EFI_SUCCESS);
}
