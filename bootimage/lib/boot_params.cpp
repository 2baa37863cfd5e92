#include "boot/boot_params.h"

#include "lib/libc.h"
#include "lib/setup_data_walk.h"

// Kept members, in the order the scrub visits them.
const boot_parameter_scrub_entry boot_parameter_scrub_table[BOOT_PARAMETER_SCRUB_COUNT] = {
    {0x000, 0x40},   // screen_info
    {0x040, 0x14},   // apm_bios_info
    {0x058, 0x8},    // tboot_addr
    {0x060, 0x10},   // ist_info
    {0x080, 0x10},   // hd0_info
    {0x090, 0x10},   // hd1_info
    {0x0a0, 0x10},   // sys_desc_table
    {0x0b0, 0x10},   // olpc_ofw_header
    {0x1c0, 0x20},   // efi_info
    {0x1e0, 0x4},    // alt_mem_k
    {0x1e4, 0x4},    // scratch
    {0x1e8, 0x1},    // e820_entries
    {0x1e9, 0x1},    // eddbuf_entries
    {0x1ea, 0x1},    // edd_mbr_sig_buf_entries
    {0x290, 0x40},   // edd_mbr_sig_buffer
    {0x1ec, 0x1},    // secure_boot
    {0x1f1, 0x7b},   // hdr
    {0x2d0, 0xa00},  // e820_table
    {0xd00, 0x1ec},  // eddbuf
    {0x13c, 0x4},    // cc_blob_address
};

// Scratch page of the scrub, in the zero-initialised data (the boot stack is small).
static u8 scrub_scratch[sizeof(struct boot_params)];

void scrub_boot_parameters(struct boot_params *bp)
{
    // Copy the kept members aside into a cleared page, then the page over the block.
    u8 *keep = scrub_scratch;
    memset(keep, 0, sizeof(scrub_scratch));
    u8 *raw = reinterpret_cast<u8 *>(bp);
    for (const auto &e : boot_parameter_scrub_table)
        memcpy(keep + e.offset, raw + e.offset, e.length);
    memcpy(raw, keep, sizeof(scrub_scratch));
}

void append_setup_data(struct boot_params *bp, u64 record, u64 reach_end, void *(*access)(u64 addr))
{
    static_cast<struct setup_data *>(access(record))->next = 0;
    const u64 last = setup_data_last_record(bp->hdr.setup_data, reach_end, access);
    if (last)
        static_cast<struct setup_data *>(access(last))->next = record;
    else
        bp->hdr.setup_data = record;
}
