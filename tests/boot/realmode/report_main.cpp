// Stand-in extraction main routine for the real-mode stage's boot tests: writes
// on COM1 what the stage handed over in its boot parameter block (the header as
// the loader left it, the command line, the memory sizes and the E820 map), then
// leaves QEMU through the debug-exit device.
#include "boot/boot_params.h"
#include "boot/machine.h"

namespace {

constexpr u16 COM1 = 0x3f8;

void put_char(char c)
{
    while (!(machine_inb(COM1 + 5) & 0x20)) {
    }
    machine_outb(static_cast<u8>(c), COM1);
}

void put_text(const char *s)
{
    while (*s)
        put_char(*s++);
}

void put_hex(u64 v)
{
    put_text("0x");
    int shift = 60;
    while (shift > 0 && !((v >> shift) & 0xf))
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        put_char("0123456789abcdef"[(v >> shift) & 0xf]);
}

void field(const char *name, u64 v)
{
    put_char(' ');
    put_text(name);
    put_char('=');
    put_hex(v);
}

// The stage's segment holds the header as the loader left it: find it below the
// block (the block lies in the same 64 KiB segment) by its signatures.
const setup_header *loader_header(const boot_params *bp)
{
    uintptr_t at = reinterpret_cast<uintptr_t>(bp) & ~uintptr_t{15};
    for (uintptr_t seg = at; seg + 0x10000 > at && seg >= 16; seg -= 16) {
        const setup_header *h = reinterpret_cast<const setup_header *>(seg + SETUP_HEADER_OFFSET);
        if (h != &bp->hdr && h->boot_flag == BOOT_FLAG_SIGNATURE && h->header == SETUP_HEADER_MAGIC)
            return h;
    }
    return nullptr;
}

}  // namespace

extern "C" u64 boot_decompress_main(boot_params *bp, u64 output)
{
    const setup_header &h = bp->hdr;
    put_text("RM-REPORT hdr");
    field("setup_sects", h.setup_sects);
    field("boot_flag", h.boot_flag);
    field("header", h.header);
    field("version", h.version);
    field("type_of_loader", h.type_of_loader);
    field("loadflags", h.loadflags);
    field("heap_end_ptr", h.heap_end_ptr);
    field("code32_start", h.code32_start);
    field("cmd_line_ptr", h.cmd_line_ptr);
    field("vid_mode", h.vid_mode);
    put_text("\n");

    const setup_header *loader = loader_header(bp);
    const u8 *a = reinterpret_cast<const u8 *>(&h);
    const u8 *b = reinterpret_cast<const u8 *>(loader);
    unsigned differ = 0;
    for (unsigned i = 0; loader && i < sizeof(setup_header); i++)
        differ += a[i] != b[i];
    put_text(!loader ? "RM-REPORT hdr-copy no-header\n" : differ ? "RM-REPORT hdr-copy differs\n" : "RM-REPORT hdr-copy same\n");

    put_text("RM-REPORT cmdline \"");
    if (h.cmd_line_ptr) {
        const char *s = reinterpret_cast<const char *>(static_cast<uintptr_t>(h.cmd_line_ptr));
        for (int i = 0; s[i] && i < 256; i++)
            put_char(s[i]);
    }
    put_text("\"\n");

    put_text("RM-REPORT mem");
    field("alt_mem_k", bp->alt_mem_k);
    field("ext_mem_k", bp->screen_info.ext_mem_k);
    field("e820_entries", bp->e820_entries);
    put_text("\n");
    for (unsigned i = 0; i < bp->e820_entries && i < E820_MAX_ENTRIES_ZEROPAGE; i++) {
        put_text("RM-REPORT e820");
        field("addr", bp->e820_table[i].addr);
        field("size", bp->e820_table[i].size);
        field("type", bp->e820_table[i].type);
        put_text("\n");
    }
    put_text("RM-REPORT block");
    field("at", reinterpret_cast<u64>(bp));
    field("output", output);
    put_text("\nRM-REPORT end\n");
    machine_outb(0x31, 0xf4);
    machine_halt_forever();
}
