/*
 * Gives the boot flow one set of calls over 64-bit and 32-bit firmware. Each call wrapper tests
 * firmware_is_native(): the native branch calls through the 64-bit table or protocol, and the
 * other passes 32-bit words to call_firmware_32. On that second path a UINTN, pointer or handle
 * takes one word, while a 64-bit value passed by value takes two, low word first. Results that the
 * firmware writes as 32 bits land in u64 locations cleared beforehand and are then turned back
 * into pointers. Buffers handed to 32-bit firmware must be reachable with a 32-bit address.
 */
#include "firmware/services/boot_services.h"

namespace {

efi_boot_services_t *bs64() { return system_table_64()->boottime; }

// The 32-bit tables are read as arrays of 4-byte entries, so a service is picked by slot number
// and its entry is an address, not a callable pointer.
u32 bs32(efi_boot_service_slot slot)
{
    return firmware_ptr32<efi_boot_services_32_t>(system_table_32()->boottime)->slot[slot];
}

// The UEFI prototypes take GUIDs without const although they are inputs, so the cast is confined
// to this helper.
efi_guid_t *guid_arg(const efi_guid_t *g) { return const_cast<efi_guid_t *>(g); }

u32 rt32(efi_runtime_service_slot slot)
{
    return firmware_ptr32<efi_runtime_services_32_t>(system_table_32()->runtime)->slot[slot];
}

// A variable name handed to 32-bit firmware travels as a copy on the stack, as
// GUIDs do; a longer name is cut to the buffer and still NUL-terminated.
struct name_copy {
    explicit name_copy(const efi_char16_t *name)
    {
        u32 i = 0;
        // Stops one unit short of the limit to leave room for the NUL: a name of 70 units keeps
        // its first 63, and units[63] becomes 0.
        for (; i < VARIABLE_NAME_LIMIT - 1 && name[i]; i++)
            units[i] = name[i];
        units[i] = 0;
    }
    efi_char16_t units[VARIABLE_NAME_LIMIT];
};

// A GUID handed to 32-bit firmware travels as a copy on the caller's stack, which
// the firmware reaches whatever the image's own placement.
struct guid_copy {
    // Remembers a null GUID separately, so that the firmware receives a null pointer and not the
    // address of a zeroed copy.
    explicit guid_copy(const efi_guid_t *g) : value(g ? *g : efi_guid_t{}), null(!g) {}
    // The word is the address of this object's own member, so the guid_copy must be a named local
    // that lives until the firmware call returns.
    u32 word() const { return null ? 0 : firmware_word(&value); }
    efi_guid_t value;
    bool null;
};

}  // namespace

efi_status_t firmware_allocate_pages(efi_allocate_type_t type, efi_memory_type_t memory_type,
                                     u64 pages, u64 *address)
{
    if (firmware_is_native())
        return bs64()->allocate_pages(type, memory_type, pages, address);
    // EFI_PHYSICAL_ADDRESS is 64 bits wide on either firmware.
    return call_firmware_32(bs32(BS_ALLOCATE_PAGES), type, memory_type, firmware_word(pages),
                            firmware_word(address));
}

efi_status_t firmware_free_pages(u64 address, u64 pages)
{
    if (firmware_is_native())
        return bs64()->free_pages(address, pages);
    // The address is 64 bits wide even on 32-bit firmware and takes two words: 0x123456000 goes as
    // 0x23456000, then 0x1. The page count is a UINTN and takes one.
    return call_firmware_32(bs32(BS_FREE_PAGES), low_word(address), high_word(address),
                            firmware_word(pages));
}

// On 32-bit firmware *map_size is input and output, so only its upper half is cleared, while the
// key and descriptor size are pure outputs and start at 0. The descriptor version is 32 bits on
// both widths and needs no clearing.
efi_status_t firmware_get_memory_map(u64 *map_size, void *descriptors, u64 *map_key,
                                     u64 *desc_size, u32 *desc_version)
{
    if (firmware_is_native())
        return bs64()->get_memory_map(map_size, static_cast<efi_memory_desc_t *>(descriptors),
                                      map_key, desc_size, desc_version);
    *map_size &= 0xffffffffu;
    *map_key = 0;
    *desc_size = 0;
    return call_firmware_32(bs32(BS_GET_MEMORY_MAP), firmware_word(map_size),
                            firmware_word(descriptors), firmware_word(map_key),
                            firmware_word(desc_size), firmware_word(desc_version));
}

efi_status_t firmware_allocate_pool(efi_memory_type_t pool_type, u64 size, void **buffer)
{
    if (firmware_is_native())
        return bs64()->allocate_pool(pool_type, size, buffer);
    // The firmware stores 4 bytes into the low half of this zeroed word. *buffer is written only
    // on success, so after a failure on this path the caller's value is unchanged.
    u64 address = 0;
    const efi_status_t status = call_firmware_32(bs32(BS_ALLOCATE_POOL), pool_type,
                                                 firmware_word(size), firmware_word(&address));
    if (status == EFI_SUCCESS)
        *buffer = firmware_ptr32<void>(static_cast<u32>(address));
    return status;
}

efi_status_t firmware_free_pool(void *buffer)
{
    if (firmware_is_native())
        return bs64()->free_pool(buffer);
    return call_firmware_32(bs32(BS_FREE_POOL), firmware_word(buffer));
}

efi_status_t firmware_handle_protocol(efi_handle_t handle, const efi_guid_t *protocol,
                                      void **interface)
{
    if (firmware_is_native())
        return bs64()->handle_protocol(handle, guid_arg(protocol), interface);
    // Unlike the pool call, the result is stored whatever the status, so *interface becomes null
    // when the firmware writes nothing.
    u64 address = 0;
    const guid_copy guid(protocol);
    const efi_status_t status = call_firmware_32(bs32(BS_HANDLE_PROTOCOL), firmware_word(handle),
                                                 guid.word(), firmware_word(&address));
    *interface = firmware_ptr32<void>(static_cast<u32>(address));
    return status;
}

// On 32-bit firmware *interface is read before the call, so the caller must initialise it.
// Presetting it to null lets the caller test the pointer alone, as extend_pcr_with_buffer does.
efi_status_t firmware_locate_protocol(const efi_guid_t *protocol, void **interface)
{
    if (firmware_is_native())
        return bs64()->locate_protocol(guid_arg(protocol), nullptr, interface);
    // The firmware writes 32 bits; keep what the caller preset when it writes none.
    u64 address = static_cast<u32>(reinterpret_cast<uintptr_t>(*interface));
    const guid_copy guid(protocol);
    const efi_status_t status = call_firmware_32(bs32(BS_LOCATE_PROTOCOL), guid.word(), 0,
                                                 firmware_word(&address));
    *interface = firmware_ptr32<void>(static_cast<u32>(address));
    return status;
}

// The buffer is filled in the firmware's own handle width: 32-bit firmware packs 4-byte handles,
// and *buffer_size counts bytes of that layout. A caller must step through the array accordingly.
// A null protocol, for searches that use none, arrives as a zero word.
efi_status_t firmware_locate_handle(efi_locate_search_type_t search, const efi_guid_t *protocol,
                                    u64 *buffer_size, efi_handle_t *buffer)
{
    if (firmware_is_native())
        return bs64()->locate_handle(search, guid_arg(protocol), nullptr, buffer_size, buffer);
    *buffer_size &= 0xffffffffu;
    const guid_copy guid(protocol);
    return call_firmware_32(bs32(BS_LOCATE_HANDLE), search, guid.word(), 0,
                            firmware_word(buffer_size), firmware_word(buffer));
}

efi_status_t firmware_locate_device_path(const efi_guid_t *protocol, const void **path,
                                         efi_handle_t *device)
{
    if (firmware_is_native())
        return bs64()->locate_device_path(guid_arg(protocol),
                                          reinterpret_cast<efi_device_path_protocol_t **>(const_cast<void **>(path)),
                                          device);
    // The path pointer is both input and output, so it starts as the caller's path. If the
    // firmware writes nothing, *path keeps its value and *device becomes null.
    u64 path_word = firmware_word(*path);
    u64 handle_word = 0;
    const guid_copy guid(protocol);
    const efi_status_t status = call_firmware_32(bs32(BS_LOCATE_DEVICE_PATH), guid.word(),
                                                 firmware_word(&path_word), firmware_word(&handle_word));
    *path = firmware_ptr32<const void>(static_cast<u32>(path_word));
    *device = firmware_ptr32<void>(static_cast<u32>(handle_word));
    return status;
}

// The firmware keeps the table pointer and not a copy of the data, so the block must stay
// allocated after a successful call. The GUID is copied into the firmware's table, so the stack
// copy may go away.
efi_status_t firmware_install_configuration_table(const efi_guid_t *guid, void *table)
{
    if (firmware_is_native())
        return bs64()->install_configuration_table(guid_arg(guid), table);
    const guid_copy copy(guid);
    return call_firmware_32(bs32(BS_INSTALL_CONFIGURATION_TABLE), copy.word(), firmware_word(table));
}

// The key must come from the latest memory map: an allocation in between can change the map, and
// the firmware then rejects the call with EFI_INVALID_PARAMETER. The caller has to fetch the map
// again and retry.
efi_status_t firmware_exit_boot_services(efi_handle_t handle, u64 map_key)
{
    if (firmware_is_native())
        return bs64()->exit_boot_services(handle, map_key);
    return call_firmware_32(bs32(BS_EXIT_BOOT_SERVICES), firmware_word(handle),
                            firmware_word(map_key));
}

efi_status_t firmware_exit(efi_handle_t handle, efi_status_t status)
{
    if (firmware_is_native())
        return bs64()->exit(handle, status, 0, nullptr);
    // A 64-bit status marks an error in bit 63 and a 32-bit one in bit 31, so plainly dropping the
    // upper half would turn an error into a success or warning code.
    return call_firmware_32(bs32(BS_EXIT), firmware_word(handle), narrow_status(status), 0, 0);
}

efi_status_t firmware_get_rng(void *protocol, const efi_guid_t *algorithm, u64 size, u8 *buffer)
{
    if (firmware_is_native()) {
        auto *rng = static_cast<efi_rng_protocol_t *>(protocol);
        return rng->get_rng(rng, guid_arg(algorithm), size, buffer);
    }
    auto *rng = static_cast<efi_rng_protocol_32_t *>(protocol);
    // A null algorithm asks for the firmware's default generator, and guid_copy passes that null
    // through.
    const guid_copy guid(algorithm);
    return call_firmware_32(rng->get_rng, firmware_word(protocol), guid.word(),
                            firmware_word(size), firmware_word(buffer));
}

efi_status_t firmware_hash_log_extend_event(void *protocol, u64 flags, u64 address, u64 size,
                                            void *event)
{
    if (firmware_is_native()) {
        auto *tcg = static_cast<efi_tcg2_protocol_t *>(protocol);
        return tcg->hash_log_extend_event(tcg, flags, address, size, event);
    }
    // Flags, address and size are 64-bit parameters on either firmware, size included, so each is
    // split. With the protocol and the event that makes eight words: 1 + 2 + 2 + 2 + 1.
    auto *tcg = static_cast<efi_tcg2_protocol_32_t *>(protocol);
    return call_firmware_32(tcg->hash_log_extend_event, firmware_word(protocol), low_word(flags),
                            high_word(flags), low_word(address), high_word(address),
                            low_word(size), high_word(size), firmware_word(event));
}

efi_status_t firmware_load_file2(void *protocol, const void *path, u64 *size, void *buffer)
{
    if (firmware_is_native()) {
        auto *lf = static_cast<efi_load_file2_protocol_t *>(protocol);
        // The 0 is the BootPolicy argument, which must be false for a load-file-2 instance.
        return lf->load_file(lf, const_cast<void *>(path), 0, size, buffer);
    }
    auto *lf = static_cast<efi_load_file2_protocol_32_t *>(protocol);
    // The size is copied back whatever the status, so a first call with no buffer can return
    // EFI_BUFFER_TOO_SMALL together with the size needed.
    u64 size_word = static_cast<u32>(*size);
    const efi_status_t status = call_firmware_32(lf->load_file, firmware_word(protocol), firmware_word(path), 0,
                                                 firmware_word(&size_word), firmware_word(buffer));
    *size = static_cast<u32>(size_word);
    return status;
}

// Location and last entry are passed through without being cleared, so a caller that looks at them
// after a failure has to zero them first.
efi_status_t firmware_get_event_log(void *protocol, u32 format, u64 *location, u64 *last_entry,
                                    efi_boolean_t *truncated)
{
    if (firmware_is_native()) {
        auto *tcg = static_cast<efi_tcg2_protocol_t *>(protocol);
        return tcg->get_event_log(tcg, format, location, last_entry, truncated);
    }
    auto *tcg = static_cast<efi_tcg2_protocol_32_t *>(protocol);
    return call_firmware_32(tcg->get_event_log, firmware_word(protocol), format, firmware_word(location),
                            firmware_word(last_entry), firmware_word(truncated));
}

// *size holds the buffer's capacity going in and the variable's length coming out, also when the
// buffer is too small. Only the name and GUID are copied for 32-bit firmware; the other pointers
// refer to the caller's own storage.
efi_status_t firmware_get_variable(const efi_char16_t *name, const efi_guid_t *vendor, u32 *attributes,
                                   u64 *size, void *data)
{
    if (firmware_is_native())
        return system_table_64()->runtime->get_variable(const_cast<efi_char16_t *>(name), guid_arg(vendor),
                                                         attributes, size, data);
    const name_copy n(name);
    const guid_copy guid(vendor);
    *size &= 0xffffffffu;
    return call_firmware_32(rt32(RT_GET_VARIABLE), firmware_word(n.units), guid.word(), firmware_word(attributes),
                            firmware_word(size), firmware_word(data));
}

// Attributes are 32 bits on either width and pass unchanged, while size is a UINTN and goes as one
// word.
efi_status_t firmware_set_variable(const efi_char16_t *name, const efi_guid_t *vendor, u32 attributes,
                                   u64 size, const void *data)
{
    if (firmware_is_native())
        return system_table_64()->runtime->set_variable(const_cast<efi_char16_t *>(name), guid_arg(vendor),
                                                         attributes, size, const_cast<void *>(data));
    const name_copy n(name);
    const guid_copy guid(vendor);
    return call_firmware_32(rt32(RT_SET_VARIABLE), firmware_word(n.units), guid.word(), attributes,
                            firmware_word(size), firmware_word(data));
}

efi_status_t firmware_stall(u64 microseconds)
{
    if (firmware_is_native())
        return bs64()->stall(microseconds);
    // A 32-bit UINTN holds at most 4,294,967,295 microseconds, about 71 minutes, which bounds a
    // single wait on this path.
    return call_firmware_32(bs32(BS_STALL), firmware_word(microseconds));
}

efi_status_t firmware_gop_query_mode(void *gop, u32 mode, efi_graphics_output_mode_info_t **info)
{
    if (firmware_is_native()) {
        auto *g = static_cast<efi_graphics_output_protocol_t *>(gop);
        u64 size = 0;
        return g->query_mode(g, mode, &size, info);
    }
    auto *g = static_cast<efi_graphics_output_protocol_32_t *>(gop);
    // Both are outputs that 32-bit firmware fills with 4 bytes each. The size is required by the
    // call but dropped here; the block behind *info belongs to the caller, who releases it with
    // firmware_free_pool.
    u64 size = 0, address = 0;
    const efi_status_t status = call_firmware_32(g->query_mode, firmware_word(gop), mode, firmware_word(&size),
                                                 firmware_word(&address));
    *info = firmware_ptr32<efi_graphics_output_mode_info_t>(static_cast<u32>(address));
    return status;
}

efi_status_t firmware_gop_set_mode(void *gop, u32 mode)
{
    if (firmware_is_native()) {
        auto *g = static_cast<efi_graphics_output_protocol_t *>(gop);
        return g->set_mode(g, mode);
    }
    auto *g = static_cast<efi_graphics_output_protocol_32_t *>(gop);
    return call_firmware_32(g->set_mode, firmware_word(gop), mode);
}

efi_status_t firmware_uga_get_mode(void *uga, u32 *width, u32 *height, u32 *depth, u32 *refresh)
{
    if (firmware_is_native()) {
        auto *u = static_cast<efi_uga_draw_protocol_t *>(uga);
        return u->get_mode(u, width, height, depth, refresh);
    }
    // The four outputs are 32 bits wide on both firmware widths, so the caller's locations are
    // passed directly, without temporaries.
    auto *u = static_cast<efi_uga_draw_protocol_32_t *>(uga);
    return call_firmware_32(u->get_mode, firmware_word(uga), firmware_word(width), firmware_word(height),
                            firmware_word(depth), firmware_word(refresh));
}

const efi_char16_t *firmware_vendor()
{
    // The 64-bit table holds the vendor address as an integer, hence the cast; the 32-bit table
    // holds a 4-byte address that has to be widened.
    if (firmware_is_native())
        return reinterpret_cast<const efi_char16_t *>(static_cast<uintptr_t>(system_table_64()->fw_vendor));
    return firmware_ptr32<const efi_char16_t>(system_table_32()->fw_vendor);
}

// The major version is in the upper 16 bits and the minor in the lower, so UEFI 2.70 reads as
// 0x00020046.
u32 firmware_table_revision()
{
    // The header sits at the start of either layout.
    return static_cast<const efi_table_hdr_t *>(system_table_ptr)->revision;
}
