/*
 * Picks a random place for an allocation in two passes over one memory-map snapshot. The first
 * pass counts the aligned start addresses each descriptor offers and keeps the count in the
 * descriptor's virt_addr; the second subtracts those counts until the random index falls inside a
 * descriptor, then asks the firmware for exactly that address. Both passes must compute a
 * descriptor's first slot alike, or the index would name a different address.
 */
#include "firmware/flow/memory_map.h"
#include "firmware/flow/options.h"
#include "firmware/flow/random.h"
#include "firmware/services/boot_services.h"
#include "lib/libc.h"

namespace {

constexpr u64 MORE_RELIABLE = 0x10000;
constexpr u64 SPECIFIC_PURPOSE = 0x40000;
constexpr u64 HOT_PLUGGABLE = 0x100000;

// The mask works only when a is a power of two. The overflow flag is set but not cleared here, so
// the caller initialises it.
u64 align_up(u64 v, u64 a, bool *overflow)
{
    u64 r;
    *overflow |= __builtin_add_overflow(v, a - 1, &r);
    return r & ~(a - 1);
}

// Slots of one descriptor: aligned addresses a >= lowest with [a, a + size - 1]
// inside the descriptor and at or below highest.
u64 slots_in(const efi_memory_desc_t &d, u64 size, u64 alignment, u64 lowest, u64 highest)
{
    if (d.type != EFI_CONVENTIONAL_MEMORY)
        return 0;
    if (d.attribute & HOT_PLUGGABLE)
        return 0;
    if ((d.attribute & SPECIFIC_PURPOSE) && __efi_soft_reserve_enabled())
        return 0;
    if (d.num_pages == 0)
        return 0;
    u64 bytes, end;
    if (__builtin_mul_overflow(d.num_pages, 4096, &bytes) ||
        __builtin_add_overflow(d.phys_addr, bytes - 1, &end))
        end = ~0ull;  // a descriptor that claims to reach past the top ends there
    if (end > highest)
        end = highest;
    // end is the last usable byte, not one past it; this check keeps the subtraction below from
    // wrapping.
    if (end < size)
        return 0;
    bool overflow = false;
    const u64 first = align_up(d.phys_addr > lowest ? d.phys_addr : lowest, alignment, &overflow);
    if (overflow)
        return 0;
    // For memory 0x1000000 to 0x17fffff, size 0x400000 and alignment 0x200000, first is 0x1000000
    // and last is 0x1400000, which gives 0x400000 / 0x200000 + 1 = 3 slots.
    const u64 last = (end - (size - 1)) & ~(alignment - 1);
    if (last < first)
        return 0;
    return (last - first) / alignment + 1;
}

}  // namespace

efi_status_t allocate_random_slot(u64 size, u64 alignment, u64 *address, u32 random,
                                  efi_memory_type_t memory_type, u64 lowest, u64 highest)
{
    memory_map_snapshot *map = nullptr;
    efi_status_t status = fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS)
        return status;

    if (alignment < 4096)
        alignment = 4096;
    // Keeps address 0 from being a candidate.
    if (lowest == 0)
        lowest = alignment;
    // A size of 0, or one so large that the sum wraps, becomes 0 here; no slot is then counted and
    // the result is EFI_NOT_FOUND.
    const u64 rounded = (size + 4095) & ~u64{4095};

    u8 *descriptors = snapshot_descriptors(map);
    const u64 stride = map->desc_size;
    u64 total = 0, reliable_total = 0;
    // A stride shorter than the record would read descriptors into each other.
    if (stride >= sizeof(efi_memory_desc_t) && rounded != 0) {
        for (u64 off = 0; off + sizeof(efi_memory_desc_t) <= map->map_size; off += stride) {
            auto *d = reinterpret_cast<efi_memory_desc_t *>(descriptors + off);
            const u64 n = slots_in(*d, rounded, alignment, lowest, highest);
            d->virt_addr = n;
            total += n;
            if (d->attribute & MORE_RELIABLE)
                reliable_total += n;
        }
    }
    // One slot in more reliable memory is enough to rule out the rest, so the second pass must
    // skip what this total leaves out.
    const bool reliable_only = reliable_total != 0;
    if (reliable_only)
        total = reliable_total;

    status = EFI_NOT_FOUND;
    if (total != 0) {
        // A 128-bit product would be needed only for more than 2^32 slots;
        // the count is capped there so the target stays below the total.
        const u64 capped = total > 0xffffffffull ? 0xffffffffull : total;
        // Scales random to an index below the total: 3 slots and random 0x80000000 give 1, the
        // second slot. A random of 0 takes the first slot in map order.
        u64 target = (capped * random) >> 32;
        for (u64 off = 0; off + sizeof(efi_memory_desc_t) <= map->map_size; off += stride) {
            const auto *d = reinterpret_cast<const efi_memory_desc_t *>(descriptors + off);
            if (reliable_only && !(d->attribute & MORE_RELIABLE))
                continue;
            if (target >= d->virt_addr) {
                target -= d->virt_addr;
                continue;
            }
            bool overflow = false;
            const u64 start = align_up(d->phys_addr > lowest ? d->phys_addr : lowest, alignment, &overflow);
            u64 chosen = start + target * alignment;
            // A refusal is final: no other slot is tried, and *address keeps its old value.
            status = firmware_allocate_pages(EFI_ALLOCATE_ADDRESS, memory_type, rounded / 4096, &chosen);
            if (status == EFI_SUCCESS)
                *address = chosen;
            break;
        }
    }
    (void)firmware_free_pool(map);
    return status;
}
