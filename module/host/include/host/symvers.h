// Version CRCs of the host's exported symbols: the one table a module file's
// "__versions" section is written from and a loader checks against.
#pragma once

#include <host/host.h>

// CRC-32 (the reflected 0xEDB88320 polynomial), usable at compile time.
constexpr u32 host_crc32_update(u32 crc, u8 byte)
{
    crc ^= byte;
    for (int i = 0; i < 8; i++)
        crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    return crc;
}

constexpr u32 host_crc32(const char *text)
{
    u32 crc = 0xFFFFFFFFu;
    for (; *text; text++)
        crc = host_crc32_update(crc, static_cast<u8>(*text));
    return ~crc;
}

// `module_layout` stands for the records a module file shares with the host: its
// CRC covers their sizes and the offsets the two sides rely on, so a file built
// against another layout is refused before any of its code runs.
constexpr u32 host_layout_crc()
{
    const unsigned long facts[] = {
        sizeof(module), __builtin_offsetof(module, name), __builtin_offsetof(module, init),
        __builtin_offsetof(module, exit), sizeof(kernel_param), sizeof(kernel_param_ops),
        sizeof(net_device), __builtin_offsetof(net_device, lstats),
        __builtin_offsetof(net_device, dev_addr), sizeof(net_device_ops), sizeof(ethtool_ops),
        sizeof(rtnl_link_ops), sizeof(sk_buff), __builtin_offsetof(sk_buff, end),
        sizeof(skb_shared_info), sizeof(pcpu_lstats), sizeof(rtnl_link_stats64),
        sizeof(ethtool_drvinfo), sizeof(nlattr), PER_CPU_OFFSET_GS_SLOT,
    };
    u32 crc = 0xFFFFFFFFu;
    for (unsigned long fact : facts)
        for (int i = 0; i < 8; i++)
            crc = host_crc32_update(crc, static_cast<u8>(fact >> (8 * i)));
    return ~crc;
}

struct host_symbol_version {
    const char *name;
    u64 crc;
};

inline constexpr host_symbol_version host_symbol_versions[] = {
    {"module_layout", host_layout_crc()},
#define HOST_FUNCTION(result, name, params) {#name, host_crc32(#result " " #name #params)},
#define HOST_DATA(type, name) {#name, host_crc32(#type " " #name)},
#include <host/exports.def>
#undef HOST_FUNCTION
#undef HOST_DATA
};

// The CRC the host has for a symbol; false when it exports no such symbol.
constexpr bool host_symbol_crc(const char *name, u64 *crc)
{
    for (const host_symbol_version &v : host_symbol_versions) {
        const char *a = v.name, *b = name;
        while (*a && *a == *b) {
            a++;
            b++;
        }
        if (*a == *b) {
            *crc = v.crc;
            return true;
        }
    }
    return false;
}
