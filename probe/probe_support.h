// Small freestanding helpers of the probe kernel: port I/O, the serial report
// writer, CRC-32 and the records shared between its assembly and C++ code.
#pragma once

#include "boot/types.h"
#include "probe.h"

// Written by the entry code (head.S) before anything else runs; offsets fixed.
struct BOOT_PACKED probe_entry_state {
    u64 rsi;          // 0x00
    u64 rsp;          // 0x08
    u64 rflags;       // 0x10
    u64 rip;          // 0x18
    u64 cr0;          // 0x20
    u64 cr3;          // 0x28
    u64 cr4;          // 0x30
    u64 efer;         // 0x38
    u16 idt_limit;    // 0x40
    u64 idt_base;     // 0x42
    u8 _pad1[6];
    u16 gdt_limit;    // 0x50
    u64 gdt_base;     // 0x52
    u8 _pad2[6];
    u64 cs;           // 0x60
    u64 ds;           // 0x68
    u64 ss;           // 0x70
    u64 rdi;          // 0x78
    u64 rbx;          // 0x80
    u64 rbp;          // 0x88
    u64 phys_text;    // 0x90: where _text was found running
    u64 virt_text;    // 0x98: virtual address _text is mapped at
    u64 identity_top; // 0xa0: end of the identity map the probe built
    u64 probe_cr3;    // 0xa8
    u32 entry_mark;   // 0xb0: PROBE_ENTRY_MARK when the entry's first instruction ran
    u32 _pad3;
};
static_assert(offsetof(probe_entry_state, idt_base) == 0x42);
static_assert(offsetof(probe_entry_state, gdt_limit) == 0x50);
static_assert(offsetof(probe_entry_state, cs) == 0x60);
static_assert(offsetof(probe_entry_state, phys_text) == 0x90);
static_assert(offsetof(probe_entry_state, virt_text) == 0x98);
static_assert(offsetof(probe_entry_state, entry_mark) == 0xb0);
static_assert(sizeof(probe_entry_state) == 0xb8);

// Segment hashes the build records into the linked file.
struct BOOT_PACKED probe_segment_record {
    u64 offset;  // from _text
    u64 size;    // bytes in the file (p_filesz)
    u32 crc;     // CRC-32 with relocated fields at their link values
    u32 reserved;
};
struct BOOT_PACKED probe_signature_record {
    u32 magic;
    u32 count;
    probe_segment_record segment[PROBE_SIGNATURE_SEGMENTS];
};
static_assert(sizeof(probe_signature_record) == 8 + 24 * PROBE_SIGNATURE_SEGMENTS);

extern "C" {
extern probe_entry_state probe_entry_state;
extern const u8 _text[], _etext[], _edata[], _end[], __bss_start[], __bss_stop[];
extern const u8 probe_area_text[], probe_area_rodata[], probe_area_data[], probe_area_bss[];
extern const u64 probe_fields64_text[], probe_fields64_data[];
extern const u32 probe_fields32s_text[], probe_fields32s_data[];
extern const u32 probe_fieldsinv_text[], probe_fieldsinv_data[];
extern const u64 probe_anchor;
extern const probe_signature_record probe_signature;
extern const u8 probe_exception_stubs[];
[[noreturn]] void probe_exit(u32 code);
void probe_reload_segments(u64 code_selector, u64 data_selector);
}

static inline void outb(u16 port, u8 v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
static inline u8 inb(u16 port) {
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline void outl(u16 port, u32 v) { asm volatile("outl %0, %1" ::"a"(v), "Nd"(port)); }

// COM1 report writer.
void serial_init();
void put_char(char c);
void put_str(const char *s);
void put_hex(u64 v);
void put_dec(u64 v);
// "PROBE key=0x..." lines.
void report_hex(const char *key, u64 v);
void report_dec(const char *key, u64 v);
void report_str(const char *key, const char *s);
void report_begin(const char *key);  // "PROBE key=" with the value to follow
void report_end();
// Writes up to max bytes of a NUL-terminated text, escaping what is not printable.
void put_escaped(const u8 *s, u64 max);

u32 crc32_update(u32 state, const u8 *p, u64 n);  // state starts at 0xffffffff

// The PCI functions' identity, class and command register (pci.cpp).
void report_pci();
// The TPM measurement log among the configuration tables, and its PCR 9 events
// (tpm_log.cpp). `entry_size` is 24 for 64-bit tables, 20 for 32-bit ones.
void report_tpm_event_log(u64 tables, u32 count, u32 entry_size, u64 identity_top);
