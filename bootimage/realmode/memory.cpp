// Memory detection through the BIOS: the E820 address map, the E801 sizes and
// the function 0x88 extended-memory size.
#include "lib/libc.h"
#include "realmode/realmode.h"

namespace {

constexpr u32 SMAP = 0x534d4150;  // "SMAP"

// Each E820 record arrives here before it is copied into the table.
boot_e820_entry e820_transfer_buffer;

void detect_e820()
{
    bios_register_frame in, out;
    init_bios_register_frame(&in);
    in.eax = 0xe820;
    in.ecx = sizeof(boot_e820_entry);
    in.edx = SMAP;
    in.es = rm_read_ds();
    in.edi = rm_offset_of(&e820_transfer_buffer);
    in.ebx = 0;

    unsigned count = 0;
    for (;;) {
        bios_call(0x15, &in, &out);
        in.ebx = out.ebx;
        if (out.eflags & X86_EFLAGS_CF)
            break;
        // A map the BIOS broke off this way is not trusted at all.
        if (out.eax != SMAP) {
            count = 0;
            break;
        }
        memcpy(&boot_params.e820_table[count], &e820_transfer_buffer, sizeof(boot_e820_entry));
        count++;
        if (out.ebx == 0 || count >= E820_MAX_ENTRIES_ZEROPAGE)
            break;
    }
    boot_params.e820_entries = static_cast<u8>(count);
}

void detect_e801()
{
    bios_register_frame in, out;
    init_bios_register_frame(&in);
    in.ax = 0xe801;
    bios_call(0x15, &in, &out);
    if (out.eflags & X86_EFLAGS_CF)
        return;

    u16 a = out.ax, b = out.bx;
    if (out.cx | out.dx) {
        a = out.cx;
        b = out.dx;
    }
    if (a > 0x3c00)
        return;
    if (a == 0x3c00)
        boot_params.alt_mem_k = static_cast<u32>(b) * 64 + 0x3c00;
    else
        boot_params.alt_mem_k = a;
}

void detect_88()
{
    bios_register_frame in, out;
    init_bios_register_frame(&in);
    in.ah = 0x88;
    bios_call(0x15, &in, &out);
    boot_params.screen_info.ext_mem_k = out.ax;
}

}  // namespace

void query_memory_layout()
{
    detect_e820();
    detect_e801();
    detect_88();
}
