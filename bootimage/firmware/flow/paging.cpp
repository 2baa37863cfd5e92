// The paging-level switch of the firmware path. The firmware runs with the mode it
// chose; the kernel proper is entered with the mode the command line asks for.
// The switch needs 32-bit code below 4 GiB, mapped one to one, so the trampoline
// is copied into loader pages below 4 GiB while boot services can still hand
// them out, and made executable there; the switch itself runs after the exit,
// just before the jump into the kernel proper.
#include "firmware/flow/paging.h"

#include "boot/machine.h"
#include "entry/paging_levels.h"
#include "entry/paging_masks.h"
#include "firmware/flow/code_protection.h"
#include "firmware/flow/options.h"
#include "firmware/services/firmware_call.h"
#include "firmware/services/helpers.h"
#include "lib/libc.h"

u64 paging_trampoline_copy;

const u64 trampoline_gdt[3] = {0, 0x00CF9B000000FFFFull, 0x00AF9B000000FFFFull};

namespace {

constexpr u64 PAGE_SIZE = 0x1000;
constexpr u64 PAGE_MASK = ~(PAGE_SIZE - 1);
constexpr u64 BELOW_4GIB = 0xffffffffull;
constexpr u16 TRAMPOLINE_GDT_LIMIT = sizeof(trampoline_gdt) - 1;

template <typename T>
T *at(u64 address)
{
    return reinterpret_cast<T *>(static_cast<uintptr_t>(address));
}

}  // namespace

efi_status_t efi_setup_5level_paging()
{
    // 32-bit firmware: the 32-bit entry road has set up four levels already.
    if (!firmware_is_native())
        return EFI_SUCCESS;
    if (machine_cpuid(0, 0).eax <= 6)
        return EFI_SUCCESS;
    if (!(machine_cpuid(7, 0).ecx & CPUID_7_ECX_LA57))
        return EFI_SUCCESS;

    u64 area = 0;
    const efi_status_t status = allocate_pages_below(PAGING_TRAMPOLINE_AREA_SIZE, &area, BELOW_4GIB);
    if (status != EFI_SUCCESS)
        return status;

    // The code ends where its relocation word begins; the word names the far
    // jump's operand, which must point into this copy.
    const size_t code = static_cast<size_t>(paging_switch_trampoline_relocation - paging_switch_trampoline);
    u8 *copy = at<u8>(area);
    memcpy(copy, paging_switch_trampoline, code);
    paging_trampoline_copy = area;
    memset(copy + code, TRAMPOLINE_FILL, PAGE_SIZE - code);

    u16 operand_offset;
    memcpy(&operand_offset, paging_switch_trampoline_relocation, sizeof operand_offset);
    u32 operand;
    memcpy(&operand, copy + operand_offset, sizeof operand);
    operand += static_cast<u32>(area);
    memcpy(copy + operand_offset, &operand, sizeof operand);

    // Firmware may hand out pages that are not executable.
    (void)protect_code_range(area, PAGE_SIZE);
    return EFI_SUCCESS;
}

void switch_paging_levels()
{
    const bool running_five = machine_read_cr4() & CR4_LA57;
    const bool want_five = !stub_option_flags.no5lvl;
    if (running_five == want_five || !paging_trampoline_copy)
        return;

    const u64 live = machine_read_cr3() & ~memory_encryption_mask & CR3_TABLE_ADDRESS_MASK;
    const u64 spare = paging_trampoline_copy + PAGE_SIZE;
    u64 table;
    if (want_five) {
        // The firmware's four-level table becomes the first 256 TiB of the new one.
        memset(at<u8>(spare), 0, PAGE_SIZE);
        at<u64>(spare)[0] = live | TOP_TABLE_ENTRY_FLAGS;
        table = spare;
    } else {
        // Four levels from five: the table under entry 0 maps the same first
        // 256 TiB. The encryption bit is a flag of the entry, not part of the
        // address. The trampoline loads only 32 bits of CR3, so a table above
        // 4 GiB is used from a copy in the spare page.
        table = at<u64>(live)[0] & physical_address_mask & ~memory_encryption_mask & PAGE_MASK;
        if (table > BELOW_4GIB) {
            memcpy(at<u8>(spare), at<u8>(table), PAGE_SIZE);
            table = spare;
        }
    }

    const descriptor_table_register gdtr = {TRAMPOLINE_GDT_LIMIT, reinterpret_cast<uintptr_t>(trampoline_gdt)};
    machine_lgdt(&gdtr);
#if !defined(BOOT_HOSTED)
    // Paging is off for a moment inside the trampoline: nothing may interrupt it.
    // The kernel proper is entered with interrupts off anyway.
    asm volatile("cli" ::: "memory");
#endif
    run_paging_switch(paging_trampoline_copy, table);
}
