// Shared scenery of the real-mode stage's tests.
#pragma once

#include <cstring>
#include <string>

#include "realmode_fake.h"

// A CPUID table of a QEMU "qemu64" guest: AMD vendor, family 15, long mode.
inline void cpu_qemu64()
{
    auto &f = rm();
    f.cpuid[0] = {0x0000000d, 0x68747541, 0x444d4163, 0x69746e65};
    f.cpuid[1] = {0x00000f61, 0x00000800, 0x80002001, 0x078bfbfd};
    f.cpuid[0x80000000] = {0x8000000a, 0x68747541, 0x444d4163, 0x69746e65};
    f.cpuid[0x80000001] = {0x00000f61, 0, 0x00000025, 0x2191abff};
}

// A UART at base that is always ready to send.
inline void uart_ready(u16 base)
{
    rm().port_in = [base](u16 port) -> u8 { return port == base + 5 ? 0x60 : 0x00; };
}

inline void put_header_defaults()
{
    setup_header &h = rm_header();
    h.setup_sects = 20;
    h.boot_flag = BOOT_FLAG_SIGNATURE;
    h.header = SETUP_HEADER_MAGIC;
    h.version = BOOT_PROTOCOL_VERSION;
    h.code32_start = 0x100000;
}
