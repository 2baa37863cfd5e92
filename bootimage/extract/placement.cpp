/*
 * Draws a random physical address and a random virtual base for the kernel, each from its own
 * count of aligned slots. The entry point first fills shared state: the memory limit, the ranges
 * to keep out and the limits read from the command line. Only then are memory regions offered to
 * the collector, which the slot tables are read after. One slot number is drawn from the total and
 * walked back to an address. When no physical place fits, the caller's address stays and the
 * virtual base is still drawn.
 */
#include "extract/placement.h"

#include "boot/boot_params.h"
#include "boot/efi.h"
#include "extract/acpi.h"
#include "extract/cmdline.h"
#include "extract/console.h"
#include "extract/extract.h"
#include "extract/paging_mode.h"
#include "extract/phys_read.h"
#include "extract/placement_regions.h"
#include "lib/heap.h"
#include "lib/libc.h"
#include "lib/parse.h"

extern "C" {
u64 kaslr_get_random_long(const char *purpose);
// True while the latest hugepagesz= named the 1 GiB size; a hugepages= count is taken only then.
bool one_gib_huge_pages;
}

namespace {

constexpr u64 EFI_MEMORY_MORE_RELIABLE = 1ull << 16;
constexpr u64 EFI_MEMORY_SPECIFIC_PURPOSE_ATTRIBUTE = 1ull << 18;
constexpr u64 EFI_PAGE_SIZE = 0x1000;

// Only the firmware path's own option scan can switch soft reservation off; on
// this path specific-purpose memory is always left alone.
constexpr bool soft_reserve_enabled = true;

// The mask works only for a power-of-two granule, and a value within one granule of 2^64 would
// wrap to 0.
u64 round_up_granule(u64 value) { return (value + (PLACEMENT_GRANULE - 1)) & ~(PLACEMENT_GRANULE - 1); }

void keep_out_known_areas(const boot_params *bp, const void *input, u64 output)
{
    const u64 in = virt_to_phys(input);
    // Stored as start and length: with input at 0x3000000, output at 0x1000000 and init_size
    // 0x4000000, the length is 0x2000000 and the range ends at 0x5000000. The output here is still
    // the address passed in, so this must run before a new one is chosen.
    keep_out_ranges[KEEP_OUT_DECOMPRESSION] = {in, output + bp->hdr.init_size - in};
    keep_out_ranges[KEEP_OUT_INITRD] = {
        bp->hdr.ramdisk_image | (static_cast<u64>(bp->ext_ramdisk_image) << 32),
        bp->hdr.ramdisk_size | (static_cast<u64>(bp->ext_ramdisk_size) << 32)};
    if (const u64 cmdline = boot_command_line_address())
        keep_out_ranges[KEEP_OUT_CMDLINE] = {
            cmdline, strnlen(static_cast<const char *>(phys_to_virt(cmdline)), CMDLINE_KEEP_OUT_BOUND) + 1};
    keep_out_ranges[KEEP_OUT_BOOT_PARAMS] = {virt_to_phys(bp), sizeof(boot_params)};
}

void read_huge_page_option(const char *param, char *value)
{
    if (strcmp(param, "hugepagesz") == 0) {
        const u64 size = memparse(value, nullptr);
        if (size == HUGE_PAGE_GRANULE) {
            if (one_gib_huge_pages)
                report_warning("Repeatedly set hugeTLB page size of 1G!\n");
            one_gib_huge_pages = true;
        } else {
            // Another size ends the 1 GiB state: "hugepagesz=1G hugepages=4 hugepagesz=2M
            // hugepages=512" keeps 4.
            one_gib_huge_pages = false;
        }
    } else if (strcmp(param, "hugepages") == 0 && one_gib_huge_pages) {
        huge_pages_to_keep = simple_strtoull(value, nullptr, 0);
    }
}

// Reads the options that shape the choice from a heap copy of the command line;
// the line itself is never written.
void scan_placement_options(u64 cmdline_address)
{
    const char *cmdline = static_cast<const char *>(phys_to_virt(cmdline_address));
    const size_t length = strnlen(cmdline, CMDLINE_KEEP_OUT_BOUND);
    char *copy = static_cast<char *>(loader_heap_alloc(static_cast<s32>(length + 1)));
    if (!copy)
        fatal_error_halt("Failed to allocate space for tmp_cmdline");
    memcpy(copy, cmdline, length);
    // strnlen may have stopped at its bound without meeting a NUL, so the copy gets its own.
    copy[length] = 0;

    char *args = skip_spaces(copy);
    while (*args) {
        char *param, *value;
        args = next_arg(args, &param, &value);
        if (!value && strcmp(param, "--") == 0)
            break;
        // The options below all need a value, and strcmp and memparse would be handed a null
        // pointer without this.
        if (!value)
            continue;
        if (strcmp(param, "memmap") == 0) {
            parse_memory_map_option(MEMORY_MAP_OPTION_MEMMAP, value);
        } else if (strstr(param, "hugepages")) {
            read_huge_page_option(param, value);
        } else if (strcmp(param, "mem") == 0) {
            if (strcmp(value, "nopentium") == 0)
                continue;
            const u64 size = memparse(value, nullptr);
            // A zero size ends the scan, so later options are not read; break still reaches the
            // release of the copy.
            if (size == 0)
                break;
            // The limit only goes down: mem=4G followed by mem=8G leaves 4G.
            if (size < memory_limit)
                memory_limit = size;
        } else if (strcmp(param, "efi_fake_mem") == 0) {
            parse_memory_map_option(MEMORY_MAP_OPTION_EFI_FAKE_MEM, value);
        }
    }
    loader_heap_release(copy);
}

// Offers the firmware map's usable descriptors; the memory table is not read
// when a firmware map is there, usable entries or not.
void offer_firmware_map(const boot_params *bp, u64 minimum, u64 image_size)
{
    const efi_info &info = bp->efi_info;
    // A descriptor size of 0 gives no count at all: the map is taken as empty.
    if (!info.efi_memdesc_size)
        return;
    const u64 map = (static_cast<u64>(info.efi_memmap_hi) << 32) | info.efi_memmap;
    const u32 count = info.efi_memmap_size / info.efi_memdesc_size;
    // Steps use the size the map itself states, which may be larger than efi_memory_desc_t.
    const u64 stride = info.efi_memdesc_size;

    // The first pass looks for one descriptor, of whatever type, with the more-reliable bit; if
    // there is one, the second pass offers only memory that has it.
    bool more_reliable_only = false;
    for (u32 i = 0; i < count; i++) {
        const efi_memory_desc_t d = phys_read<efi_memory_desc_t>(map + i * stride);
        if (d.attribute & EFI_MEMORY_MORE_RELIABLE) {
            more_reliable_only = true;
            break;
        }
    }
    for (u32 i = 0; i < count; i++) {
        const efi_memory_desc_t d = phys_read<efi_memory_desc_t>(map + i * stride);
        if (d.type != EFI_CONVENTIONAL_MEMORY)
            continue;
        if (more_reliable_only && !(d.attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        if ((d.attribute & EFI_MEMORY_SPECIFIC_PURPOSE_ATTRIBUTE) && soft_reserve_enabled)
            continue;
        u64 size;
        // 2^52 pages already make 2^64 bytes; such a size becomes all ones instead of wrapping to
        // a small one.
        if (__builtin_mul_overflow(d.num_pages, EFI_PAGE_SIZE, &size))
            size = ~static_cast<u64>(0);
        const memory_region region{d.phys_addr, size};
        if (collect_ranges_in_fixed_memory(&region, minimum, image_size))
            return;
    }
}

void offer_memory_table(const boot_params *bp, u64 minimum, u64 image_size)
{
    // The count comes from the parameter block, so it is capped at the entries the table can hold.
    const u32 entries = bp->e820_entries < E820_MAX_ENTRIES_ZEROPAGE ? bp->e820_entries : E820_MAX_ENTRIES_ZEROPAGE;
    for (u32 i = 0; i < entries; i++) {
        const boot_e820_entry &e = bp->e820_table[i];
        if (e.type != E820_TYPE_RAM)
            continue;
        const memory_region region{e.addr, e.size};
        if (collect_ranges_in_fixed_memory(&region, minimum, image_size))
            return;
    }
}

u64 pick_physical_position()
{
    if (!placement_slot_total)
        return 0;
    // With ranges of 3 and 5 slots, a draw of 4 passes the first range, becomes 1 and gives the
    // second range's start plus one granule.
    u64 r = kaslr_get_random_long("Physical") % placement_slot_total;
    for (u32 i = 0; i < placement_range_count; i++) {
        if (r < placement_ranges[i].count)
            return placement_ranges[i].start + r * PLACEMENT_GRANULE;
        r -= placement_ranges[i].count;
    }
    return 0;
}

// True when a position was chosen and stored in *output.
bool choose_physical_address(const boot_params *bp, u64 *output, u64 output_size)
{
    u64 minimum = *output < MINIMUM_CAP ? *output : MINIMUM_CAP;
    minimum = round_up_granule(minimum);

    // Even the lowest allowed place must end within the limit, or no region is worth offering.
    u64 needed;
    if (__builtin_add_overflow(minimum, output_size, &needed) || memory_limit < needed || memory_map_overflow)
        return false;

    const u32 signature = bp->efi_info.efi_loader_signature;
    if (signature == EFI32_LOADER_SIGNATURE || signature == EFI64_LOADER_SIGNATURE)
        offer_firmware_map(bp, minimum, output_size);
    else
        offer_memory_table(bp, minimum, output_size);

    const u64 address = pick_physical_position();
    // A result of 0 from an empty slot table is refused here whenever the minimum is above 0.
    if (address < minimum || address + output_size > memory_limit) {
        report_warning("Invalid physical address chosen!\n");
        return false;
    }
    *output = address;
    return true;
}

}  // namespace

// With nokaslr both addresses stay as the caller set them, and so does the KASLR flag, which the
// main routine has cleared.
void choose_load_addresses(const void *input, u64 input_size, u64 *output, u64 output_size, u64 *virt_addr)
{
    (void)input_size;
    if (boot_cmdline_find_option_bool("nokaslr")) {
        report_warning("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    boot_params *bp = current_boot_params;
    bp->hdr.loadflags |= KASLR_FLAG;

    // Set before the option scan, because mem= can only lower a limit that is already there.
    memory_limit = five_level_paging ? MEMORY_LIMIT_5_LEVEL : MEMORY_LIMIT_4_LEVEL;
    keep_out_known_areas(bp, input, *output);
    if (const u64 cmdline = boot_command_line_address())
        scan_placement_options(cmdline);

    srat_fixed_range_count = static_cast<u32>(gather_srat_fixed_ranges());

    if (!choose_physical_address(bp, output, output_size))
        report_warning("Physical KASLR disabled: no suitable memory region!");

    // The added 1 counts the slot at the window's base: a 1 GiB span and a 64 MiB kernel would
    // give 480 + 1 = 481 slots. The size must not exceed the span, since the subtraction is
    // unsigned.
    const u64 slots = ((VIRTUAL_WINDOW_SPAN - output_size) >> 21) + 1;
    *virt_addr = VIRTUAL_WINDOW_BASE + (kaslr_get_random_long("Virtual") % slots) * PLACEMENT_GRANULE;
}
