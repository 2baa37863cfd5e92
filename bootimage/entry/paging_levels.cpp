// Four- or five-level paging for the rest of the boot, and the switch between them.
//
// The 64-bit entry calls configure_paging_levels once, before the image moves
// itself. When the wanted mode differs from the running one, the switch runs from
// a copy of paging_switch_trampoline in 8 KiB of borrowed low memory, whose first
// page carries the new top-level table while the switch happens; the borrowed
// bytes are put back afterwards, so a loader or the firmware may still be using
// them.
#include "entry/paging_levels.h"

#include "boot/machine.h"
#include "entry/paging_masks.h"
#include "extract/cmdline.h"
#include "extract/extract.h"
#include "lib/libc.h"

extern "C" {
u8 trampoline_backup[TRAMPOLINE_AREA_SIZE];
}

namespace {

constexpr u64 PAGE_SIZE = 0x1000;
constexpr u64 PAGE_MASK = ~(PAGE_SIZE - 1);

u16 read_low_word(u64 phys)
{
    u16 value;
    memcpy(&value, phys_to_virt(phys), sizeof value);
    return value;
}

}  // namespace

// The command line as the block will name it once the main routine has scrubbed
// it: a loader that sets the sentinel does not know the upper address word and may
// have left anything there, so reading through it before the scrub could fault.
u64 scrubbed_command_line_address(const boot_params *bp)
{
    u64 low = bp->hdr.cmd_line_ptr;
    if (bp->sentinel)
        return low;
    return (static_cast<u64>(bp->ext_cmd_line_ptr) << 32) | low;
}

u64 readable_command_line_address(const boot_params *bp, u64 top_level_page)
{
    u64 cmdline = scrubbed_command_line_address(bp);
    // The 32-bit entry's early tables (the first page of the page-table area, 32
    // pages below the top-level page) map only the first 4 GiB, and no exception
    // table exists yet to map more on demand: a line above them is left unread.
    u64 live = machine_read_cr3() & ~memory_encryption_mask & CR3_TABLE_ADDRESS_MASK;
    u64 early_tables = top_level_page - EARLY_TABLES_BELOW_TOP_LEVEL;
    if (live == early_tables && cmdline >= EARLY_TABLES_MAPPED_END)
        return 0;
    return cmdline;
}

bool five_level_paging_wanted(u64 cmdline)
{
    if (cmdline_find_option_bool(cmdline, "no5lvl"))
        return false;
    if (machine_cpuid(0, 0).eax <= 6)
        return false;
    return machine_cpuid(7, 0).ecx & CPUID_7_ECX_LA57;
}

u64 trampoline_area_limit(const boot_params *bp)
{
    u32 signature = bp->efi_info.efi_loader_signature;
    if (signature == EFI32_LOADER_SIGNATURE || signature == EFI64_LOADER_SIGNATURE)
        return TRAMPOLINE_AREA_CEILING;

    u64 base = static_cast<u64>(read_low_word(BIOS_BASE_MEMORY_KIB)) * 1024;
    if (base < TRAMPOLINE_AREA_FLOOR || base > TRAMPOLINE_AREA_CEILING)
        base = TRAMPOLINE_AREA_CEILING;
    u64 ebda = static_cast<u64>(read_low_word(BIOS_EBDA_SEGMENT)) * 16;
    u64 limit = (ebda > TRAMPOLINE_AREA_FLOOR && ebda < base) ? ebda : base;
    return limit & PAGE_MASK;
}

u64 trampoline_area_start(const boot_params *bp, u64 limit)
{
    // e820_entries is a byte, but the table holds only 128 entries: a larger
    // count would read the members after the table as memory entries.
    unsigned count = bp->e820_entries;
    if (count > E820_MAX_ENTRIES_ZEROPAGE)
        count = E820_MAX_ENTRIES_ZEROPAGE;

    u64 fallback = limit - TRAMPOLINE_AREA_SIZE;
    u64 candidate = fallback;
    for (unsigned i = count; i-- > 0;) {
        const boot_e820_entry &entry = bp->e820_table[i];
        if (entry.addr >= limit || entry.type != E820_TYPE_RAM)
            continue;
        // Unsigned arithmetic throughout: an entry ending below 8 KiB wraps
        // around and is caught by the check after the loop.
        u64 end = entry.addr + entry.size;
        if (end > limit || end < entry.addr)
            end = limit;
        u64 start = (end & PAGE_MASK) - TRAMPOLINE_AREA_SIZE;
        if (start >= entry.addr) {
            candidate = start;
            break;
        }
    }
    if (candidate > limit)
        candidate = fallback;
    return candidate;
}

void prepare_top_level_table(u64 area, bool to_five_levels)
{
    u64 live = machine_read_cr3() & ~memory_encryption_mask & CR3_TABLE_ADDRESS_MASK;
    u64 *table = static_cast<u64 *>(phys_to_virt(area));
    if (to_five_levels) {
        // The current four-level table becomes the first 256 TiB of the new one.
        table[0] = live | TOP_TABLE_ENTRY_FLAGS;
        return;
    }
    // Four levels from five: the table under entry 0 maps the same first 256 TiB.
    // The encryption bit is a flag here, not part of the address.
    u64 entry = static_cast<const u64 *>(phys_to_virt(live))[0];
    u64 lower = entry & physical_address_mask & ~memory_encryption_mask & PAGE_MASK;
    memcpy(table, phys_to_virt(lower), PAGE_SIZE);
}

#if defined(BOOT_HOSTED)
void (*paging_switch_stand_in)(u64 copy, u64 table);

void run_paging_switch(u64 copy, u64 table)
{
    if (!paging_switch_stand_in)
        machine_halt_forever();
    paging_switch_stand_in(copy, table);
}
#else
void run_paging_switch(u64 copy, u64 table)
{
    auto routine = reinterpret_cast<void (*)(u64)>(copy);
    routine(table);
}
#endif

extern "C" void configure_paging_levels(boot_params *bp, u64 top_level_page)
{
    current_boot_params = bp;

    bool five = five_level_paging_wanted(readable_command_line_address(bp, top_level_page));
    if (five) {
        five_level_paging = 1;
        top_level_shift = 48;
        p4d_entry_count = 512;
    }
    bool running_five = machine_read_cr4() & CR4_LA57;
    if (running_five == five)
        return;

    u64 area = trampoline_area_start(bp, trampoline_area_limit(bp));
    void *area_ptr = phys_to_virt(area);
    memcpy(trampoline_backup, area_ptr, TRAMPOLINE_AREA_SIZE);
    memset(area_ptr, 0, TRAMPOLINE_AREA_SIZE);

    u64 copy = area + PAGE_SIZE;
    u8 *copy_ptr = static_cast<u8 *>(phys_to_virt(copy));
    memcpy(copy_ptr, paging_switch_trampoline, PAGING_SWITCH_COPY_SIZE);
    u16 operand_offset;
    memcpy(&operand_offset, paging_switch_trampoline_relocation, sizeof operand_offset);
    u32 operand;
    memcpy(&operand, copy_ptr + operand_offset, sizeof operand);
    operand += static_cast<u32>(copy);
    memcpy(copy_ptr + operand_offset, &operand, sizeof operand);

    prepare_top_level_table(area, five);
    run_paging_switch(copy, area);

    memcpy(phys_to_virt(top_level_page), area_ptr, PAGE_SIZE);
    machine_write_cr3(top_level_page);

    memcpy(area_ptr, trampoline_backup, TRAMPOLINE_AREA_SIZE);
}
