// The A20 gate: the BIOS, the 8042 keyboard controller and the fast gate of port
// 0x92, each attempt proved by checking that memory no longer wraps at 1 MiB.
#include "realmode/realmode.h"

namespace {

constexpr u16 KBC_DATA = 0x60, KBC_STATUS = 0x64, SYSTEM_CONTROL = 0x92;
constexpr u8 KBC_OUTPUT_FULL = 0x01, KBC_INPUT_FULL = 0x02;
constexpr u8 KBC_WRITE_OUTPUT_PORT = 0xd1, KBC_OUTPUT_A20_ON = 0xdf, KBC_NULL_COMMAND = 0xff;
constexpr u8 FAST_A20 = 0x02, FAST_RESET = 0x01;

// The word at linear 0x200 and its alias at 0x100200 when A20 is off.
constexpr u16 LOW_SEG = 0x0000, LOW_OFF = 0x200, HIGH_SEG = 0xffff, HIGH_OFF = 0x210;

u8 inb(u16 port) { return io_port_access_table.read_byte(port); }
void outb(u8 value, u16 port) { io_port_access_table.write_byte(value, port); }

int a20_test(int tries)
{
    u32 saved = rm_far_read32(LOW_SEG, LOW_OFF);
    u32 c = saved;
    int ok = 0;
    while (tries-- > 0) {
        c++;
        rm_far_write32(LOW_SEG, LOW_OFF, c);
        io_delay();
        u32 high = rm_far_read32(HIGH_SEG, HIGH_OFF);
        if (high != c) {
            ok = static_cast<int>(high ^ c);
            break;
        }
    }
    rm_far_write32(LOW_SEG, LOW_OFF, saved);
    return ok;
}

int drain(const a20_limits &limits)
{
    int ff_reads = 0;
    for (int step = 0; step < limits.wait_steps; step++) {
        io_delay();
        u8 status = inb(KBC_STATUS);
        if (status == 0xff && ++ff_reads == limits.no_controller_reads)
            return -1;
        if (status & KBC_OUTPUT_FULL) {
            io_delay();
            (void)inb(KBC_DATA);
        } else if (!(status & KBC_INPUT_FULL)) {
            return 0;
        }
    }
    return -1;
}

}  // namespace

int a20_gate_test(int tries) { return a20_test(tries); }

int drain_keyboard_controller() { return drain(a20_limits{}); }

int enable_a20_gate_with(const a20_limits &limits)
{
    for (int pass = 0; pass < limits.passes; pass++) {
        if (a20_test(limits.short_tries))
            return 0;

        bios_register_frame f;
        init_bios_register_frame(&f);
        f.ax = 0x2401;
        bios_call(0x15, &f, nullptr);
        if (a20_test(limits.short_tries))
            return 0;

        int controller = drain(limits);
        if (a20_test(limits.short_tries))
            return 0;  // a late effect of the BIOS call

        if (controller == 0) {
            drain(limits);
            outb(KBC_WRITE_OUTPUT_PORT, KBC_STATUS);
            drain(limits);
            outb(KBC_OUTPUT_A20_ON, KBC_DATA);
            drain(limits);
            outb(KBC_NULL_COMMAND, KBC_STATUS);
            drain(limits);
            if (a20_test(limits.long_tries))
                return 0;
        }

        // Never write the reset bit as 1.
        u8 v = inb(SYSTEM_CONTROL);
        outb(static_cast<u8>((v & ~FAST_RESET) | FAST_A20), SYSTEM_CONTROL);
        if (a20_test(limits.long_tries))
            return 0;
    }
    return -1;
}

int enable_a20_gate() { return enable_a20_gate_with(a20_limits{}); }
