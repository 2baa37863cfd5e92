/*
 * Takes the machine out of boot services and turns the last firmware map into the kernel's e820
 * table. exit_boot allocates the overflow record, then leave_boot_services reads the map, has
 * record_firmware_memory_map store its address and sizes in efi_info, and exits with the map's
 * key. convert_memory_map later finds the descriptors through efi_info, so snapshot and overflow
 * record must both exist before the exit, while pool memory can still be had. Allocating or
 * freeing memory makes a map key stale, so such calls come before the map is read for the exit.
 */
#include "firmware/flow/memory_map.h"

#include "extract/setup_data_reach.h"
#include "firmware/devices/pci_devices.h"
#include "firmware/flow/options.h"
#include "firmware/services/boot_services.h"
#include "lib/libc.h"

u32 memory_map_entries_dropped;

namespace {

// Spare room for descriptors that appear between sizing the map and reading it; the snapshot's own
// allocation can already split one. With 48-byte descriptors this adds 384 bytes.
constexpr u64 SLACK_DESCRIPTORS = 8;
constexpr u32 E820_ENTRY_SIZE = sizeof(boot_e820_entry);
constexpr u32 ALT_MEM_K_FIRMWARE = 0x8000;
constexpr u64 EFI_MEMORY_SPECIFIC_PURPOSE = 0x40000;

// Undoes a published fetch. Installing a null table removes the entry, and this comes before the
// free so that the table list never points at released memory.
void withdraw(memory_map_snapshot *map)
{
    (void)firmware_install_configuration_table(&MEMORY_MAP_TABLE_GUID, nullptr);
    (void)firmware_free_pool(map);
}

}  // namespace

efi_status_t fetch_memory_map(memory_map_snapshot **out, bool publish)
{
    // A published snapshot has to outlive the exit. e820_type_for reports ACPI-reclaim memory as
    // E820_TYPE_ACPI, while loader data becomes ordinary RAM.
    const efi_memory_type_t pool_type = publish ? EFI_ACPI_RECLAIM_MEMORY : EFI_LOADER_DATA;
    u64 size = 0, key = 0, desc_size = 0;
    u32 version = 0;
    // A call with size 0 only asks for the sizes, so "buffer too small" is the one good answer
    // here.
    efi_status_t status = firmware_get_memory_map(&size, nullptr, &key, &desc_size, &version);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    u64 capacity, slack, total;
    if (__builtin_mul_overflow(desc_size, SLACK_DESCRIPTORS, &slack) ||
        __builtin_add_overflow(size, slack, &capacity) ||
        __builtin_add_overflow(capacity, sizeof(memory_map_snapshot), &total))
        return EFI_LOAD_ERROR;
    void *buffer = nullptr;
    status = firmware_allocate_pool(pool_type, total, &buffer);
    if (status != EFI_SUCCESS)
        return status;
    auto *map = static_cast<memory_map_snapshot *>(buffer);

    // Installing the table may allocate memory and so change the map. It therefore happens before
    // the read below, although the snapshot is still empty at this point.
    if (publish) {
        status = firmware_install_configuration_table(&MEMORY_MAP_TABLE_GUID, map);
        if (status != EFI_SUCCESS) {
            (void)firmware_free_pool(map);
            return status;
        }
    }
    // map_size goes in as the room available and comes back as the bytes used. buff_size keeps the
    // full room, which the second read in leave_boot_services needs.
    map->map_size = capacity;
    map->buff_size = capacity;
    map->pad = 0;
    status = firmware_get_memory_map(&map->map_size, snapshot_descriptors(map), &map->map_key,
                                     &map->desc_size, &map->desc_version);
    if (status != EFI_SUCCESS) {
        if (publish)
            withdraw(map);
        else
            (void)firmware_free_pool(map);
        return status;
    }
    *out = map;
    return EFI_SUCCESS;
}

efi_status_t leave_boot_services(efi_handle_t handle, void *context, exit_boot_callback callback)
{
    // Devices stop writing into memory before the final map is read.
    if (stub_option_flags.disable_early_pci_dma)
        quiesce_pci_dma();
    memory_map_snapshot *map = nullptr;
    efi_status_t status = fetch_memory_map(&map, true);
    if (status != EFI_SUCCESS)
        return status;
    // The callback runs between reading the map and using its key, so it must not allocate or free
    // firmware memory.
    status = callback(map, context);
    if (status != EFI_SUCCESS) {
        withdraw(map);
        return status;
    }
    status = firmware_exit_boot_services(handle, map->map_key);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // A stale key: the map changed since it was read. Read it again into the
    // same buffer, whose slack covers a few new descriptors.
    map->map_size = map->buff_size;
    status = firmware_get_memory_map(&map->map_size, snapshot_descriptors(map), &map->map_key,
                                     &map->desc_size, &map->desc_version);
    if (status != EFI_SUCCESS)
        return status;
    // The second read may have changed the map's size, so efi_info is filled again to describe the
    // map that the exit is made with.
    status = callback(map, context);
    if (status != EFI_SUCCESS)
        return status;
    return firmware_exit_boot_services(handle, map->map_key);
}

efi_status_t record_firmware_memory_map(memory_map_snapshot *map, void *context)
{
    efi_info *info = static_cast<exit_boot_context *>(context)->info;
    const char *signature = firmware_is_native() ? "EL64" : "EL32";
    // Copies the four letters without the terminating NUL, as the field is a 32-bit number.
    memcpy(&info->efi_loader_signature, signature, 4);
    const u64 systab = reinterpret_cast<uintptr_t>(system_table_ptr);
    info->efi_systab = static_cast<u32>(systab);
    info->efi_systab_hi = static_cast<u32>(systab >> 32);
    info->efi_memdesc_size = static_cast<u32>(map->desc_size);
    info->efi_memdesc_version = map->desc_version;
    const u64 descriptors = reinterpret_cast<uintptr_t>(snapshot_descriptors(map));
    info->efi_memmap = static_cast<u32>(descriptors);
    info->efi_memmap_hi = static_cast<u32>(descriptors >> 32);
    info->efi_memmap_size = static_cast<u32>(map->map_size);
    return EFI_SUCCESS;
}

bool e820_type_for(u32 firmware_type, u64 attribute, u32 *type)
{
    switch (firmware_type) {
    case EFI_RESERVED_TYPE:
    case EFI_RUNTIME_SERVICES_CODE:
    case EFI_RUNTIME_SERVICES_DATA:
    case EFI_MEMORY_MAPPED_IO:
    case EFI_MEMORY_MAPPED_IO_PORT_SPACE:
    case EFI_PAL_CODE:
        *type = E820_TYPE_RESERVED;
        return true;
    case EFI_LOADER_CODE:
    case EFI_LOADER_DATA:
    case EFI_BOOT_SERVICES_CODE:
    case EFI_BOOT_SERVICES_DATA:
    // Boot-services and loader memory counts as RAM because the conversion runs after the exit.
    // Specific-purpose memory is set apart as soft-reserved unless nosoftreserve was given, so the
    // options must have been scanned by then.
    case EFI_CONVENTIONAL_MEMORY:
        *type = (attribute & EFI_MEMORY_SPECIFIC_PURPOSE) && __efi_soft_reserve_enabled()
                    ? E820_TYPE_SOFT_RESERVED
                    : E820_TYPE_RAM;
        return true;
    case EFI_UNUSABLE_MEMORY:
        *type = E820_TYPE_UNUSABLE;
        return true;
    case EFI_ACPI_RECLAIM_MEMORY:
        *type = E820_TYPE_ACPI;
        return true;
    case EFI_ACPI_MEMORY_NVS:
        *type = E820_TYPE_NVS;
        return true;
    case EFI_PERSISTENT_MEMORY:
        *type = E820_TYPE_PMEM;
        return true;
    // An unknown type gets no entry, so the kernel does not take that range for usable memory.
    default:
        return false;
    }
}

void convert_memory_map(boot_params *bp, setup_data *extension, u64 extension_size, u32 *dropped)
{
    const efi_info &info = bp->efi_info;
    const u32 desc_size = info.efi_memdesc_size;
    // A descriptor size of 0 yields no descriptors and an empty table instead of a division by
    // zero.
    const u32 m = desc_size ? info.efi_memmap_size / desc_size : 0;
    const u8 *descriptors = reinterpret_cast<const u8 *>(
        static_cast<uintptr_t>(info.efi_memmap | (static_cast<u64>(info.efi_memmap_hi) << 32)));
    auto *ext_entries = extension ? reinterpret_cast<boot_e820_entry *>(extension->data) : nullptr;
    // The reverse of the sizing in exit_boot: what remains after the record's header, in whole
    // entries. Without an extension the room is 0.
    const u64 ext_room = extension && extension_size > sizeof(setup_data)
                             ? (extension_size - sizeof(setup_data)) / E820_ENTRY_SIZE
                             : 0;

    u64 count = 0;
    u32 lost = 0;
    boot_e820_entry *prev = nullptr;
    for (u32 i = 0; i < m; i++) {
        efi_memory_desc_t d;
        // Steps by the firmware's descriptor size, which may exceed the structure known here; only
        // the known leading part is copied.
        memcpy(&d, descriptors + static_cast<u64>(i) * desc_size, sizeof(d));
        u32 type;
        if (!e820_type_for(d.type, d.attribute, &type))
            continue;
        const u64 size = d.num_pages * 4096;
        // Joins a range to the previous entry when the types match and it starts where that entry
        // ends. One RAM page at 0x1000 and two at 0x2000 become a single entry at 0x1000 of size
        // 0x3000. Types are compared after translation, so loader data and conventional memory can
        // merge.
        if (prev && prev->type == type && prev->addr + prev->size == d.phys_addr) {
            prev->size += size;
            continue;
        }
        boot_e820_entry *entry;
        if (count < E820_MAX_ENTRIES_ZEROPAGE)
            entry = &bp->e820_table[count];
        else if (count - E820_MAX_ENTRIES_ZEROPAGE < ext_room)
            entry = &ext_entries[count - E820_MAX_ENTRIES_ZEROPAGE];
        else {
            // No room left and no firmware to ask for more: leave it out.
            lost++;
            // With nothing to merge into and no room left, each later descriptor that has an e820
            // type is counted as lost too.
            prev = nullptr;
            continue;
        }
        entry->addr = d.phys_addr;
        entry->size = size;
        entry->type = type;
        prev = entry;
        count++;
    }

    // More than 128 entries are possible only with an extension, so the pointer is not null here.
    // For 131 entries the record's length covers 3 and the count falls back to 128, which fits the
    // 8-bit field.
    if (count > E820_MAX_ENTRIES_ZEROPAGE) {
        // Pool memory arrives with arbitrary contents, so each header field is written before the
        // record is linked as the end of the list.
        extension->next = 0;
        extension->type = SETUP_DATA_MEMORY_TABLE_EXT;
        extension->len = static_cast<u32>((count - E820_MAX_ENTRIES_ZEROPAGE) * E820_ENTRY_SIZE);
        append_setup_data(bp, reinterpret_cast<uintptr_t>(extension), setup_data_reach_end(), firmware_memory_at);
        count = E820_MAX_ENTRIES_ZEROPAGE;
    }
    bp->e820_entries = static_cast<u8>(count);
    *dropped = lost;
}

efi_status_t exit_boot(boot_params *bp, efi_handle_t handle)
{
    u64 size = 0, key = 0, desc_size = 0;
    u32 version = 0;
    efi_status_t status = firmware_get_memory_map(&size, nullptr, &key, &desc_size, &version);
    // A probe that unexpectedly succeeds becomes EFI_UNSUPPORTED, so the caller cannot mistake it
    // for a finished exit.
    if (status != EFI_BUFFER_TOO_SMALL)
        return efi_is_error(status) ? status : EFI_UNSUPPORTED;
    if (desc_size == 0)
        return EFI_UNSUPPORTED;

    const u64 n = size / desc_size;
    setup_data *extension = nullptr;
    u64 extension_size = 0;
    // Plans for the worst case, in which no descriptors merge. 120 descriptors plus 8 spare just
    // fit the block's 128 entries; 130 plus 8 need an extension of 10 entries.
    if (n + SLACK_DESCRIPTORS > E820_MAX_ENTRIES_ZEROPAGE) {
        extension_size = (n + SLACK_DESCRIPTORS - E820_MAX_ENTRIES_ZEROPAGE) * E820_ENTRY_SIZE +
                         sizeof(setup_data);
        void *buffer = nullptr;
        status = firmware_allocate_pool(EFI_LOADER_DATA, extension_size, &buffer);
        if (status != EFI_SUCCESS)
            return status;
        extension = static_cast<setup_data *>(buffer);
    }

    exit_boot_context context{bp, &bp->efi_info};
    status = leave_boot_services(handle, &context, record_firmware_memory_map);
    if (status != EFI_SUCCESS) {
        // Nothing refers to the extension yet; the failing boot gives it back.
        if (extension)
            (void)firmware_free_pool(extension);
        return status;
    }

    // Boot services are gone: no firmware call from here on.
    bp->alt_mem_k = ALT_MEM_K_FIRMWARE;
    convert_memory_map(bp, extension, extension_size, &memory_map_entries_dropped);
    return EFI_SUCCESS;
}
