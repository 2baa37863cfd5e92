// Scriptable fake of the real-mode stage's seam: a BIOS that answers from a
// handler and logs every call, a port bus, memory below 1 MiB + 64 KiB with an
// A20 line, a CPU (CPUID table, EFLAGS toggles, CR0, x87, MSRs), the stage's own
// segment, and the two ways the stage never returns (halt, protected mode),
// which throw so the test regains control.
#pragma once

#include <cstdint>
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
