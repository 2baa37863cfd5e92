// Entry helpers and the main sequence of the real-mode setup stage.
#include "realmode/realmode.h"

#include "lib/libc.h"
#include "lib/memory_table.h"

struct boot_params boot_params;
io_port_access io_port_access_table;
u16 setup_heap_next, setup_heap_end;

// Null, unused, flat 4 GiB code (0x10), flat 4 GiB data (0x18), and a 104-byte
// task-state segment at 4096 (0x20): the selectors the 32-bit entry relies on.
alignas(16) const u8 setup_gdt[40] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xff, 0xff, 0x00, 0x00, 0x00, 0x9b, 0xcf, 0x00,
    0xff, 0xff, 0x00, 0x00, 0x00, 0x93, 0xcf, 0x00,
    0x67, 0x00, 0x00, 0x10, 0x00, 0x89, 0x00, 0x00,
};

namespace {

constexpr u16 STACK_SIZE = 0x400;
constexpr u16 HEAP_SLACK = 0x200;

// The missing-signature message goes out through the BIOS teletype alone: the
// zero-initialised state (serial port, port table) is not cleared yet, so
// nothing that reads it may run.
void bios_teletype(const char *s)
{
    for (; *s; s++) {
        bios_register_frame f;
        if (*s == '\n') {
            init_bios_register_frame(&f);
            f.ah = 0x0e;
            f.al = '\r';
            f.bx = 7;
            f.cx = 1;
            bios_call(0x10, &f, nullptr);
        }
        init_bios_register_frame(&f);
        f.ah = 0x0e;
        f.al = static_cast<u8>(*s);
        f.bx = 7;
        f.cx = 1;
        bios_call(0x10, &f, nullptr);
    }
}

u8 port_read_byte(u16 port) { return rm_inb(port); }
void port_write_byte(u8 value, u16 port) { rm_outb(value, port); }
void port_write_word(u16 value, u16 port) { rm_outw(value, port); }

void outb(u8 value, u16 port) { io_port_access_table.write_byte(value, port); }

void keyboard_settings()
{
    bios_register_frame in, out;
    init_bios_register_frame(&in);
    in.ah = 0x02;
    bios_call(0x16, &in, &out);
    boot_params.kbd_status = out.al;

    init_bios_register_frame(&in);
    in.ax = 0x0305;
    in.bx = 0;
    bios_call(0x16, &in, nullptr);
}

void power_state_information()
{
    bios_register_frame in, out;
    init_bios_register_frame(&in);
    in.ax = 0xe980;
    in.edx = 0x47534943;
    bios_call(0x15, &in, &out);
    boot_params.ist_info.signature = out.eax;
    boot_params.ist_info.command = out.ebx;
    boot_params.ist_info.event = out.ecx;
    boot_params.ist_info.perf_level = out.edx;
}

void announce_long_mode()
{
    bios_register_frame f;
    init_bios_register_frame(&f);
    f.ax = 0xec00;
    f.bx = 2;
    bios_call(0x15, &f, nullptr);
}

}  // namespace

extern "C" u32 choose_setup_stack(u32 loader_sp, u32 ss_is_ds)
{
    u32 sp;
    if (ss_is_ds) {
        sp = loader_sp & 0xffff;
    } else {
        const setup_header *hdr = rm_image_header();
        u32 base = (hdr->loadflags & CAN_USE_HEAP) ? hdr->heap_end_ptr : rm_bss_end();
        sp = base + STACK_SIZE;
        if (sp > 0xffff)  // the 16-bit addition carried
            sp = 0;
    }
    sp &= ~3u;
    if (sp == 0)
        sp = 0xfffc;
    return sp;
}

extern "C" void check_setup_signature()
{
    if (setup_signature != SETUP_SIGNATURE_VALUE) {
        bios_teletype("\x07No setup signature found...\n");
        setup_halt();
    }
}

void init_bios_register_frame(bios_register_frame *frame)
{
    memset(frame, 0, sizeof(*frame));
    frame->eflags = X86_EFLAGS_CF;
    frame->ds = rm_read_ds();
    frame->es = rm_read_ds();
    frame->fs = rm_read_fs();
    frame->gs = rm_read_gs();
}

void io_delay() { outb(0, 0x80); }

void fill_io_port_access_table()
{
    io_port_access_table.read_byte = port_read_byte;
    io_port_access_table.write_byte = port_write_byte;
    io_port_access_table.write_word = port_write_word;
}

void apply_old_command_line()
{
    setup_header &hdr = boot_params.hdr;
    if (hdr.cmd_line_ptr != 0 || rm_segment_word(OLD_CL_MAGIC_OFFSET) != OLD_COMMAND_LINE_MAGIC)
        return;
    u16 off = rm_segment_word(OLD_CL_OFFSET_OFFSET);
    u32 seg = off >= hdr.setup_move_size ? OLD_CL_HIGH_SEGMENT : rm_read_ds();
    hdr.cmd_line_ptr = seg * 16 + off;
}

void set_heap_bounds()
{
    setup_heap_next = setup_heap_end = rm_bss_end();
    if (!(boot_params.hdr.loadflags & CAN_USE_HEAP)) {
        setup_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
        return;
    }
    // Both bounds in 32 bits: a loader's heap_end_ptr of 0xFE00 puts the first
    // one at 0x10000, which a 16-bit sum would turn into 0.
    u32 by_heap = static_cast<u32>(boot_params.hdr.heap_end_ptr) + HEAP_SLACK;
    u32 sp = rm_read_sp();
    u32 by_stack = sp >= STACK_SIZE ? sp - STACK_SIZE : 0;
    u32 end = by_heap < by_stack ? by_heap : by_stack;
    // A stack that sits below the zero-initialised data leaves no heap at all
    // rather than a heap that wraps around the segment.
    if (end < setup_heap_next)
        end = setup_heap_next;
    setup_heap_end = static_cast<u16>(end > 0xffff ? 0xffff : end);
}

int setup_heap_free() { return static_cast<int>(setup_heap_end) - static_cast<int>(setup_heap_next); }

void *setup_heap_alloc(u16 n)
{
    u16 at = static_cast<u16>((setup_heap_next + 1) & ~1u);
    setup_heap_next = static_cast<u16>(at + n);
    return rm_segment_pointer(at);
}

// The 32-bit entry will decode and move the image in [output, output +
// init_size) from the load address; on a machine whose RAM cannot hold that
// window it would lose its page tables and reset. Say so while there is a
// console.
void check_memory_for_image()
{
    const setup_header &h = boot_params.hdr;
    const boot_memory_range r = boot_memory_from_load_address(h.code32_start, h.kernel_alignment, h.init_size);
    if (memory_table_verdict(boot_params.e820_table, boot_params.e820_entries, r.start, r.end) != MEMORY_SHORT)
        return;
    setup_printf("Not enough memory to boot: 0x%x bytes of RAM are needed from 0x%x.\n", h.init_size,
                 static_cast<u32>(r.start));
    setup_halt();
}

void enter_protected_mode()
{
    u32 hook = boot_params.hdr.realmode_swtch;
    if (hook) {
        rm_call_realmode_switch(hook);
    } else {
        rm_cli();
        outb(0x80, 0x70);  // NMI off
        io_delay();
    }

    if (enable_a20_gate()) {
        setup_puts("A20 gate not responding, unable to boot...\n");
        setup_halt();
    }

    // Reset the coprocessor.
    outb(0, 0xf0);
    io_delay();
    outb(0, 0xf1);
    io_delay();

    // Mask every interrupt controller input except the cascade.
    outb(0xff, 0xa1);
    io_delay();
    outb(0xfb, 0x21);
    io_delay();

    rm_lidt(0, 0);
    u32 ds_linear = static_cast<u32>(rm_read_ds()) * 16;
    rm_lgdt(sizeof(setup_gdt) - 1, ds_linear + rm_offset_of(setup_gdt));
    jump_to_protected_mode(boot_params.hdr.code32_start, ds_linear + rm_offset_of(&boot_params));
}

extern "C" void setup_main()
{
    fill_io_port_access_table();
    memcpy(&boot_params.hdr, rm_image_header(), sizeof(setup_header));
    apply_old_command_line();
    serial_console_from_options();

    if (boot_params.hdr.cmd_line_ptr >= 0x100000 || setup_find_option_bool("debug"))
        setup_puts("early console in setup code\n");

    set_heap_bounds();

    if (validate_processor()) {
        setup_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_halt();
    }

    announce_long_mode();
    query_memory_layout();
    check_memory_for_image();
    keyboard_settings();
    power_state_information();
    probe_disk_drives();
    select_video_mode();
    enter_protected_mode();
}
