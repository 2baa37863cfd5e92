/*
 * Turns free memory regions into a table of positions where the kernel image fits, spaced 2 MiB
 * apart. A region is clipped to the fixed ranges and cut around obstacles, and the gaps that hold
 * the image are stored as runs once gigabyte pages have been set aside. The functions work through
 * shared globals: keep-outs, limit and huge page count have to be in place before the first region
 * is offered, and the page count is used up in the order the regions arrive. Option parsing adds
 * keep-outs and lowers the limit.
 */
#include "extract/placement_regions.h"

#include "boot/boot_params.h"
#include "extract/extract.h"
#include "extract/phys_read.h"
#include "extract/setup_data_reach.h"
#include "lib/libc.h"
#include "lib/parse.h"

extern "C" {
placement_range placement_ranges[MAX_PLACEMENT_RANGES];
u32 placement_range_count;
u64 placement_slot_total;

keep_out_range keep_out_ranges[MAX_KEEP_OUT_RANGES];
u32 option_keep_out_count;
// Zero admits no region and can't be lowered by an option, so a real limit must be stored first.
u64 memory_limit;
bool memory_map_overflow;
// Whole gigabyte pages still to be left free; record_placement_range counts this down as it passes
// them.
u64 huge_pages_to_keep;

memory_region srat_fixed_ranges[MAX_SRAT_FIXED_RANGES];
u32 srat_fixed_range_count;
}

namespace {

constexpr u64 EFI_MEMORY_SPECIFIC_PURPOSE_ATTRIBUTE = 0x40000;  // bit 18
constexpr u64 SETUP_DATA_HEADER_SIZE = 16;

u64 round_up(u64 value, u64 granule)
{
    const u64 rounded = (value + (granule - 1)) & ~(granule - 1);
    // Past the top of the address space nothing is left: all ones lies above
    // every limit.
    return rounded < value ? ~static_cast<u64>(0) : rounded;
}

u64 round_down(u64 value, u64 granule) { return value & ~(granule - 1); }

// The obstacle overlapping [lo, hi) that starts lowest, the earliest scanned of
// equal starts. Obstacles of size 0 cover nothing and are skipped; ends that
// pass the top of the address space are taken as the top.
struct obstacle_search {
    u64 lo, hi;
    u64 best;
    bool found = false;
    keep_out_range obstacle{};

    void consider(u64 start, u64 size)
    {
        if (!size)
            return;
        const u64 end = saturating_end(start, size);
        if (start < hi && lo < end && start < best) {
            best = start;
            obstacle = {start, size};
            found = true;
        }
    }
};

bool lowest_obstacle(u64 lo, u64 hi, keep_out_range *out)
{
    obstacle_search s{lo, hi, hi};
    for (const keep_out_range &k : keep_out_ranges)
        s.consider(k.start, k.size);

    setup_data_walk records = physical_setup_data_walk(current_boot_params ? current_boot_params->hdr.setup_data : 0);
    for (setup_data_record r; records.next(&r);) {
        s.consider(r.address, SETUP_DATA_HEADER_SIZE + r.len);
        if (r.type == SETUP_DATA_INDIRECT) {
            // An indirect record occupies its own memory and also points at a block elsewhere, so
            // both are kept out.
            const setup_indirect ind = phys_read<setup_indirect>(r.address + SETUP_DATA_HEADER_SIZE);
            if (ind.type != SETUP_DATA_INDIRECT)
                s.consider(ind.addr, ind.len);
        }
    }
    *out = s.obstacle;
    return s.found;
}

void add_run(u64 start, u64 end, u64 image_size)
{
    if (placement_range_count >= MAX_PLACEMENT_RANGES)
        return;
    // Needs end - start >= image_size, or the subtraction wraps. A 10 MiB run with a 4 MiB image
    // gives 6 / 2 + 1 = 4 positions.
    const u64 count = (end - start - image_size) / PLACEMENT_GRANULE + 1;
    placement_ranges[placement_range_count++] = {start, count};
    placement_slot_total += count;
}

}  // namespace

void record_placement_range(const memory_region *run, u64 image_size)
{
    const u64 s = run->start;
    const u64 e = run->start + run->size;
    if (!huge_pages_to_keep) {
        add_run(s, e, image_size);
        return;
    }
    // Only whole aligned gigabytes can be kept. With one page to keep, a run from 0.5 to 3 GiB has
    // g0 = 1 GiB and g1 = 3 GiB; tail becomes 2 GiB, which leaves 0.5 to 1 GiB and 2 to 3 GiB for
    // the kernel.
    const u64 g0 = round_up(s, HUGE_PAGE_GRANULE);
    const u64 g1 = round_down(e, HUGE_PAGE_GRANULE);
    if (g0 >= g1) {
        add_run(s, e, image_size);
        return;
    }
    if (g0 - s >= image_size)
        add_run(s, g0, image_size);

    const u64 pages = (g1 - g0) / HUGE_PAGE_GRANULE;
    u64 tail;
    if (huge_pages_to_keep >= pages) {
        huge_pages_to_keep -= pages;
        tail = g1;
    } else {
        tail = g0 + huge_pages_to_keep * HUGE_PAGE_GRANULE;
        huge_pages_to_keep = 0;
    }
    if (e >= tail && e - tail >= image_size)
        add_run(tail, e, image_size);
}

void collect_ranges_in_region(u64 start, u64 size, u64 minimum, u64 image_size)
{
    if (placement_range_count > MAX_PLACEMENT_RANGES - 1)
        return;
    u64 lo = start > minimum ? start : minimum;
    const u64 end = saturating_end(start, size);
    const u64 hi = end < memory_limit ? end : memory_limit;

    for (;;) {
        // Obstacles may end anywhere, so lo is aligned again on each pass. For an 8 MiB image in
        // 16 to 64 MiB with 1 MiB blocked at 20 MiB, the 4 MiB gap is too small and the search
        // resumes at 22 MiB.
        lo = round_up(lo, PLACEMENT_GRANULE);
        if (hi < lo || hi - lo < image_size)
            return;
        keep_out_range obstacle;
        if (!lowest_obstacle(lo, hi, &obstacle)) {
            const memory_region run{lo, hi - lo};
            record_placement_range(&run, image_size);
            return;
        }
        if (obstacle.start >= lo && obstacle.start - lo >= image_size) {
            const memory_region run{lo, obstacle.start - lo};
            record_placement_range(&run, image_size);
        }
        if (placement_range_count > MAX_PLACEMENT_RANGES - 1)
            return;
        // The obstacle overlaps [lo, hi), so its end lies above lo and the loop advances.
        lo = saturating_end(obstacle.start, obstacle.size);
    }
}

bool collect_ranges_in_fixed_memory(const memory_region *region, u64 minimum, u64 image_size)
{
    // With no fixed ranges recorded the whole region is taken, otherwise only its overlap with
    // each of them.
    if (!srat_fixed_range_count) {
        collect_ranges_in_region(region->start, region->size, minimum, image_size);
        return placement_range_count == MAX_PLACEMENT_RANGES;
    }
    const u64 region_end = saturating_end(region->start, region->size);
    for (u32 i = 0; i < srat_fixed_range_count && i < MAX_SRAT_FIXED_RANGES; i++) {
        const memory_region &r = srat_fixed_ranges[i];
        const u64 range_end = saturating_end(r.start, r.size);
        if (!(r.start < region_end && region->start < range_end))
            continue;
        const u64 start = r.start > region->start ? r.start : region->start;
        const u64 end = range_end < region_end ? range_end : region_end;
        collect_ranges_in_region(start, end - start, minimum, image_size);
        if (placement_range_count == MAX_PLACEMENT_RANGES)
            return true;
    }
    return false;
}

namespace {

void lower_memory_limit(u64 size)
{
    if (size && size < memory_limit)
        memory_limit = size;
}

}  // namespace

void parse_memory_map_option(int mode, char *value)
{
    if (!value)
        return;
    char *element = value;
    while (element && *element) {
        if (option_keep_out_count == MAX_OPTION_KEEP_OUTS) {
            memory_map_overflow = true;
            return;
        }
        // Cutting at the comma makes the element a string of its own, which kstrtoull below needs
        // since it rejects trailing text.
        char *next = strchr(element, ',');
        if (next)
            *next++ = 0;

        if (strncmp(element, "exactmap", 8) == 0 || !(_ctype[static_cast<u8>(*element)] & CTYPE_DIGIT))
            return;

        char *p = element;
        const u64 size = memparse(p, &p);
        u64 start;
        switch (*p) {
        case '#':
        case '$':
        case '!':
            start = memparse(p + 1, &p);
            break;
        case '@':
            // In memmap mode size@start reserves nothing and is skipped; in the other mode it
            // counts only with bit 18 set in its attribute.
            if (mode == MEMORY_MAP_OPTION_MEMMAP) {
                element = next;
                continue;
            }
            start = memparse(p + 1, &p);
            {
                u64 attribute;
                if (*p != ':' || kstrtoull(p + 1, 0, &attribute) != 0 ||
                    !(attribute & EFI_MEMORY_SPECIFIC_PURPOSE_ATTRIBUTE)) {
                    element = next;
                    continue;
                }
            }
            break;
        default:
            start = 0;
            break;
        }

        // "4G" has no start and caps memory at 4 GiB; "64M$1G" becomes a keep-out of 64 MiB at 1
        // GiB.
        if (!start) {
            lower_memory_limit(size);
        } else {
            keep_out_ranges[FIRST_OPTION_KEEP_OUT + option_keep_out_count] = {start, size};
            option_keep_out_count++;
        }
        element = next;
    }
}
