// The stage's own identity map (virtual = physical), made of 2 MiB leaves. The
// builder maps what the stage needs at once (the image, the boot parameter
// block, the command line, the setup_data records); the main routine adds the
// kernel's whole window once its place is known; every other 2 MiB block is
// mapped on first touch by the page-fault handler. Table pages come from a fixed
// pool in the image's page-table area and are never returned.
#pragma once

#include "boot/boot_params.h"
#include "boot/types.h"

// Page-table entry bits.
constexpr u64 PTE_PRESENT = 0x001;
constexpr u64 PTE_WRITABLE = 0x002;
constexpr u64 PTE_ACCESSED = 0x020;
constexpr u64 PTE_DIRTY = 0x040;
constexpr u64 PTE_LARGE = 0x080;
constexpr u64 PTE_GLOBAL = 0x100;
// Leaves: present, writable, accessed, dirty, large, global.
constexpr u64 IDENT_LEAF_FLAGS = 0x1E3;
// Entries pointing at a lower table: present, writable, accessed, dirty.
constexpr u64 IDENT_TABLE_FLAGS = 0x63;

constexpr u64 PAGE_SIZE_4K = 0x1000;
constexpr u64 PMD_SIZE = 1ull << 21;
constexpr u64 PUD_SIZE = 1ull << 30;
constexpr u64 P4D_SIZE = 1ull << 39;
constexpr int PTRS_PER_TABLE = 512;

constexpr int ERROR_NO_MEMORY = -12;

// The request record of the mapping routines.
struct x86_mapping_info {
    void *(*alloc_pgt_page)(void *context);  // one 4 KiB table page, or null
    void *context;                            // argument of alloc_pgt_page
    u64 page_flag;                            // bits of every leaf
    u64 offset;                               // virtual - physical of every leaf
    bool direct_gbpages;                      // 1 GiB leaves allowed
    u64 kernpg_flag;                          // bits of every entry naming a table
};

struct page_table_pool {
    u64 base;  // physical address of the first pool page
    u64 size;  // bytes in the pool
    u64 used;  // bytes handed out
};

// Where the image lies: its first byte (the 32-bit entry), the end of its
// footprint and its 33-page table area. All physical.
struct image_layout {
    u64 image_start;
    u64 image_end;
    u64 page_table_area;
};
image_layout current_image_layout();

// Pages of the table area.
constexpr u64 EARLY_TABLE_PAGES = 6;
constexpr u64 POOL_PAGES = 32;  // pages 0-31; page 32 belongs to the paging switch

extern "C" {
// The mapping state of the stage, zero at load.
extern x86_mapping_info identity_map_info;
extern u64 top_level_table;  // physical address of the live top-level table
extern struct page_table_pool page_table_pool;
// Address bits of an entry; the builder removes the encryption bit from it.
extern u64 physical_address_mask;

void build_identity_map(struct boot_params *bp);
}

[[nodiscard]] int kernel_ident_mapping_init(x86_mapping_info *info, u64 *top, u64 pstart, u64 pend);
[[nodiscard]] int ident_p4d_init(x86_mapping_info *info, u64 *p4d, u64 addr, u64 end);
[[nodiscard]] int ident_pud_init(x86_mapping_info *info, u64 *pud, u64 addr, u64 end);
void ident_pmd_init(x86_mapping_info *info, u64 *pmd, u64 addr, u64 end);
void *alloc_pgt_page(void *context);

// Maps [start, end), rounded out to 2 MiB, into the live map; fatal on failure.
void add_identity_range(u64 start, u64 end);

// Maps [block, block + 2 MiB) for the page-fault handler; a pool failure is
// fatal. When the new map is built but not yet loaded (the stage was entered on
// another's tables, which the builder never changes), the new map is loaded at
// once: it already maps the image and the block, and only it can serve the
// retried access.
void map_faulting_block(u64 block);
