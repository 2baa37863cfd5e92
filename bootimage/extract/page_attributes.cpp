// Single-page attribute changes inside the identity map.
#include "extract/page_attributes.h"

#include "boot/machine.h"
#include "extract/confidential_calls.h"
#include "extract/ident_map.h"
#include "extract/paging_mode.h"

namespace {

// The address may lie anywhere in the page.
typedef u64 unaligned_u64 __attribute__((aligned(1)));

u64 *table_at(u64 entry)
{
    return static_cast<u64 *>(phys_to_virt(entry & physical_address_mask & ~(PAGE_SIZE_4K - 1)));
}

// The pmd entry that maps address. The map holds no 1 GiB leaves, and the
// caller has touched the address, so every level down to the pmd is present.
u64 *pmd_entry_of(u64 address)
{
    u64 *top = table_at(top_level_table);
    u64 *p4d = &top[(address >> top_level_shift) & (PTRS_PER_TABLE - 1)];
    if (five_level_paging)
        p4d = &table_at(*p4d)[(address >> 39) & (p4d_entry_count - 1)];
    u64 *pud = &table_at(*p4d)[(address >> 30) & (PTRS_PER_TABLE - 1)];
    return &table_at(*pud)[(address >> 21) & (PTRS_PER_TABLE - 1)];
}

// Replaces the 2 MiB leaf at *pmd by a table of 512 4 KiB entries for the same
// frames. The entries are rebuilt from the map's leaf bits.
int split_large_leaf(u64 *pmd, u64 address)
{
    auto *pte = static_cast<u64 *>(identity_map_info.alloc_pgt_page(identity_map_info.context));
    if (!pte)
        return ERROR_NO_MEMORY;
    u64 block = address & ~(PMD_SIZE - 1);
    u64 bits = identity_map_info.page_flag & ~PTE_LARGE;
    for (int i = 0; i < PTRS_PER_TABLE; i++)
        pte[i] = (block + u64(i) * PAGE_SIZE_4K) | bits;
    *pmd = virt_to_phys(pte) | identity_map_info.kernpg_flag;
    machine_write_cr3(top_level_table);
    return 0;
}

}  // namespace

extern "C" int change_page_bits(u64 address, u64 set, u64 clear)
{
    // A page not mapped yet is mapped by the page-fault handler on this read.
    (void)*static_cast<const volatile unaligned_u64 *>(phys_to_virt(address));

    u64 *pmd = pmd_entry_of(address);
    if (*pmd & PTE_LARGE) {
        int r = split_large_leaf(pmd, address);
        if (r)
            return r;
    }
    u64 &entry = table_at(*pmd)[(address >> 12) & (PTRS_PER_TABLE - 1)];
    u64 page = address & ~(PAGE_SIZE_4K - 1);

    if ((set | clear) & memory_encryption_mask) {
        // No line of the page's old view may be written back after the change.
        machine_mfence();
        for (u64 line = 0; line < PAGE_SIZE_4K; line += CACHE_LINE_SIZE)
            machine_clflush(page + line);
        if (clear)
            make_page_shared(page);
    }

    entry = (entry | set) & ~clear;

    if (set & memory_encryption_mask)
        make_page_private(page);

    machine_write_cr3(top_level_table);
    return 0;
}

extern "C" int mark_page_unencrypted(u64 address) { return change_page_bits(address, 0, memory_encryption_mask); }
extern "C" int mark_page_encrypted(u64 address) { return change_page_bits(address, memory_encryption_mask, 0); }
extern "C" int mark_page_not_present(u64 address) { return change_page_bits(address, 0, PTE_PRESENT); }
