// Scriptable fake of the real-mode stage's seam: a BIOS that answers from a
// handler and logs every call, a port bus, memory below 1 MiB + 64 KiB with an
// A20 line, a CPU (CPUID table, EFLAGS toggles, CR0, x87, MSRs), the stage's own
// segment, and the two ways the stage never returns (halt, protected mode),
// which throw so the test regains control.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "realmode/realmode.h"

struct rm_halted {};
struct rm_entered_protected_mode {
    u32 entry;
    u32 boot_params_linear;
};

struct rm_bios_call {
    u8 vector;
    bios_register_frame in;
    bool has_out;
};

struct rm_port_access {
    bool write;
    int width;
    u16 port;
    u32 value;
};

struct rm_cpuid_leaf {
    u32 eax, ebx, ecx, edx;
};

struct fake_realmode {
    // The stage's segment: DS (= CS = SS), the stack pointer a test wants the
    // stage to see, and the end of its zero-initialised data.
    u16 ds = 0x1000, fs = 0x0000, gs = 0x0000, sp = 0xfff0;
    u16 bss_end = 0x3c00;

    // BIOS: the handler gets the vector and the registers, and changes them
    // into the returned registers. Every call is logged first.
    std::vector<rm_bios_call> bios_log;
    std::function<void(u8, bios_register_frame &)> bios;

    // Ports: reads answer from port_in; every access except the io_delay
    // writes to port 0x80 (counted instead) is logged.
    std::vector<rm_port_access> port_log;
    unsigned delay_writes = 0;
    std::function<u8(u16)> port_in = [](u16) { return u8{0xff}; };
    std::function<void(u16, u32, int)> port_out;

    // Linear memory [0, 0x110000). With a20 false, bit 20 of the address is dropped.
    std::vector<u8> low = std::vector<u8>(0x110000, 0);
    bool a20 = false;

    // CPU.
    bool id_flag_toggles = true, ac_flag_toggles = true;
    std::map<u32, rm_cpuid_leaf> cpuid;
    std::function<rm_cpuid_leaf(u32)> cpuid_hook;  // overrides the table when set
    unsigned cpuid_calls = 0;
    u32 cr0 = 0x00000010;
    u16 fpu_status = 0x0000, fpu_control = 0x037f;
    std::map<u32, u64> msr;
    std::vector<std::pair<u32, u64>> msr_writes;
    std::function<void(u32, u64)> on_wrmsr;

    // Protected-mode switch.
    bool interrupts_off = false;
    std::vector<u32> realmode_switch_calls;
    u16 idt_limit = 0xffff, gdt_limit = 0;
    u32 idt_base = 0xffffffff, gdt_base = 0;

    // Helpers for tests.
    void store_cmdline(u32 linear, const std::string &s);
    std::string screen_text() const;           // the teletype characters, in order
    std::string serial_text(u16 base) const;   // bytes written to base+0 with DLAB clear
    std::vector<u8> bios_vectors() const;
};

fake_realmode &rm();
// Fresh fake and the stage's zero-initialised state cleared, as at load.
void reset_realmode();
// The stage's segment as the fake holds it.
u8 *rm_segment();
setup_header &rm_header();

// Memory a BIOS reaches as seg:off: the stage's own segment (where the stage's
// objects are host objects at 32-bit distances from it) or low memory.
u8 *rm_far_pointer(u16 seg, u32 off);

// A hard disk as the interrupt 0x13 services show it.
struct fake_drive {
    bool extensions = true;     // answers the extension check (function 0x41)
    u8 version = 0x30;          // AH of the extension check
    u16 interface_support = 0x0007;
    std::vector<u8> params;     // what function 0x48 writes (74 bytes by default)
    bool geometry = true;       // function 0x08 succeeds
    u8 ch = 0xfe, cl = 0xff, dh = 0x0f;
    std::vector<u8> first_sector;  // what function 0x02 reads; empty: the read fails
};

struct fake_sector_read {
    u8 drive;
    u16 es, bx;
    u32 bytes;  // written by the read
};

// Interrupt 0x13 over a set of drives. A sector read writes the drive's whole
// first sector (its size is the length of first_sector).
struct fake_disk_bios {
    std::map<u8, fake_drive> drives;
    std::vector<fake_sector_read> reads;
    std::vector<u16> params_length_seen;  // the length word the stage set before function 0x48
    void operator()(u8 n, bios_register_frame &r);
};

// Drive parameters a BIOS returns, with the given sector size.
std::vector<u8> edd_params_with_sector_size(u16 bytes_per_sector);
// A first sector of `size` bytes with the disk signature and, optionally, 0xAA55.
std::vector<u8> mbr_sector(u32 signature, bool boot_signature, size_t size = 512);

// A display adapter and its BIOS (interrupt 0x10): VGA, EGA or CGA; BIOS text
// modes with their sizes; the VBE functions over a mode table; the
// identification block. Mode changes rewrite the BIOS data area and clear the
// text memory.
struct fake_vbe_mode {
    u16 attributes;
    u16 width, height;
    u8 bits_per_pixel;
    u8 memory_model = 4;
    u8 planes = 1;
    u16 bytes_per_line = 0;
    u8 image_pages = 1;
    u8 masks[8] = {};
    u32 lfb = 0xfd000000;
};

struct fake_bios_mode {
    u16 columns;
    u8 rows;
    bool graphics = false;
};

struct fake_video_bios {
    enum kind { cga, ega, vga } adapter = vga;
    u8 mode = 3;
    u8 font = 16;
    u16 scan_lines = 400;
    u8 cursor_x = 0, cursor_y = 0;
    u8 cursor_start = 0x0d, cursor_end = 0x0e;
    // BIOS modes it switches to; any other number leaves the mode unchanged.
    std::map<u8, fake_bios_mode> bios_modes = {{3, {80, 25}}, {7, {80, 25}}, {1, {40, 25}}};

    // VBE: none when vbe_version is 0.
    u16 vbe_version = 0;
    u32 vbe_capabilities = 0;
    u16 vbe_total_memory = 0x100;  // 16 MiB
    std::vector<u16> vbe_mode_list;  // put into low memory at 0xC000:0x0100, ended by 0xFFFF
    std::map<u16, fake_vbe_mode> vbe_modes;
    bool palette_switch_ok = true;
    u8 palette_width_granted = 8;
    bool pm_interface = true;
    bool edid_capable = true;
    std::vector<u8> edid = std::vector<u8>(128, 0x5a);
    std::vector<u16> vbe_modes_set;  // BX of every function 0x4F02
    std::vector<u8> bios_modes_set;  // AL of every function 0x00

    // CRT controller registers as written through the ports, and the
    // miscellaneous output register.
    u8 crt[32] = {};
    u8 crt_index = 0;
    u8 misc_output = 0x67;
    u8 attribute_mode = 0;  // attribute controller register 0x10
    u8 graphics_misc = 0;   // graphics controller register 0x06

    void operator()(u8 n, bios_register_frame &r);
    // Installs this BIOS (with any other handler for other vectors) and the ports.
    void install(std::function<void(u8, bios_register_frame &)> others = nullptr);
    void apply_mode_to_bda();
};

// The keyboard (interrupt 0x16) with queued keys and a clock (interrupt 0x1A)
// whose seconds change on every read, so a 30-second wait ends after 30 reads.
struct fake_keyboard {
    std::deque<int> keys;
    // Keys that arrive only after the stage has flushed the keyboard once (a
    // user who reads the prompt before typing).
    std::deque<int> keys_after_flush;
    u8 seconds = 0;
    bool clock_runs = true;
    unsigned reads = 0;
    bool handle(u8 n, bios_register_frame &r);
};
