#include "firmware/services/helpers.h"

#include "boot/efi_protocols.h"
#include "firmware/services/boot_services.h"

void *find_config_table(efi_guid_t guid)
{
    if (firmware_is_native()) {
        const efi_system_table_64_t *st = system_table_64();
        const u32 count = st->nr_tables;
        const auto *entry = reinterpret_cast<const efi_config_table_64_t *>(static_cast<uintptr_t>(st->tables));
        for (u32 i = 0; i < count; i++)
            if (guid_equal(entry[i].guid, guid))
                return reinterpret_cast<void *>(static_cast<uintptr_t>(entry[i].table));
        return nullptr;
    }
    const efi_system_table_32_t *st = system_table_32();
    const auto *entry = firmware_ptr32<const efi_config_table_32_t>(st->tables);
    for (u32 i = 0; i < st->nr_tables; i++)
        if (guid_equal(entry[i].guid, guid))
            return firmware_ptr32<void>(entry[i].table);
    return nullptr;
}

efi_status_t allocate_pages_below(u64 size, u64 *out, u64 highest)
{
    const u64 pages = pages_for(size);
    if (!firmware_is_native() && highest > 0xffffffffull)
        highest = 0xffffffffull;
    // The last byte of the last whole page at or below the limit; all ones stays
    // all ones. A limit inside the first page leaves no page at all: asking the
    // firmware with the wrapped value would allow any address.
    if (highest < EFI_PAGE_SIZE - 1)
        return EFI_NOT_FOUND;
    const u64 limit = ((highest + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
    u64 address = limit;
    const efi_status_t status = firmware_allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA,
                                                        pages, &address);
    if (status == EFI_SUCCESS)
        *out = address;
    return status;
}

void free_pages_for_size(u64 size, u64 address)
{
    if (size == 0)
        return;
    (void)firmware_free_pages(address, pages_for(size));
}
