// The main routine of the boot-protocol path.
#include "boot/machine.h"
#include "extract/acpi.h"
#include "extract/console.h"
#include "extract/extract.h"
#include "extract/ident_map.h"
#include "extract/placement.h"
#include "lib/heap.h"
#include "lib/setup_data_walk.h"

const char *check_load_addresses(u64 output, u64 virtual_base, u64 image_address, u64 needed_size)
{
    if (output & (KERNEL_PLACEMENT_ALIGN - 1))
        return "Destination physical address inappropriately aligned";
    if (virtual_base & (KERNEL_PLACEMENT_ALIGN - 1))
        return "Destination virtual address inappropriately aligned";
    if (image_address >= IMAGE_ADDRESS_LIMIT)
        return "Destination address too large";
    u64 end;
    if (__builtin_add_overflow(needed_size, virtual_base, &end) || end > KERNEL_MAPPING_AREA_SIZE)
        return "Destination virtual address is beyond the kernel mapping area";
    return nullptr;
}

extern "C" u64 boot_decompress_main(struct boot_params *bp, u64 output)
{
    bp->hdr.loadflags &= static_cast<u8>(~KASLR_FLAG);
    u64 virtual_base = KERNEL_LINK_ADDRESS;
    current_boot_params = bp;

    if (bp->sentinel)
        scrub_boot_parameters(bp);

    early_console_init(bp);
    // The identity map was built (and a confidential guest set up) before
    // there was a console: a setup_data list they found cut is told now.
    char cut[SETUP_DATA_CUT_MESSAGE_SIZE];
    if (const char *message = setup_data_cut_message(cut, sizeof(cut)))
        report_warning(message);

    bp->acpi_rsdp_addr = find_acpi_root_pointer();

    loader_heap_setup();

    const u64 needed_size = kernel_needed_size();
    choose_load_addresses(payload_start, payload_size, &output, needed_size, &virtual_base);

    if (const char *message = check_load_addresses(output, virtual_base, virt_to_phys(loader_heap_area),
                                                   needed_size))
        fatal_error_halt(message);

    // The kernel proper is entered on this map with no exception table, and
    // the first thing it does is clear its zero-initialised data, which lies
    // beyond anything decoding writes. So its whole window is mapped here, once
    // its place is chosen and checked, not block by block on the faults that
    // only decoding would raise.
    add_identity_range(output, output + needed_size);

    u64 offset = unpack_and_relocate_kernel(output, virtual_base, fatal_error_halt);
    drop_idt();
    return output + offset;
}
