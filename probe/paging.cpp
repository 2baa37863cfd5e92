// The probe's own page tables, built while it still runs identity-mapped at its
// physical address: an identity map of low memory with 2 MiB pages (what the
// boot parameter block and everything it points to need) and the kernel's span
// at its virtual address. The code is position-independent and touches only its
// own zero-initialised tables, so it works at any placement.
#include "boot/boot_params.h"
#include "probe_support.h"

namespace {
constexpr u64 PAGE_2M = 0x200000;
constexpr u64 GIB = 0x40000000;
constexpr u64 TABLE_FLAGS = 0x003;    // present, writable
constexpr u64 LARGE_FLAGS = 0x083;    // present, writable, 2 MiB page
constexpr u64 CR4_LA57 = 1u << 12;

struct alignas(4096) table {
    u64 e[512];
};
table pml5;
table pml4;
table pdpt_identity;
table pdpt_kernel;
table pd_identity[PROBE_IDENTITY_GIB];
table pd_kernel[2];

[[noreturn]] void early_fail(const char *reason, u64 value) {
    serial_init();
    put_str("PROBE-BEGIN\n");
    report_hex("early.value", value);
    report_str("early.failure", reason);
    put_str("PROBE-RESULT FAIL placement\n");
    probe_exit(PROBE_EXIT_FAIL);
}
}  // namespace

extern "C" u64 probe_build_tables(struct probe_entry_state *st) {
    const u64 phys = reinterpret_cast<u64>(_text);
    const u64 span = (reinterpret_cast<u64>(_end) - phys + PAGE_2M - 1) & ~(PAGE_2M - 1);
    const u64 virt = probe_anchor;  // relocated link address of _text
    st->phys_text = phys;
    st->virt_text = virt;

    if (phys & (PAGE_2M - 1)) early_fail("physical placement not 2 MiB aligned", phys);
    if (virt & (PAGE_2M - 1)) early_fail("virtual base not 2 MiB aligned", virt);
    if (virt < PROBE_LOAD_OFFSET || virt + span < virt || virt + span > 0xffffffffffe00000ull)
        early_fail("virtual base outside the top 2 GiB", virt);

    // Identity map up to the end of memory the block describes, at least 4 GiB.
    u64 top = 4 * GIB;
    const boot_params *bp = reinterpret_cast<const boot_params *>(st->rsi);
    if (st->rsi) {
        // The block is mapped by whoever entered us; keep it mapped on our tables.
        if (st->rsi + sizeof(boot_params) > top) top = st->rsi + sizeof(boot_params);
        unsigned n = bp->e820_entries;
        if (n > E820_MAX_ENTRIES_ZEROPAGE) n = E820_MAX_ENTRIES_ZEROPAGE;
        for (unsigned i = 0; i < n; i++) {
            // Memory the block may point into; reserved holes far up need no mapping.
            u32 type = bp->e820_table[i].type;
            if (type != E820_TYPE_RAM && type != E820_TYPE_ACPI && type != E820_TYPE_NVS) continue;
            u64 end = bp->e820_table[i].addr + bp->e820_table[i].size;
            if (end > top && end >= bp->e820_table[i].addr) top = end;
        }
    }
    if (phys + span > top) top = phys + span;
    top = (top + GIB - 1) & ~(GIB - 1);
    if (top > PROBE_IDENTITY_GIB * GIB) top = PROBE_IDENTITY_GIB * GIB;
    if (phys + span > top) early_fail("physical placement above the identity map", phys);
    st->identity_top = top;

    for (u64 g = 0; g < top / GIB; g++) {
        for (u64 i = 0; i < 512; i++) pd_identity[g].e[i] = (g * GIB + i * PAGE_2M) | LARGE_FLAGS;
        pdpt_identity.e[g] = reinterpret_cast<u64>(&pd_identity[g]) | TABLE_FLAGS;
    }
    pml4.e[0] = reinterpret_cast<u64>(&pdpt_identity) | TABLE_FLAGS;

    // The kernel's span lies in the last 2 GiB: PDPT entries 510 and 511.
    pdpt_kernel.e[510] = reinterpret_cast<u64>(&pd_kernel[0]) | TABLE_FLAGS;
    pdpt_kernel.e[511] = reinterpret_cast<u64>(&pd_kernel[1]) | TABLE_FLAGS;
    for (u64 off = 0; off < span; off += PAGE_2M) {
        u64 va = virt + off;
        u64 pdpt_index = (va >> 30) & 511;
        u64 pd_index = (va >> 21) & 511;
        pd_kernel[pdpt_index - 510].e[pd_index] = (phys + off) | LARGE_FLAGS;
    }
    pml4.e[511] = reinterpret_cast<u64>(&pdpt_kernel) | TABLE_FLAGS;

    u64 cr3 = reinterpret_cast<u64>(&pml4);
    if (st->cr4 & CR4_LA57) {
        // Five levels: the lower and the upper half both go through the same
        // fourth-level table (identity at its entry 0, the kernel at 511).
        pml5.e[0] = reinterpret_cast<u64>(&pml4) | TABLE_FLAGS;
        pml5.e[511] = reinterpret_cast<u64>(&pml4) | TABLE_FLAGS;
        cr3 = reinterpret_cast<u64>(&pml5);
    }
    st->probe_cr3 = cr3;
    return cr3;
}
