// The stage's identity map: 2 MiB leaves in tables taken from the image's pool.
#include "extract/ident_map.h"

#include "boot/machine.h"
#include "extract/cmdline.h"
#include "extract/confidential_calls.h"
#include "extract/console.h"
#include "extract/extract.h"
#include "extract/paging_mode.h"
#include "extract/setup_data_reach.h"
#include "lib/libc.h"

extern "C" {
x86_mapping_info identity_map_info;
u64 top_level_table;
struct page_table_pool page_table_pool;
// Written by the builder after the move and read by the paging switch before
// it, so it lives in the initialised data.
__attribute__((section(".data.ident_map"))) u64 physical_address_mask = 0x000FFFFFFFFFFFFFull;
}

namespace {

const char MAPPING_FAILED[] = "Error: kernel_ident_mapping_init() failed\n";

// Set from the moment the builder starts a top-level table of its own until
// that table is in CR3.
bool new_map_not_loaded;

// The table an entry (or a plain table address) points at.
u64 *table_at(u64 entry)
{
    return static_cast<u64 *>(phys_to_virt(entry & physical_address_mask & ~(PAGE_SIZE_4K - 1)));
}

// The next multiple of `size` above addr, but not beyond end. At the top of the
// address space the next multiple wraps to 0; end is then the answer.
u64 step_end(u64 addr, u64 size, u64 end)
{
    u64 next = (addr & ~(size - 1)) + size;
    return (next == 0 || next > end) ? end : next;
}

// start + length, or the last address when that would wrap.
u64 saturating_end(u64 start, u64 length)
{
    u64 end;
    return __builtin_add_overflow(start, length, &end) ? ~0ull : end;
}

}  // namespace

#if !defined(BOOT_HOSTED)
extern "C" u8 _head[], image_end[], pgtable_area[];

image_layout current_image_layout()
{
    return {virt_to_phys(_head), virt_to_phys(image_end), virt_to_phys(pgtable_area)};
}
#endif

void *alloc_pgt_page(void *context)
{
    auto *pool = static_cast<struct page_table_pool *>(context);
    if (pool->used >= pool->size)
        return nullptr;
    u64 page = pool->base + pool->used;
    pool->used += PAGE_SIZE_4K;
    return phys_to_virt(page);
}

void ident_pmd_init(x86_mapping_info *info, u64 *pmd, u64 addr, u64 end)
{
    for (addr &= ~(PMD_SIZE - 1); addr < end;) {
        u64 &entry = pmd[(addr >> 21) & (PTRS_PER_TABLE - 1)];
        // A present, large or global entry is someone's mapping: keep it.
        if (!(entry & (PTE_PRESENT | PTE_LARGE | PTE_GLOBAL)))
            entry = (addr - info->offset) | info->page_flag;
        u64 next = addr + PMD_SIZE;
        if (next < addr)
            break;
        addr = next;
    }
}

int ident_pud_init(x86_mapping_info *info, u64 *pud, u64 addr, u64 end)
{
    for (u64 next; addr < end; addr = next) {
        next = step_end(addr, PUD_SIZE, end);
        u64 &entry = pud[(addr >> 30) & (PTRS_PER_TABLE - 1)];
        if ((entry & (PTE_PRESENT | PTE_LARGE)) == (PTE_PRESENT | PTE_LARGE))
            continue;
        if (entry & PTE_PRESENT) {
            ident_pmd_init(info, table_at(entry), addr, next);
            continue;
        }
        if (info->direct_gbpages && !(addr & (PUD_SIZE - 1)) && !(next & (PUD_SIZE - 1))) {
            entry = (addr - info->offset) | info->page_flag;
            continue;
        }
        auto *pmd = static_cast<u64 *>(info->alloc_pgt_page(info->context));
        if (!pmd)
            return ERROR_NO_MEMORY;
        ident_pmd_init(info, pmd, addr, next);
        entry = virt_to_phys(pmd) | info->kernpg_flag;
    }
    return 0;
}

int ident_p4d_init(x86_mapping_info *info, u64 *p4d, u64 addr, u64 end)
{
    for (u64 next; addr < end; addr = next) {
        next = step_end(addr, P4D_SIZE, end);
        u64 &entry = p4d[(addr >> 39) & static_cast<u64>(p4d_entry_count - 1)];
        if (entry & PTE_PRESENT) {
            if (int r = ident_pud_init(info, table_at(entry), addr, next))
                return r;
            continue;
        }
        auto *pud = static_cast<u64 *>(info->alloc_pgt_page(info->context));
        if (!pud)
            return ERROR_NO_MEMORY;
        // Linked only once filled: a table whose filling failed stays unseen.
        if (int r = ident_pud_init(info, pud, addr, next))
            return r;
        entry = virt_to_phys(pud) | info->kernpg_flag;
    }
    return 0;
}

int kernel_ident_mapping_init(x86_mapping_info *info, u64 *top, u64 pstart, u64 pend)
{
    u64 addr = pstart + info->offset;
    u64 end = pend + info->offset;
    if (!info->kernpg_flag)
        info->kernpg_flag = memory_encryption_mask | IDENT_TABLE_FLAGS;

    while (addr < end) {
        u64 next = step_end(addr, 1ull << top_level_shift, end);
        u64 &entry = top[(addr >> top_level_shift) & (PTRS_PER_TABLE - 1)];
        int r;
        if (!five_level_paging) {
            // The p4d level is folded into the top level: the entry itself
            // stands for a one-entry p4d table.
            r = ident_p4d_init(info, &entry, addr, next);
        } else if (entry & PTE_PRESENT) {
            r = ident_p4d_init(info, table_at(entry), addr, next);
        } else {
            auto *p4d = static_cast<u64 *>(info->alloc_pgt_page(info->context));
            if (!p4d)
                return ERROR_NO_MEMORY;
            r = ident_p4d_init(info, p4d, addr, next);
            if (!r)
                entry = virt_to_phys(p4d) | info->kernpg_flag;
        }
        if (r)
            return r;
        addr = next;
    }
    return 0;
}

void add_identity_range(u64 start, u64 end)
{
    start &= ~(PMD_SIZE - 1);
    end = ((end - 1) | (PMD_SIZE - 1)) + 1;
    if (start >= end)
        return;
    if (kernel_ident_mapping_init(&identity_map_info, table_at(top_level_table), start, end))
        fatal_error_halt(MAPPING_FAILED);
}

void map_faulting_block(u64 block)
{
    // Before the builder has run there is no map to extend.
    if (!identity_map_info.alloc_pgt_page)
        fatal_error_halt(MAPPING_FAILED);
    if (kernel_ident_mapping_init(&identity_map_info, table_at(top_level_table), block, block + PMD_SIZE))
        fatal_error_halt(MAPPING_FAILED);
    if (new_map_not_loaded) {
        new_map_not_loaded = false;
        machine_write_cr3(top_level_table);
    }
}

extern "C" void build_identity_map(struct boot_params *bp)
{
    identity_map_info.alloc_pgt_page = alloc_pgt_page;
    identity_map_info.context = &page_table_pool;
    identity_map_info.page_flag = memory_encryption_mask | IDENT_LEAF_FLAGS;
    identity_map_info.kernpg_flag = memory_encryption_mask | IDENT_TABLE_FLAGS;
    page_table_pool.used = 0;
    new_map_not_loaded = false;

    physical_address_mask &= ~memory_encryption_mask;

    u64 live = machine_read_cr3() & ~(PAGE_SIZE_4K - 1) & ~(1ull << 63) & ~memory_encryption_mask;
    top_level_table = live;
    // With five levels the image's early four-level tables, when still in use,
    // hang under entry 0 of the top-level table.
    u64 tested = five_level_paging ? table_at(live)[0] & physical_address_mask & ~(PAGE_SIZE_4K - 1) : live;

    const image_layout layout = current_image_layout();
    if (tested == layout.page_table_area) {
        // The early tables are live: extend them, with the pages after them.
        page_table_pool.base = layout.page_table_area + EARLY_TABLE_PAGES * PAGE_SIZE_4K;
        page_table_pool.size = (POOL_PAGES - EARLY_TABLE_PAGES) * PAGE_SIZE_4K;
        memset(phys_to_virt(page_table_pool.base), 0, page_table_pool.size);
    } else {
        // The tables in use are whoever started the image: never write into
        // them; build a map of our own, loaded once it is complete.
        page_table_pool.base = layout.page_table_area;
        page_table_pool.size = POOL_PAGES * PAGE_SIZE_4K;
        memset(phys_to_virt(page_table_pool.base), 0, page_table_pool.size);
        top_level_table = virt_to_phys(alloc_pgt_page(&page_table_pool));
        new_map_not_loaded = true;
    }

    // The image first: from then on the new map covers the code, the stack and
    // the tables, so a fault while the rest is read can be served in it.
    add_identity_range(layout.image_start, layout.image_end);

    current_boot_params = bp;
    u64 block = virt_to_phys(bp);
    add_identity_range(block, saturating_end(block, sizeof(struct boot_params)));

    u64 cmdline = boot_command_line_address();
    add_identity_range(cmdline, saturating_end(cmdline, 2048));

    setup_data_walk records = physical_setup_data_walk(bp->hdr.setup_data);
    for (setup_data_record r; records.next(&r);)
        add_identity_range(r.address, saturating_end(r.address, sizeof(struct setup_data) + u64{r.len}));

    map_snp_pages_then_check(top_level_table);

    machine_write_cr3(top_level_table);
    new_map_not_loaded = false;

    halt_on_unhandled_snp_features();
}
