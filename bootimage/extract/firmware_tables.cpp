/*
 * Finds an entry of the EFI configuration table by GUID, reading firmware structures by physical
 * address. firmware_config_table_span yields the table's address and entry count, and
 * search_config_table walks such a span; both take the 32-bit or 64-bit layout from the loader
 * signature in the boot parameters.
 */
#include "extract/firmware_tables.h"

#include "extract/phys_read.h"
#include "extract/setup_data_reach.h"
#include "lib/libc.h"

int firmware_kind(const boot_params *bp)
{
    const u32 signature = bp->efi_info.efi_loader_signature;
    if (signature == EFI64_LOADER_SIGNATURE)
        return FIRMWARE_KIND_64;
    if (signature == EFI32_LOADER_SIGNATURE)
        return FIRMWARE_KIND_32;
    return FIRMWARE_KIND_NONE;
}

u64 firmware_system_table(const boot_params *bp)
{
    return (static_cast<u64>(bp->efi_info.efi_systab_hi) << 32) | bp->efi_info.efi_systab;
}

namespace {

// The configuration-table address of the first firmware-tables record, 0 when
// there is none or it holds 0.
u64 firmware_tables_record(const boot_params *bp)
{
    setup_data_walk records = physical_setup_data_walk(bp->hdr.setup_data);
    for (setup_data_record r; records.next(&r);) {
        // The 16 bytes skipped are the setup_data header that precedes the record's payload.
        if (r.type == SETUP_DATA_FIRMWARE_TABLES)
            return phys_read<u64>(r.address + 16 + EFI_SETUP_DATA_TABLES);
    }
    return 0;
}

}  // namespace

// Returns 0, or -22 (-EINVAL) for a null output pointer, a zero system table address or an unknown
// signature; the outputs are then left unwritten.
int firmware_config_table_span(const boot_params *bp, u64 *table, u32 *count)
{
    if (!table || !count)
        return -22;
    const u64 systab = firmware_system_table(bp);
    if (!systab)
        return -22;
    switch (firmware_kind(bp)) {
    case FIRMWARE_KIND_64: {
        // A nonzero address from the setup_data record replaces the one in the system table, but
        // the count still comes from the system table.
        const u64 replaced = firmware_tables_record(bp);
        *table = replaced ? replaced : phys_read<u64>(systab + SYSTAB64_TABLES);
        *count = phys_read<u32>(systab + SYSTAB64_NR_TABLES);
        return 0;
    }
    case FIRMWARE_KIND_32:
        *table = phys_read<u32>(systab + SYSTAB32_TABLES);
        *count = phys_read<u32>(systab + SYSTAB32_NR_TABLES);
        return 0;
    default:
        return -22;
    }
}

// Returns the address held by the first matching entry, or 0 when none matches, the signature is
// unknown or an entry's address would wrap past 64 bits.
u64 search_config_table(const boot_params *bp, u64 table, u32 count, efi_guid_t guid)
{
    u64 entry_size;
    switch (firmware_kind(bp)) {
    case FIRMWARE_KIND_64:
        entry_size = CONFIG_TABLE64_ENTRY_SIZE;
        break;
    case FIRMWARE_KIND_32:
        entry_size = CONFIG_TABLE32_ENTRY_SIZE;
        break;
    default:
        return 0;
    }
    for (u32 i = 0; i < count; i++) {
        u64 entry;
        if (__builtin_mul_overflow(static_cast<u64>(i), entry_size, &entry) ||
            __builtin_add_overflow(entry, table, &entry))
            return 0;
        const efi_guid_t found = phys_read<efi_guid_t>(entry);
        if (memcmp(&found, &guid, sizeof(guid)) != 0)
            continue;
        // The entry size tells the layouts apart: the 32-bit one holds a four-byte address,
        // widened on return.
        if (entry_size == CONFIG_TABLE64_ENTRY_SIZE)
            return phys_read<u64>(entry + CONFIG_TABLE_ADDRESS);
        return phys_read<u32>(entry + CONFIG_TABLE_ADDRESS);
    }
    return 0;
}
