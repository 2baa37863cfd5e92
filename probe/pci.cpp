// The PCI functions as the kernel proper finds them: identity, class and the
// command register, read through configuration mechanism 1 (ports 0xCF8/0xCFC).
// The command register shows what the boot path left switched on, bus
// mastering (bit 2) above all.
#include "probe_support.h"

namespace {

constexpr u16 CONFIG_ADDRESS = 0xcf8;
constexpr u16 CONFIG_DATA = 0xcfc;

inline u32 inl(u16 port) {
    u32 v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

u32 config_read32(u32 bus, u32 device, u32 function, u32 offset) {
    outl(CONFIG_ADDRESS, 0x80000000u | bus << 16 | device << 11 | function << 8 | (offset & 0xfc));
    return inl(CONFIG_DATA);
}

void put_hex_digits(u32 v, int digits) {
    static const char hex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) put_char(hex[(v >> shift) & 15]);
}

// "PROBE pci.BB:DD.F" with the rest of the key and the value to follow.
void put_location(u32 bus, u32 device, u32 function) {
    put_str("PROBE pci.");
    put_hex_digits(bus, 2);
    put_char(':');
    put_hex_digits(device, 2);
    put_char('.');
    put_hex_digits(function, 1);
}

}  // namespace

void report_pci() {
    u32 count = 0, bus_masters = 0;
    for (u32 bus = 0; bus < 256; bus++)
        for (u32 device = 0; device < 32; device++) {
            u32 functions = 1;
            for (u32 function = 0; function < functions; function++) {
                const u32 id = config_read32(bus, device, function, 0x00);
                if ((id & 0xffff) == 0xffff || (id & 0xffff) == 0) continue;
                if (function == 0 && (config_read32(bus, device, 0, 0x0c) >> 16 & 0x80)) functions = 8;
                const u32 command = config_read32(bus, device, function, 0x04) & 0xffff;
                const u32 class_word = config_read32(bus, device, function, 0x08) >> 16;
                count++;
                bus_masters += (command & 0x4) != 0;
                // vendor:device,class
                put_location(bus, device, function);
                put_char('=');
                put_hex_digits(id & 0xffff, 4);
                put_char(':');
                put_hex_digits(id >> 16, 4);
                put_char(',');
                put_hex_digits(class_word, 4);
                put_char('\n');
                put_location(bus, device, function);
                put_str(".command=");
                put_hex(command);
                put_char('\n');
            }
        }
    report_dec("pci.count", count);
    report_dec("pci.bus_masters", bus_masters);
}
