// Enhanced disk drive probe: a record per drive that answers the extension
// check and the disk signature from each drive's master boot record, so the
// kernel can tell its disks apart once the BIOS is gone.
#include "lib/libc.h"
#include "realmode/edd.h"
#include "realmode/realmode.h"

namespace {

// The record being built; in the data, not on the stage's small stack.
edd_info edd_scratch;

edd_device_params *params_of(edd_info &ei) { return reinterpret_cast<edd_device_params *>(ei.params); }

// Reads the master boot record of drive d into a scratch buffer on the heap
// and stores its disk signature. The buffer starts at the heap's start,
// aligned in linear memory to the drive's sector size, and holds one sector of
// that size but never fewer than 512 bytes, so the signature words always lie
// inside it. It must end at or below the heap end: past it lies the stack.
void read_mbr_signature(u8 d, u16 bytes_per_sector)
{
    if (!(boot_params.hdr.loadflags & CAN_USE_HEAP))
        return;
    u32 s = bytes_per_sector ? bytes_per_sector : EDD_MIN_SECTOR;
    u32 size = s < EDD_MIN_SECTOR ? EDD_MIN_SECTOR : s;

    u32 base = static_cast<u32>(rm_read_ds()) * 16;
    u32 linear = base + setup_heap_next;
    linear = (linear + s - 1) / s * s;
    u32 start = linear - base;
    if (start + size > setup_heap_end)
        return;

    u8 *buffer = static_cast<u8 *>(rm_segment_pointer(static_cast<u16>(start)));
    memset(buffer, 0, size);

    bios_register_frame in, out;
    init_bios_register_frame(&in);
    in.ax = 0x0201;
    in.cx = 1;
    in.dh = 0;
    in.dl = d;
    in.es = rm_read_ds();
    in.ebx = start;
    bios_call(0x13, &in, &out);
    if (out.eflags & X86_EFLAGS_CF)
        return;

    unsigned slot = d - EDD_FIRST_DRIVE;
    u32 signature;
    u16 boot_signature;
    memcpy(&signature, buffer + EDD_MBR_SIG_OFFSET, sizeof(signature));
    memcpy(&boot_signature, buffer + MBR_BOOT_SIG_OFFSET, sizeof(boot_signature));
    boot_params.edd_mbr_sig_buffer[slot] = signature;
    if (boot_signature == MBR_BOOT_SIG)
        boot_params.edd_mbr_sig_buf_entries = static_cast<u8>(slot + 1);
}

// Extension check, drive parameters and legacy geometry of drive d into ei.
// Returns false when the drive has no extensions (and so gets no record).
bool query_drive(u8 d, edd_info &ei)
{
    bios_register_frame in, out;
    init_bios_register_frame(&in);
    in.ah = 0x41;
    in.bx = 0x55aa;
    in.dl = d;
    bios_call(0x13, &in, &out);
    if ((out.eflags & X86_EFLAGS_CF) || out.bx != 0xaa55)
        return false;

    ei.device = d;
    ei.version = out.ah;
    ei.interface_support = out.cx;

    params_of(ei)->length = sizeof(edd_device_params);
    in.ah = 0x48;
    in.ds = rm_read_ds();
    in.esi = rm_offset_of(ei.params);
    bios_call(0x13, &in, &out);

    in.ah = 0x08;
    in.es = 0;
    in.edi = 0;
    bios_call(0x13, &in, &out);
    if (!(out.eflags & X86_EFLAGS_CF)) {
        ei.legacy_max_cylinder = static_cast<u16>(out.ch + (out.cl & 0xc0) * 4);
        ei.legacy_max_head = out.dh;
        ei.legacy_sectors_per_track = out.cl & 0x3f;
    }
    return true;
}

}  // namespace

void probe_disk_drives()
{
    bool read_signatures = true;
    bool quiet = true;
    if (boot_params.hdr.cmd_line_ptr < 0x100000) {
        char value[8];
        if (setup_find_option("edd", value, sizeof(value)) > 0) {
            if (!strcmp(value, "off"))
                return;
            if (!strcmp(value, "skipmbr") || !strcmp(value, "skip"))
                read_signatures = false;
        }
        quiet = setup_find_option_bool("quiet") != 0;
    }

    if (!quiet)
        setup_puts("Probing EDD (edd=off to disable)... ");

    for (unsigned i = 0; i < EDD_DRIVES; i++) {
        u8 d = static_cast<u8>(EDD_FIRST_DRIVE + i);
        edd_info &ei = edd_scratch;
        memset(&ei, 0, sizeof(ei));
        if (query_drive(d, ei) && boot_params.eddbuf_entries < EDDMAXNR)
            memcpy(&boot_params.eddbuf[boot_params.eddbuf_entries++], &ei, sizeof(ei));
        if (read_signatures)
            read_mbr_signature(d, params_of(ei)->bytes_per_sector);
    }

    if (!quiet)
        setup_puts("ok\n");
}
