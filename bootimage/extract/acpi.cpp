/*
 * Locates the ACPI root pointer and, in a separate walk, turns the SRAT's memory records into
 * srat_fixed_ranges. The search takes an address already in the boot block, then the firmware's
 * configuration tables, then a scan of BIOS memory. It returns its result without storing it,
 * while the SRAT walk looks only at the command line and the block, so a pointer found by
 * searching reaches that walk only once it is recorded in acpi_rsdp_addr. Both entry points
 * dereference current_boot_params, which must be set first.
 */
#include "extract/acpi.h"

#include "extract/cmdline.h"
#include "extract/console.h"
#include "extract/extract.h"
#include "extract/firmware_tables.h"
#include "extract/phys_read.h"
#include "extract/placement_regions.h"
#include "lib/libc.h"
#include "lib/parse.h"

namespace {

u8 byte_sum(u64 address, u32 length)
{
    // The sum wraps modulo 256; a record whose checksum byte is right adds up to 0.
    u8 sum = 0;
    const u8 *p = static_cast<const u8 *>(phys_to_virt(address));
    for (u32 i = 0; i < length; i++)
        sum = static_cast<u8>(sum + p[i]);
    return sum;
}

bool root_pointer_at(u64 address)
{
    if (memcmp(phys_to_virt(address), "RSD PTR ", 8) != 0)
        return false;
    if (byte_sum(address, ACPI_RSDP_CHECKSUM_LENGTH) != 0)
        return false;
    // The longer sum is taken only above revision 1, because the older record ends after 20 bytes
    // and what follows is unrelated memory.
    if (phys_read<u8>(address + ACPI_RSDP_REVISION) > 1 && byte_sum(address, ACPI_RSDP_XCHECKSUM_LENGTH) != 0)
        return false;
    return true;
}

u64 scan_for_root_pointer(u64 start, u64 length)
{
    for (u64 at = start; at < start + length; at += 16)
        if (root_pointer_at(at))
            return at;
    return 0;
}

u64 legacy_root_pointer()
{
    const u64 segment = phys_read<u16>(BIOS_EBDA_SEGMENT);
    // The segment is a paragraph number: 0x9FC0 gives a scan from 0x9FC00. Values up to 0x40 would
    // point into the interrupt vectors or the BIOS data area, so they count as no EBDA.
    if (segment > 0x40) {
        if (u64 found = scan_for_root_pointer(segment << 4, EBDA_SCAN_LENGTH))
            return found;
    }
    return scan_for_root_pointer(BIOS_ROM_START, BIOS_ROM_END - BIOS_ROM_START);
}

// The root pointer the command line names, else the one recorded in the block.
u64 srat_root_pointer()
{
    // Room for "0x", 16 hexadecimal digits and the terminator. A value that is too long or does
    // not parse leaves the address 0, which selects the block's pointer.
    char value[19] = {};
    const int length = boot_cmdline_find_option("acpi_rsdp", value, sizeof(value));
    u64 address = 0;
    if (length > 18)
        report_warning("acpi_rsdp= value too long; ignoring");
    else if (length > 0 && kstrtoull(value, 16, &address) != 0)
        address = 0;
    if (!address)
        address = current_boot_params->acpi_rsdp_addr;
    return address;
}

bool acpi_option_is(const char *value)
{
    char buffer[10];
    const int length = boot_cmdline_find_option("acpi", buffer, sizeof(buffer));
    // Comparing lengths first keeps the uninitialised buffer from being read when the option is
    // absent.
    return length == static_cast<int>(strlen(value)) && strcmp(buffer, value) == 0;
}

int srat_memory_ranges(u64 srat)
{
    const u64 end = saturating_end(srat, phys_read<u32>(srat + ACPI_TABLE_LENGTH));
    u32 stored = 0;
    for (u64 at = srat + ACPI_SRAT_HEADER_SIZE; at + 2 < end;) {
        const u8 type = phys_read<u8>(at);
        const u8 length = phys_read<u8>(at + 1);
        // A zero length would keep the walk on the same record for ever; the ranges gathered so
        // far are given up, as 0 means no restriction.
        if (length == 0)
            return 0;
        if (type == ACPI_SRAT_TYPE_MEMORY_AFFINITY) {
            const u32 flags = phys_read<u32>(at + ACPI_SRAT_MEM_FLAGS);
            const u64 size = phys_read<u64>(at + ACPI_SRAT_MEM_LENGTH);
            if (!(flags & ACPI_SRAT_MEM_HOT_PLUGGABLE) && size) {
                srat_fixed_ranges[stored].start = phys_read<u64>(at + ACPI_SRAT_MEM_BASE);
                srat_fixed_ranges[stored].size = size;
                stored++;
            }
            // More ranges than the table holds: no restriction at all rather
            // than a partial one.
            if (stored == MAX_SRAT_FIXED_RANGES)
                return 0;
        }
        at += length;
    }
    return static_cast<int>(stored);
}

}  // namespace

u64 find_acpi_root_pointer()
{
    const boot_params *bp = current_boot_params;
    if (bp->acpi_rsdp_addr)
        return bp->acpi_rsdp_addr;

    if (firmware_kind(bp) != FIRMWARE_KIND_NONE) {
        if (!firmware_system_table(bp))
            fatal_error_halt("EFI support advertised, but unable to locate system table.");
        u64 table = 0;
        u32 count = 0;
        if (firmware_config_table_span(bp, &table, &count) != 0 || !table)
            fatal_error_halt("EFI config table not found.");
        // The ACPI 2.0 entry is preferred since its root pointer can also carry the 64-bit XSDT
        // address.
        if (u64 found = search_config_table(bp, table, count, ACPI_20_TABLE_GUID))
            return found;
        if (u64 found = search_config_table(bp, table, count, ACPI_TABLE_GUID))
            return found;
    }
    return legacy_root_pointer();
}

int gather_srat_fixed_ranges()
{
    if (acpi_option_is("off"))
        return 0;

    const u64 rsdp = srat_root_pointer();
    if (!rsdp)
        return 0;

    u64 root;
    u64 entry_size;
    const u64 xsdt = phys_read<u64>(rsdp + ACPI_RSDP_XSDT);
    // The XSDT field lies beyond the 20-byte older record, so the value read counts only when the
    // revision is above 1.
    if (!acpi_option_is("rsdt") && xsdt && phys_read<u8>(rsdp + ACPI_RSDP_REVISION) > 1) {
        root = xsdt;
        entry_size = 8;
    } else {
        root = phys_read<u32>(rsdp + ACPI_RSDP_RSDT);
        entry_size = 4;
    }
    if (!root)
        return 0;

    const u32 length = phys_read<u32>(root + ACPI_TABLE_LENGTH);
    // Guards the unsigned subtraction below from wrapping. With 8-byte entries, a length of 60
    // gives (60 - 36) / 8 = 3 entries.
    if (length < ACPI_TABLE_HEADER_SIZE + entry_size)
        return 0;
    const u64 entries = (length - ACPI_TABLE_HEADER_SIZE) / entry_size;
    for (u64 i = 0; i < entries; i++) {
        const u64 at = root + ACPI_TABLE_HEADER_SIZE + i * entry_size;
        const u64 table = entry_size == 8 ? phys_read<u64>(at) : phys_read<u32>(at);
        if (!table)
            continue;
        if (memcmp(phys_to_virt(table), "SRAT", 4) == 0)
            return srat_memory_ranges(table);
    }
    return 0;
}
