// The test loader: started by a multiboot loader (QEMU's -kernel) with a kernel
// as its first module and an optional initial RAM disk as its second. It loads a
// boot-protocol image the way a boot loader does, or a plain ELF64 kernel proper
// at its physical address ("direct"), builds the boot parameter block from its
// own command line, and hands over through the code at 0x8000 (entry.S).
//
// Command line: loader options, then "--", then the kernel's command line. See
// README.md for every option.
#include "boot/boot_params.h"

namespace {

// ---------------------------------------------------------------- low memory
// Fixed places below 1 MiB, none of which a kernel or an image is placed in.
constexpr u32 OPS_ADDR = 0x7000;          // hand-off operations (128 of 32 bytes)
constexpr u32 TRAMPOLINE_ADDR = 0x8000;
constexpr u32 BOOT_PARAMS_ADDR = 0x10000;
constexpr u32 CMDLINE_ADDR = 0x11000;
// The buffer runs from 0x11000 to 0x19000 and so ends below the page tables at 0x20000. The
// terminating NUL counts towards this limit.
constexpr u32 CMDLINE_MAX = 0x8000;
constexpr u32 TABLES_ADDR = 0x20000;      // PML5, PML4, PDPT, 64 directories
constexpr u32 ARENA_ADDR = 0x70000;       // setup_data records, firmware tables
constexpr u32 ARENA_END = 0x90000;
constexpr u32 PROTOCOL_TABLES_ADDR = 0x63000;  // map=protocol: hand-off tables,
constexpr u32 PROTOCOL_TABLES_END = 0x70000;   // after the identity tables' 67 pages
// The identity tables take 3 + 64 pages from 0x20000 and end at 0x63000, exactly where the
// map=protocol tables begin. A larger value here needs those tables moved as well.
constexpr u32 MAX_IDENTITY_GIB = 64;
// entry=16: the setup sectors in the real-mode segment 0x9000; the stage, its
// heap and its stack must end below the extended BIOS data area.
constexpr u32 REALMODE_SEGMENT = 0x9000;
constexpr u32 REALMODE_LIMIT = 0xF000;  // offset in the segment: linear 0x9F000

constexpr u32 EXIT_PORT = 0xf4;
// QEMU turns this into exit status (0x12 << 1) | 1 = 37, which a test can tell from the probe
// kernel's own 33 for a pass and 35 for a failure.
constexpr u32 EXIT_LOADER_ERROR = 0x12;

inline void outb(u16 port, u8 v) { asm volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }
inline u8 inb(u16 port) {
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void outl(u16 port, u32 v) { asm volatile("outl %0, %1" ::"a"(v), "Nd"(port)); }

void put_char(char c) {
    // The wait for an empty transmitter is bounded, so the loader goes on even if the port never
    // reports ready.
    for (int i = 0; i < 100000 && !(inb(0x3fd) & 0x20); i++) {
    }
    outb(0x3f8, static_cast<u8>(c));
}
void put_str(const char *s) {
    while (*s) put_char(*s++);
}
void put_hex(u64 v) {
    put_str("0x");
    bool started = false;
    for (int shift = 60; shift >= 0; shift -= 4) {
        unsigned d = static_cast<unsigned>(v >> shift) & 0xf;
        if (d || started || shift == 0) {
            started = true;
            put_char(static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
        }
    }
}

// Callers rely on this not returning: they carry on after a failed check without a branch of their
// own. The separate show flag lets a value of 0 be printed too.
[[noreturn]] void fail(const char *msg, u64 value = 0, bool show = false) {
    put_str("TESTLOADER-ERROR ");
    put_str(msg);
    if (show) {
        put_str(": ");
        put_hex(value);
    }
    put_char('\n');
    outl(EXIT_PORT, EXIT_LOADER_ERROR);
    for (;;) asm volatile("cli; hlt");
}

void note(const char *key, u64 v) {
    put_str("TESTLOADER ");
    put_str(key);
    put_char('=');
    put_hex(v);
    put_char('\n');
}

void *lowmem(u32 addr) { return reinterpret_cast<void *>(addr); }

void mem_set(void *d, u8 c, u32 n) {
    u8 *p = static_cast<u8 *>(d);
    for (u32 i = 0; i < n; i++) p[i] = c;
}
// Copies upwards when the destination lies below the source and downwards when it lies above, so
// overlapping ranges come out right. stage_modules depends on this when a module moves by less
// than its own size.
void mem_move(void *d, const void *s, u32 n) {
    u8 *p = static_cast<u8 *>(d);
    const u8 *q = static_cast<const u8 *>(s);
    if (p < q) {
        for (u32 i = 0; i < n; i++) p[i] = q[i];
    } else if (p > q) {
        for (u32 i = n; i--;) p[i] = q[i];
    }
}
u32 str_len(const char *s) {
    u32 n = 0;
    while (s[n]) n++;
    return n;
}
// The first string is a slice of the command line and has no terminator, hence its explicit
// length. Comparing lengths first makes a mere prefix such as "efi" differ from "efi_sig".
bool str_eq(const char *a, u32 alen, const char *b) {
    u32 blen = str_len(b);
    if (alen != blen) return false;
    for (u32 i = 0; i < alen; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// ------------------------------------------------------------- multiboot info
struct BOOT_PACKED multiboot_info {
    u32 flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
    u32 syms[4];
    u32 mmap_length, mmap_addr;
};
struct BOOT_PACKED multiboot_module {
    u32 mod_start, mod_end, string, reserved;
};
struct BOOT_PACKED multiboot_mmap {
    u32 size;
    u64 addr, len;
    u32 type;
};

// The memory map is copied into this array at the start because the multiboot information may lie
// in memory that is reused later. Entries beyond this many are not read.
constexpr unsigned MAX_MEMORY = 128;
boot_e820_entry memory[MAX_MEMORY];
unsigned memory_count;
char loader_cmdline[4096];

struct module {
    u32 start, size;
};
extern "C" char __bss_end[];
module modules[2];
unsigned module_count;

// ---------------------------------------------------------------- options
enum class entry_kind { automatic, direct, entry16, entry32, entry64 };
enum class heap_kind { keep, none, set };

constexpr unsigned MAX_RECORDS = 16;
struct record_option {
    u32 type;
    u32 len;
    bool indirect;
};

struct options {
    entry_kind entry = entry_kind::automatic;
    u64 load = 0x100000;
    unsigned paging = 4;
    // The _set flags separate an option that was given from one that was left out, so that an
    // explicit 0 is still written into the block.
    bool sentinel_set = false;
    u8 sentinel = 0;
    bool ext_cmd_line_set = false;
    u32 ext_cmd_line_ptr = 0;
    u64 cmdline_addr = CMDLINE_ADDR;
    u64 setup_data_addr = 0;   // 0: records stay in the low-memory arena
    bool last_next_set = false;  // setup_data_next=: the last record's next
    bool last_next_record = false;  // ... is the address of record last_next
    u64 last_next = 0;
    bool protocol_map = false; // hand over on tables mapping only what the protocol asks
    u8 loader_type = 0xff;
    unsigned efi = 0;  // 0 none, 32 or 64
    bool efi_sig_set = false;
    u32 efi_sig = 0;
    unsigned efi_acpi = 20;  // 0 none, 10, 20, 30 = both
    bool rsdp_set = false;
    u64 rsdp = 0;
    bool e820_none = false;
    // Limits the entries taken from the machine's own map. Entries from e820_add= come on top:
    // with e820_max=2 and two additions the block gets four.
    unsigned e820_max = MAX_MEMORY;
    boot_e820_entry e820_add[8]{};
    unsigned e820_add_count = 0;
    record_option records[MAX_RECORDS]{};
    unsigned record_count = 0;
    bool poison = true;
    bool canary = false;
    heap_kind heap = heap_kind::keep;  // entry=16: what the loader does with heap_end_ptr
    u16 heap_end = 0;
    bool phys_set = false;
    u64 phys = 0x1000000;     // direct mode: where the kernel's first byte goes
    bool virt_set = false;
    u64 virt = 0x1000000;     // direct mode: virtual base, delta = virt - 0x1000000
    u64 entry_offset = 0;     // jump this many bytes past the entry (a faulty loader)
    const char *kernel_cmdline = "";
};
// constinit makes the compiler reject any default that would need code at start-up, so the
// defaults are in place before loader_main runs, without a constructor call.
constinit options opt{};

// Accepts decimal or 0x-prefixed hexadecimal digits with an optional K, M or G as the last
// character: "64K" gives 65536 and "0x10M" gives 16 MiB. Empty input, stray characters and values
// above 64 bits are refused, and *out is written only on success.
bool parse_number(const char *s, u32 len, u64 *out) {
    u64 v = 0;
    u32 i = 0, base = 10;
    if (len > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    if (i == len) return false;
    for (; i < len; i++) {
        char c = s[i];
        u32 d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (i == len - 1 && (c == 'K' || c == 'M' || c == 'G')) {
            unsigned shift = c == 'K' ? 10 : c == 'M' ? 20 : 30;
            // Tests the range before shifting, since bits shifted out would vanish silently. For G
            // the largest accepted value is 2^34 - 1.
            if (v > (~0ull >> shift)) return false;
            *out = v << shift;
            return true;
        } else return false;
        if (__builtin_mul_overflow(v, static_cast<u64>(base), &v) || __builtin_add_overflow(v, static_cast<u64>(d), &v))
            return false;
    }
    *out = v;
    return true;
}

// Splits "a:b:c" fields of an option value.
struct fields {
    const char *f[4];
    u32 len[4];
    unsigned n;
};
// The loop runs to i == len so that the last field is closed without a trailing colon. An empty
// value yields one empty field, so n is at least 1. After the fourth field the loop stops and the
// rest is ignored. The fields point into the original text and are not terminated.
fields split(const char *v, u32 len) {
    fields r{};
    u32 start = 0;
    for (u32 i = 0; i <= len && r.n < 4; i++) {
        if (i == len || v[i] == ':') {
            r.f[r.n] = v + start;
            r.len[r.n] = i - start;
            r.n++;
            start = i + 1;
        }
    }
    return r;
}

u64 number_or_fail(const char *v, u32 len, const char *what) {
    u64 n;
    if (!parse_number(v, len, &n)) fail(what);
    return n;
}

// Besides the names, any 32-bit number is taken, which lets a test hand over a record type that
// has no name here.
u32 record_kind(const char *v, u32 len) {
    if (str_eq(v, len, "e820ext")) return SETUP_DATA_MEMORY_TABLE_EXT;
    if (str_eq(v, len, "pcirom")) return SETUP_DATA_PCI_ROM;
    if (str_eq(v, len, "fwtables")) return SETUP_DATA_FIRMWARE_TABLES;
    if (str_eq(v, len, "devprops")) return SETUP_DATA_DEVICE_PROPERTIES;
    if (str_eq(v, len, "ccblob")) return SETUP_DATA_CC_BLOB;
    if (str_eq(v, len, "indirect")) return SETUP_DATA_INDIRECT;
    u64 n = number_or_fail(v, len, "bad setup_data kind");
    if (n > 0xffffffffu) fail("bad setup_data kind");
    return static_cast<u32>(n);
}

// Checks one option by itself and stores it. Rules that involve several options wait for
// loader_main, so options may come in any order. A repeated option overwrites the earlier value,
// except e820_add= and setup_data=, which add an entry each time.
void parse_option(const char *k, u32 klen, const char *v, u32 vlen) {
    if (str_eq(k, klen, "entry")) {
        if (str_eq(v, vlen, "16")) opt.entry = entry_kind::entry16;
        else if (str_eq(v, vlen, "32")) opt.entry = entry_kind::entry32;
        else if (str_eq(v, vlen, "64")) opt.entry = entry_kind::entry64;
        else if (str_eq(v, vlen, "direct")) opt.entry = entry_kind::direct;
        else fail("entry= takes 16, 32, 64 or direct");
    } else if (str_eq(k, klen, "load")) {
        opt.load = number_or_fail(v, vlen, "bad load= address");
    } else if (str_eq(k, klen, "paging")) {
        u64 n = number_or_fail(v, vlen, "bad paging=");
        if (n != 4 && n != 5) fail("paging= takes 4 or 5");
        opt.paging = static_cast<unsigned>(n);
    } else if (str_eq(k, klen, "sentinel")) {
        opt.sentinel_set = true;
        opt.sentinel = static_cast<u8>(number_or_fail(v, vlen, "bad sentinel="));
    } else if (str_eq(k, klen, "ext_cmd_line_ptr")) {
        opt.ext_cmd_line_set = true;
        opt.ext_cmd_line_ptr = static_cast<u32>(number_or_fail(v, vlen, "bad ext_cmd_line_ptr="));
    } else if (str_eq(k, klen, "cmdline_addr")) {
        opt.cmdline_addr = number_or_fail(v, vlen, "bad cmdline_addr=");
    } else if (str_eq(k, klen, "setup_data_addr")) {
        opt.setup_data_addr = number_or_fail(v, vlen, "bad setup_data_addr=");
        if (!opt.setup_data_addr || (opt.setup_data_addr & 15)) fail("setup_data_addr= must be 16-byte aligned");
    } else if (str_eq(k, klen, "setup_data_next")) {
        opt.last_next_set = true;
        // "@N" names a record by its index, counted from 0. Its address is not known yet, so only
        // the index is kept and link_last_record resolves it.
        opt.last_next_record = vlen > 0 && v[0] == '@';
        opt.last_next = opt.last_next_record ? number_or_fail(v + 1, vlen - 1, "bad setup_data_next=@N")
                                             : number_or_fail(v, vlen, "bad setup_data_next=");
    } else if (str_eq(k, klen, "map")) {
        if (!str_eq(v, vlen, "protocol") && !str_eq(v, vlen, "all")) fail("map= takes protocol or all");
        opt.protocol_map = str_eq(v, vlen, "protocol");
    } else if (str_eq(k, klen, "loader_type")) {
        opt.loader_type = static_cast<u8>(number_or_fail(v, vlen, "bad loader_type="));
    } else if (str_eq(k, klen, "efi")) {
        if (str_eq(v, vlen, "64")) opt.efi = 64;
        else if (str_eq(v, vlen, "32")) opt.efi = 32;
        else if (str_eq(v, vlen, "none")) opt.efi = 0;
        else fail("efi= takes 64, 32 or none");
    } else if (str_eq(k, klen, "efi_sig")) {
        if (vlen != 4) fail("efi_sig= takes four characters");
        opt.efi_sig_set = true;
        // The first character goes into the lowest byte, so the word reads as the same text in
        // memory: "EL64" becomes 0x34364c45. The casts to u8 stop characters above 0x7f from being
        // sign-extended.
        opt.efi_sig = static_cast<u8>(v[0]) | static_cast<u8>(v[1]) << 8 |
                      static_cast<u8>(v[2]) << 16 | static_cast<u32>(static_cast<u8>(v[3])) << 24;
    } else if (str_eq(k, klen, "efi_acpi")) {
        if (str_eq(v, vlen, "20")) opt.efi_acpi = 20;
        else if (str_eq(v, vlen, "10")) opt.efi_acpi = 10;
        else if (str_eq(v, vlen, "both")) opt.efi_acpi = 30;
        else if (str_eq(v, vlen, "none")) opt.efi_acpi = 0;
        else fail("efi_acpi= takes 20, 10, both or none");
    } else if (str_eq(k, klen, "acpi_rsdp_addr")) {
        opt.rsdp_set = true;
        opt.rsdp = number_or_fail(v, vlen, "bad acpi_rsdp_addr=");
    } else if (str_eq(k, klen, "e820")) {
        if (str_eq(v, vlen, "none")) opt.e820_none = true;
        else if (str_eq(v, vlen, "qemu")) opt.e820_none = false;
        else fail("e820= takes none or qemu");
    } else if (str_eq(k, klen, "e820_max")) {
        u64 n = number_or_fail(v, vlen, "bad e820_max=");
        opt.e820_max = n > MAX_MEMORY ? MAX_MEMORY : static_cast<unsigned>(n);
    } else if (str_eq(k, klen, "e820_add")) {
        fields f = split(v, vlen);
        if (f.n != 3 || opt.e820_add_count == 8) fail("e820_add= takes ADDR:SIZE:TYPE (8 at most)");
        boot_e820_entry &e = opt.e820_add[opt.e820_add_count++];
        e.addr = number_or_fail(f.f[0], f.len[0], "bad e820_add address");
        e.size = number_or_fail(f.f[1], f.len[1], "bad e820_add size");
        e.type = static_cast<u32>(number_or_fail(f.f[2], f.len[2], "bad e820_add type"));
    } else if (str_eq(k, klen, "setup_data")) {
        fields f = split(v, vlen);
        if (opt.record_count == MAX_RECORDS) fail("too many setup_data records");
        record_option &r = opt.records[opt.record_count++];
        unsigned at = 0;
        r.indirect = false;
        // "indirect:pcirom:256" makes an indirect record that points at 256 bytes of type pcirom.
        // A lone "indirect" has just one field, so it falls through to record_kind and gives a
        // plain record with the type number of an indirect one.
        if (f.n >= 2 && str_eq(f.f[0], f.len[0], "indirect")) {
            r.indirect = true;
            at = 1;
        }
        r.type = record_kind(f.f[at], f.len[at]);
        r.len = 64;
        if (f.n > at + 1) {
            u64 n = number_or_fail(f.f[at + 1], f.len[at + 1], "bad setup_data length");
            if (n > 0x4000) fail("setup_data length above 16 KiB");
            r.len = static_cast<u32>(n);
        }
    } else if (str_eq(k, klen, "phys")) {
        opt.phys_set = true;
        opt.phys = number_or_fail(v, vlen, "bad phys= address");
    } else if (str_eq(k, klen, "virt")) {
        opt.virt_set = true;
        opt.virt = number_or_fail(v, vlen, "bad virt= address");
    } else if (str_eq(k, klen, "entry_offset")) {
        opt.entry_offset = number_or_fail(v, vlen, "bad entry_offset=");
    } else if (str_eq(k, klen, "poison")) {
        opt.poison = number_or_fail(v, vlen, "bad poison=") != 0;
    } else if (str_eq(k, klen, "heap")) {
        if (str_eq(v, vlen, "keep")) {
            opt.heap = heap_kind::keep;
        } else if (str_eq(v, vlen, "none")) {
            opt.heap = heap_kind::none;
        } else {
            u64 n = number_or_fail(v, vlen, "heap= takes keep, none or an offset");
            if (n > 0xffff) fail("heap= offset above 0xFFFF");
            opt.heap = heap_kind::set;
            opt.heap_end = static_cast<u16>(n);
        }
    } else if (str_eq(k, klen, "canary")) {
        opt.canary = number_or_fail(v, vlen, "bad canary=") != 0;
    } else {
        // The key is a slice without a terminator, so it is printed by length here before fail
        // ends the run.
        put_str("TESTLOADER-ERROR unknown option ");
        for (u32 i = 0; i < klen; i++) put_char(k[i]);
        put_char('\n');
        fail("bad command line");
    }
}

void parse_cmdline(char *s) {
    // The first word is the loader's own file name.
    u32 i = 0;
    while (s[i] && s[i] != ' ') i++;
    // Takes one word per round and hands it to parse_option. The text is not modified, so
    // kernel_cmdline can point straight into loader_cmdline and share its terminator.
    for (;;) {
        while (s[i] == ' ') i++;
        if (!s[i]) return;
        u32 start = i;
        while (s[i] && s[i] != ' ') i++;
        u32 len = i - start;
        // Everything behind "--" belongs to the kernel and is not parsed. One separating space is
        // dropped; further spaces reach the kernel as written. Without "--" the kernel's command
        // line stays empty.
        if (len == 2 && s[start] == '-' && s[start + 1] == '-') {
            if (s[i] == ' ') i++;
            opt.kernel_cmdline = s + i;
            return;
        }
        // The word is split at its first '=', so a value may contain more of them. "key=" is
        // accepted here with an empty value, and parse_option decides whether that is allowed.
        u32 eq = start;
        while (eq < i && s[eq] != '=') eq++;
        if (eq == i) fail("loader options are key=value");
        parse_option(s + start, eq - start, s + eq + 1, i - eq - 1);
    }
}

// ----------------------------------------------------------- hand-off setup
struct BOOT_PACKED handoff_op {
    // For a fill, src holds the byte value instead of an address.
    u64 kind;  // 0 copy, 1 fill
    u64 dst, src, len;
};
struct BOOT_PACKED trampoline_params_t {
    u32 mode;  // 1: 64-bit entry
    u32 cr3;
    u32 la57;
    u32 op_count;
    u32 ops;
    u32 handoff_cr3;  // nonzero: loaded just before a 64-bit entry
    u64 entry;
    u64 bp;
};
// These offsets are shared with the assembly of the hand-off code, which the compiler cannot
// check. Moving a field means changing both sides.
static_assert(offsetof(trampoline_params_t, handoff_cr3) == 20);
static_assert(offsetof(trampoline_params_t, entry) == 24);
static_assert(offsetof(trampoline_params_t, bp) == 32);

handoff_op *ops() { return static_cast<handoff_op *>(lowmem(OPS_ADDR)); }
unsigned op_count;
// Records work for the hand-off instead of doing it now, because a destination may lie over the
// loader itself. The limit matches the space: 128 operations of 32 bytes fill 0x7000 to 0x8000,
// where the trampoline starts.
void add_op(u64 kind, u64 dst, u64 src, u64 len) {
    if (op_count == 128) fail("too many hand-off operations");
    ops()[op_count++] = {kind, dst, src, len};
}

// Busy ranges that loaded things must not overlap.
struct range {
    u64 start, end;
    const char *what;
};
range busy[32];
unsigned busy_count;
// Ranges are half open, so neighbours may touch: low memory ends at 0x100000 and an image may
// start right there. Both names are printed, which tells the user which two options or sizes
// collide.
void claim(u64 start, u64 len, const char *what) {
    u64 end = start + len;
    if (end < start) fail("range wraps around");
    for (unsigned i = 0; i < busy_count; i++) {
        if (start < busy[i].end && busy[i].start < end) {
            put_str("TESTLOADER-ERROR ");
            put_str(what);
            put_str(" overlaps ");
            put_str(busy[i].what);
            put_char('\n');
            fail("memory layout");
        }
    }
    if (busy_count < 32) busy[busy_count++] = {start, end, what};
}

u32 arena_next = ARENA_ADDR;
// A bump allocator: blocks come back zeroed and are never freed. The tables built in it rely on
// the zeros, for checksums and for the upper halves of 64-bit pointers. align must be a power of
// two; with arena_next at 0x70024 and align 16 the block starts at 0x70030.
u32 arena_alloc(u32 size, u32 align = 16) {
    u32 at = (arena_next + align - 1) & ~(align - 1);
    if (at + size > ARENA_END) fail("low-memory arena full");
    mem_set(lowmem(at), 0, size);
    arena_next = at + size;
    return at;
}

// Identity tables over [0, top) with 2 MiB pages; returns CR3.
u32 build_identity_tables(u64 top, bool five) {
    // Rounds up to whole GiB, one page directory each: a top of 4 GiB gives 4, one byte more gives
    // 5.
    u32 gib = static_cast<u32>((top + 0x3fffffffull) >> 30);
    if (gib > MAX_IDENTITY_GIB) fail("memory above the identity map's 64 GiB", top, true);
    u64 *pml5 = static_cast<u64 *>(lowmem(TABLES_ADDR));
    u64 *pml4 = pml5 + 512;
    u64 *pdpt = pml4 + 512;
    u64 *pd = pdpt + 512;
    // Clears the whole area, not just the directories in use, so that leftover memory contents
    // cannot act as page-table entries.
    mem_set(pml5, 0, (3 + MAX_IDENTITY_GIB) * 4096);
    for (u32 g = 0; g < gib; g++) {
        for (u32 i = 0; i < 512; i++)
            pd[g * 512 + i] = ((static_cast<u64>(g) << 30) + (static_cast<u64>(i) << 21)) | 0x83;
        // The directories follow the three upper tables, so directory g is page 3 + g of the area.
        pdpt[g] = (TABLES_ADDR + (3 + g) * 4096) | 0x3;
    }
    pml4[0] = (TABLES_ADDR + 2 * 4096) | 0x3;
    pml5[0] = (TABLES_ADDR + 1 * 4096) | 0x3;
    // Both upper levels are built in either case. With four-level paging CR3 simply starts one
    // page further on, at the PML4.
    return five ? TABLES_ADDR : TABLES_ADDR + 4096;
}

// map=protocol: what a 64-bit loader must map and no more. Low memory (the block,
// the hand-off code and its stack), the image with its decoding window and the
// command line, in 2 MiB pages; returns CR3.
u64 protocol_start, protocol_end;  // image and window, set by load_image
u32 build_protocol_tables(bool five) {
    u64 *pml5 = static_cast<u64 *>(lowmem(PROTOCOL_TABLES_ADDR));
    u64 *pml4 = pml5 + 512;
    u64 *pdpt = pml4 + 512;
    u32 next = PROTOCOL_TABLES_ADDR + 3 * 4096;
    mem_set(pml5, 0, PROTOCOL_TABLES_END - PROTOCOL_TABLES_ADDR);
    // One PDPT has 512 entries of 1 GiB. An address beyond them would index past its end in
    // map_block.
    if (protocol_end > (512ull << 30) || opt.cmdline_addr >= (512ull << 30))
        fail("map=protocol covers the first 512 GiB only");
    // Maps the 2 MiB page at addr, which must be aligned because the flags are or'ed into it. A
    // directory is taken from the pool on the first touch of its GiB. Mapping a page twice writes
    // the same entry again, so the ranges below may share pages.
    auto map_block = [&](u64 addr) {
        u64 &dir = pdpt[addr >> 30];
        if (!dir) {
            // The area holds 13 pages. Three are the upper tables, so ten directories are left,
            // enough for pages in ten different GiB.
            if (next + 4096 > PROTOCOL_TABLES_END) fail("map=protocol: too many directories");
            dir = next | 0x3;
            next += 4096;
        }
        static_cast<u64 *>(lowmem(static_cast<u32>(dir & ~0xfffull)))[(addr >> 21) & 511] = addr | 0x83;
    };
    map_block(0);
    // Starts at the 2 MiB boundary at or below the image, since map_block needs aligned addresses,
    // and goes on until the page with the window's last byte is mapped.
    for (u64 a = protocol_start & ~0x1fffffull; a < protocol_end; a += 0x200000) map_block(a);
    // The extra byte is the terminating NUL, which may be the one byte that falls into the next
    // page.
    u64 cmdline_end = opt.cmdline_addr + str_len(opt.kernel_cmdline) + 1;
    for (u64 a = opt.cmdline_addr & ~0x1fffffull; a < cmdline_end; a += 0x200000) map_block(a);
    pml4[0] = (PROTOCOL_TABLES_ADDR + 2 * 4096) | 0x3;
    pml5[0] = (PROTOCOL_TABLES_ADDR + 1 * 4096) | 0x3;
    return five ? PROTOCOL_TABLES_ADDR : PROTOCOL_TABLES_ADDR + 4096;
}

// Low memory the loader leaves alone, up to the BIOS's reserved top of
// conventional memory: code that borrows low memory must give it back as it was.
// The probe kernel reports the CRC-32 of the same range as lowmem.crc32.
constexpr u32 CANARY_START = 0x90000;
constexpr u32 CANARY_END = 0x9f000;

void fill_low_memory_canary() {
    u8 *p = static_cast<u8 *>(lowmem(CANARY_START));
    // A fixed, nonzero seed gives the same bytes on every run. The generator below maps zero to
    // zero, so a zero seed would fill the range with zeros.
    u32 x = 0x2545f491u;
    u32 crc = 0xffffffffu;
    for (u32 i = 0; i < CANARY_END - CANARY_START; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = static_cast<u8>(x);
        crc ^= p[i];
        // One bitwise CRC-32 step: 0u - (crc & 1) is all ones or all zeros, so the polynomial is
        // applied just when the bit shifted out is 1. With the inversion in the note, the result
        // is the usual CRC-32.
        for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    note("lowmem.crc32", crc ^ 0xffffffffu);
}

bool cpu_has_la57() {
    u32 a, b, c, d;
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(0), "c"(0));
    // Leaf 0 returns the highest basic leaf. Asking for leaf 7 on a processor without it would not
    // give feature bits, so the check has to come first.
    if (a < 7) return false;
    asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(7), "c"(0));
    return c & (1u << 16);
}

// -------------------------------------------------------- firmware tables
// GUIDs in their little-endian memory form.
// ACPI 2.0: 8868e871-e4f1-11d3-bc22-0080c73c8881, as the firmware publishes it.
constexpr u8 ACPI_20_GUID[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                                 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
constexpr u8 ACPI_10_GUID[16] = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                                 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};
// A vendor table of our own, so that readers must search rather than take entry 0.
constexpr u8 VENDOR_GUID[16] = {0x7e, 0x57, 0x10, 0xad, 0x00, 0x01, 0x02, 0x03,
                                0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b};

// A valid revision-2 root pointer with no tables behind it.
u32 make_rsdp(u8 revision) {
    u32 at = arena_alloc(36, 16);
    u8 *p = static_cast<u8 *>(lowmem(at));
    const char sig[] = "RSD PTR ";
    for (int i = 0; i < 8; i++) p[i] = static_cast<u8>(sig[i]);
    const char oem[] = "TSTLDR";
    for (int i = 0; i < 6; i++) p[9 + i] = static_cast<u8>(oem[i]);
    p[15] = revision;
    *reinterpret_cast<u32 *>(p + 20) = 36;
    // The order of the two sums matters. The first covers bytes 0 to 19 and is stored at byte 8;
    // the second covers all 36 bytes, byte 8 included, and is stored at byte 32. Both checksum
    // bytes are still zero from arena_alloc when they are summed. Afterwards each range adds up to
    // 0 modulo 256.
    u8 sum = 0;
    for (int i = 0; i < 20; i++) sum += p[i];
    p[8] = static_cast<u8>(-sum);
    sum = 0;
    for (int i = 0; i < 36; i++) sum += p[i];
    p[32] = static_cast<u8>(-sum);
    return at;
}

// A configuration table; entries of 24 (64-bit) or 20 bytes (32-bit).
u32 make_config_table(bool is64, unsigned acpi, u32 *count) {
    u32 entry = is64 ? 24 : 20;
    // Room for four entries, of which at most three are filled: the vendor table and the two ACPI
    // ones. *count tells the reader how many are valid.
    u32 at = arena_alloc(4 * entry, 8);
    unsigned n = 0;
    // Writes the GUID and the low 32 bits of the table's address. In a 24-byte entry the upper
    // half of the pointer keeps the zeros of arena_alloc, which is right because the arena lies
    // below 1 MiB.
    auto put = [&](const u8 *guid, u32 table) {
        u8 *e = static_cast<u8 *>(lowmem(at + n * entry));
        for (int i = 0; i < 16; i++) e[i] = guid[i];
        *reinterpret_cast<u32 *>(e + 16) = table;
        n++;
    };
    put(VENDOR_GUID, arena_alloc(16));
    // 30 stands for both kinds, so it matches here and in the next line. ACPI 1.0 comes first, and
    // a reader that wants the 2.0 pointer has to look past it.
    if (acpi == 10 || acpi == 30) put(ACPI_10_GUID, make_rsdp(0));
    if (acpi == 20 || acpi == 30) put(ACPI_20_GUID, make_rsdp(2));
    *count = n;
    return at;
}

u32 make_system_table(bool is64) {
    // The two layouts differ because the pointers in the table are 8 or 4 bytes wide. That also
    // moves the entry count and the table pointer, to 0x68 and 0x70 or to 0x40 and 0x44.
    u32 size = is64 ? 0x78 : 0x48;
    u32 at = arena_alloc(size, 8);
    u8 *t = static_cast<u8 *>(lowmem(at));
    const char sig[] = "IBI SYST";
    for (int i = 0; i < 8; i++) t[i] = static_cast<u8>(sig[i]);
    *reinterpret_cast<u32 *>(t + 8) = 0x00020046;  // revision 2.70
    *reinterpret_cast<u32 *>(t + 12) = size;
    u32 count;
    u32 tables = make_config_table(is64, opt.efi_acpi, &count);
    if (is64) {
        *reinterpret_cast<u32 *>(t + 0x68) = count;
        *reinterpret_cast<u64 *>(t + 0x70) = tables;
    } else {
        *reinterpret_cast<u32 *>(t + 0x40) = count;
        *reinterpret_cast<u32 *>(t + 0x44) = tables;
    }
    return at;
}

// ------------------------------------------------------ the parameter block
void fill_memory_table(boot_params *bp) {
    // e820=none drops the machine's map but keeps the additions, so a test can supply a map
    // entirely of its own. Entries are neither sorted nor merged.
    unsigned n = 0;
    if (!opt.e820_none)
        for (unsigned i = 0; i < memory_count && n < opt.e820_max; i++) bp->e820_table[n++] = memory[i];
    for (unsigned i = 0; i < opt.e820_add_count && n < E820_MAX_ENTRIES_ZEROPAGE; i++)
        bp->e820_table[n++] = opt.e820_add[i];
    bp->e820_entries = static_cast<u8>(n);
}

// Where each record of the options ends up, and its header in the arena.
u64 record_address[MAX_RECORDS];
u32 record_header[MAX_RECORDS];

void add_setup_data(boot_params *bp) {
    // Addresses of the "next" words, so that no pointer into a packed record is formed.
    u32 link = reinterpret_cast<u32>(bp) + offsetof(boot_params, hdr) + offsetof(setup_header, setup_data);
    auto word = [](u32 at) { return static_cast<u64 *>(lowmem(at)); };
    while (*word(link)) link = static_cast<u32>(*word(link)) + offsetof(setup_data, next);
    // link is the address of the word that must point at the next record. It starts at the
    // header's setup_data field, or at the end of a chain already there, so the records appear in
    // the order of the options.
    for (unsigned r = 0; r < opt.record_count; r++) {
        const record_option &ro = opt.records[r];
        u32 payload = ro.len;
        // The record's contents are written as a fixed structure below, so a shorter requested
        // length is raised to hold it.
        if (ro.type == SETUP_DATA_FIRMWARE_TABLES && !ro.indirect && payload < 0x50) payload = 0x50;
        u32 data_addr = arena_alloc(payload, 16);
        u8 *data = static_cast<u8 *>(lowmem(data_addr));
        // The pattern depends on the position, the type and the record's index, so mixed-up or
        // shifted data shows. Record 1 of type 3 starts with 4, 11, 18.
        for (u32 i = 0; i < payload; i++) data[i] = static_cast<u8>(i * 7 + ro.type + r);
        if (ro.type == SETUP_DATA_FIRMWARE_TABLES && !ro.indirect) {
            // efi_setup_data: fw_vendor, unused, tables, smbios, reserved.
            mem_set(data, 0, payload);
            u32 count;
            *reinterpret_cast<u64 *>(data + 0x10) = make_config_table(true, opt.efi_acpi, &count);
        }
        u32 rec;
        // An indirect record holds just a descriptor with the type, length and address of data
        // elsewhere in the arena. A direct one carries a copy of the data behind its header.
        if (ro.indirect) {
            rec = arena_alloc(sizeof(setup_data) + sizeof(setup_indirect), 16);
            setup_data *sd = static_cast<setup_data *>(lowmem(rec));
            sd->type = SETUP_DATA_INDIRECT;
            sd->len = sizeof(setup_indirect);
            setup_indirect *in = reinterpret_cast<setup_indirect *>(sd->data);
            in->type = ro.type;
            in->len = payload;
            in->addr = data_addr;
        } else {
            // The record header goes right before its data.
            rec = arena_alloc(sizeof(setup_data) + payload, 16);
            setup_data *sd = static_cast<setup_data *>(lowmem(rec));
            sd->type = ro.type;
            sd->len = payload;
            mem_move(sd->data, data, payload);
        }
        static_cast<setup_data *>(lowmem(rec))->next = 0;
        *word(link) = rec;
        link = rec + offsetof(setup_data, next);
        // The two addresses are equal for now. move_setup_data changes record_address alone, while
        // record_header keeps naming the arena copy that can still be edited.
        record_address[r] = rec;
        record_header[r] = rec;
    }
}

// setup_data_addr=: the records (headers and in-record data) move there, one
// after another on 16-byte boundaries, their links rewritten for the new place.
u64 setup_data_top;
void move_setup_data(boot_params *bp) {
    if (!opt.setup_data_addr || !bp->hdr.setup_data) return;
    u64 to = opt.setup_data_addr;
    u64 *link = reinterpret_cast<u64 *>(reinterpret_cast<u8 *>(bp) + offsetof(boot_params, hdr) +
                                        offsetof(setup_header, setup_data));
    while (*link) {
        // The old link value must be read before it is overwritten with the new address. The arena
        // copy is still the one being walked, and its own next word still holds an arena address.
        u32 rec = static_cast<u32>(*link);
        u32 size = static_cast<u32>(sizeof(setup_data)) + static_cast<setup_data *>(lowmem(rec))->len;
        *link = to;
        for (unsigned r = 0; r < opt.record_count; r++)
            if (record_header[r] == rec) record_address[r] = to;
        // The copy happens at the hand-off, so later changes to the arena header, such as those of
        // link_last_record, still reach the new place. Data behind an indirect record is not
        // moved; its descriptor keeps naming the arena.
        add_op(0, to, rec, size);
        // Rounds up to the next 16-byte boundary: a record of 0x4a bytes at 0x2000000 puts the
        // next one at 0x2000050.
        to = (to + size + 15) & ~15ull;
        link = reinterpret_cast<u64 *>(static_cast<u8 *>(lowmem(rec)) + offsetof(setup_data, next));
    }
    // The total length is known only after the walk, so the claim comes last. An overlap still
    // stops the loader before anything is copied there.
    claim(opt.setup_data_addr, to - opt.setup_data_addr, "setup_data records");
    setup_data_top = to;
    note("setup_data_addr", opt.setup_data_addr);
}

// setup_data_next=: the last record links on to a record of the list (a loop)
// or to any address, once the list has its final place (the arena headers are
// what the hand-off copies there).
void link_last_record() {
    if (!opt.last_next_set) return;
    if (!opt.record_count) fail("setup_data_next= needs a setup_data record");
    u64 next = opt.last_next;
    if (opt.last_next_record) {
        if (opt.last_next >= opt.record_count) fail("setup_data_next=@N names no record");
        next = record_address[opt.last_next];
    }
    // The write goes to the arena header even when the record moves, because that is what the
    // queued copy reads.
    static_cast<setup_data *>(lowmem(record_header[opt.record_count - 1]))->next = next;
    note("setup_data_next", next);
}

// Runs after the header, the memory map and the command line have been filled in, so that explicit
// options win over them. ext_cmd_line_ptr=, for one, replaces the upper half that place_cmdline
// stored.
void apply_edits(boot_params *bp) {
    if (opt.efi) {
        bp->efi_info.efi_loader_signature = opt.efi == 64 ? EFI64_LOADER_SIGNATURE : EFI32_LOADER_SIGNATURE;
        bp->efi_info.efi_systab = make_system_table(opt.efi == 64);
        note("efi.systab", bp->efi_info.efi_systab);
    }
    // Comes after the efi= step on purpose: the signature can be replaced while the system table
    // pointer stays in place.
    if (opt.efi_sig_set) bp->efi_info.efi_loader_signature = opt.efi_sig;
    if (opt.rsdp_set) bp->acpi_rsdp_addr = opt.rsdp;
    // These three steps depend on their order. The records must exist before they move, and the
    // last link can name a record only once its final address is known.
    add_setup_data(bp);
    move_setup_data(bp);
    link_last_record();
    if (opt.ext_cmd_line_set) bp->ext_cmd_line_ptr = opt.ext_cmd_line_ptr;
    if (opt.sentinel_set) bp->sentinel = opt.sentinel;
}

void place_cmdline(boot_params *bp) {
    u32 len = str_len(opt.kernel_cmdline);
    if (len >= CMDLINE_MAX) fail("kernel command line too long");
    char *buf = static_cast<char *>(lowmem(CMDLINE_ADDR));
    mem_move(buf, opt.kernel_cmdline, len + 1);
    // The text is kept in low memory in any case. For another address a copy is queued, so the
    // loader does not write there while it still runs.
    u64 at = opt.cmdline_addr;
    if (at != CMDLINE_ADDR) {
        claim(at, len + 1, "command line");
        add_op(0, at, CMDLINE_ADDR, len + 1);
    }
    // The address is split over two fields: 0x123456000 is stored as 0x23456000 here and 1 in
    // ext_cmd_line_ptr.
    bp->hdr.cmd_line_ptr = static_cast<u32>(at);
    bp->ext_cmd_line_ptr = static_cast<u32>(at >> 32);
}

// Moves the modules to the top of memory below 4 GiB, out of the way of
// everything that gets loaded low; the last module first, so that no move
// overwrites a module that has not moved yet.
u64 staging_top(u64 need) {
    u64 best = 0;
    for (unsigned i = 0; i < memory_count; i++) {
        const boot_e820_entry &e = memory[i];
        if (e.type != E820_TYPE_RAM || e.addr >= 0x100000000ull) continue;
        u64 end = e.addr + e.size;
        // A RAM range may cross 4 GiB. Only its part below counts, because the loader addresses
        // the modules with 32-bit pointers.
        if (end > 0x100000000ull) end = 0x100000000ull;
        end &= ~0xfffull;
        if (end - e.addr >= need && end > best) best = end;
    }
    if (!best) fail("no memory below 4 GiB for the modules");
    return best;
}

void stage_modules(u64 limit) {
    u64 need = 0;
    // Rounds each size up to a MiB and adds one more as slack for page alignment: a 1 MiB module
    // counts as 2 MiB.
    for (unsigned i = 0; i < module_count; i++) need += (modules[i].size + 0x1fffff) & ~0xfffffu;
    u64 top = staging_top(need);
    // limit is the first address the ramdisk may not reach. It lowers the common top, so the
    // kernel module below the ramdisk obeys it as well.
    if (top > limit) top = limit & ~0xfffull;
    // The loader is still running from its own memory, so no module may be moved below the end of
    // its zero-initialised data.
    const u64 floor = reinterpret_cast<u32>(__bss_end);
    for (unsigned i = module_count; i--;) {
        if (modules[i].size > top || top - modules[i].size < floor) fail("not enough memory to move the modules");
        u64 dst = (top - modules[i].size) & ~0xfffull;
        // Modules with a lower index have not moved yet, and their contents must survive this
        // copy. Overlap with the module's own old place is allowed, since mem_move handles it.
        for (unsigned j = 0; j < i; j++)
            if (dst < static_cast<u64>(modules[j].start) + modules[j].size && modules[j].start < dst + modules[i].size)
                fail("not enough memory to move the modules");
        mem_move(lowmem(static_cast<u32>(dst)), lowmem(modules[i].start), modules[i].size);
        modules[i].start = static_cast<u32>(dst);
        top = dst;
        claim(dst, modules[i].size, i == 0 ? "kernel module" : "ramdisk");
    }
}

u64 memory_top() {
    // Starting at 4 GiB keeps everything below it mapped however little RAM the machine has.
    u64 top = 0x100000000ull;
    // Memory a kernel may use or read; reserved holes far up need no mapping.
    for (unsigned i = 0; i < memory_count; i++) {
        u32 t = memory[i].type;
        if (t != E820_TYPE_RAM && t != E820_TYPE_ACPI && t != E820_TYPE_NVS) continue;
        if (memory[i].addr + memory[i].size > top) top = memory[i].addr + memory[i].size;
    }
    return top;
}

struct BOOT_PACKED elf64_header {
    u8 ident[16];
    u16 type, machine;
    u32 version;
    u64 entry, phoff, shoff;
    u32 flags;
    u16 ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct BOOT_PACKED elf64_phdr {
    u32 type, flags;
    u64 offset, vaddr, paddr, filesz, memsz, align;
};

struct BOOT_PACKED elf64_shdr {
    u32 name, type;
    u64 flags, addr, offset, size;
    u32 link, info;
    u64 addralign, entsize;
};
struct BOOT_PACKED elf64_rela {
    u64 offset, info;
    s64 addend;
};
struct BOOT_PACKED elf64_sym {
    u32 name;
    u8 info, other;
    u16 shndx;
    u64 value, size;
};

// Moves the kernel's virtual base in the staged file by applying the relocations
// its link kept: absolute fields go up by the delta, fields PC-relative to an
// absolute value go down. Only for testing a kernel at another virtual base.
void relocate_in_file(u8 *file, u32 size, u64 delta) {
    const elf64_header *eh = reinterpret_cast<const elf64_header *>(file);
    u64 sh_end = eh->shoff + static_cast<u64>(eh->shnum) * sizeof(elf64_shdr);
    if (eh->shentsize != sizeof(elf64_shdr) || sh_end > size) fail("virt= needs the section headers");
    const elf64_shdr *sh = reinterpret_cast<const elf64_shdr *>(file + eh->shoff);
    const elf64_phdr *ph = reinterpret_cast<const elf64_phdr *>(file + eh->phoff);
    // Translates a virtual address to a file offset through the loadable segments. The whole field
    // must lie in the bytes the file holds. For a segment at 0xffffffff81000000 with file offset
    // 0x200000, address 0xffffffff81000010 gives 0x200010.
    auto file_offset = [&](u64 va, u32 width) -> u64 {
        for (unsigned i = 0; i < eh->phnum; i++)
            if (ph[i].type == 1 && va >= ph[i].vaddr && va - ph[i].vaddr + width <= ph[i].filesz)
                return ph[i].offset + (va - ph[i].vaddr);
        fail("relocation outside the loaded segments", va, true);
    };
    unsigned applied = 0;
    for (unsigned s = 0; s < eh->shnum; s++) {
        if (sh[s].type != 4) continue;  // SHT_RELA
        // info is the index of the section being relocated and flag 2 marks it as loaded.
        // Relocations for debug sections, for example, are skipped because their addresses lie in
        // no segment.
        if (sh[s].info >= eh->shnum || !(sh[sh[s].info].flags & 2)) continue;  // not loaded
        if (sh[s].link >= eh->shnum) fail("bad relocation section");
        const elf64_shdr &symtab = sh[sh[s].link];
        if (sh[s].offset > size || sh[s].size > size - sh[s].offset || symtab.offset > size ||
            symtab.size > size - symtab.offset)
            fail("relocation section outside the file");
        const elf64_rela *r = reinterpret_cast<const elf64_rela *>(file + sh[s].offset);
        u32 count = 0;
        // Counts whole entries by stepping, which spares 32-bit code a 64-bit division. A partial
        // entry at the end is not counted.
        for (u64 off = sizeof(elf64_rela); off <= sh[s].size; off += sizeof(elf64_rela)) count++;
        for (u32 i = 0; i < count; i++) {
            u32 type = static_cast<u32>(r[i].info);
            u64 sym = r[i].info >> 32;
            if (sym * sizeof(elf64_sym) >= symtab.size) fail("bad relocation symbol");
            // 0xfff1 is the ELF section index for absolute symbols, whose value stays put when the
            // kernel moves.
            bool absolute = reinterpret_cast<const elf64_sym *>(file + symtab.offset)[sym].shndx == 0xfff1;
            // Types 1, 10 and 11 store an address: it rises by delta if the symbol moves with the
            // kernel. Types 2 and 4 store a distance from the field: it shrinks by delta if the
            // symbol stays. With delta 0x200000 the former gain 0x200000 and the latter lose it.
            // In the other combinations of these types nothing changes, because both ends move or
            // the target is fixed.
            if (type == 1 && !absolute) {
                *reinterpret_cast<u64 *>(file + file_offset(r[i].offset, 8)) += delta;
            } else if ((type == 10 || type == 11) && !absolute) {
                *reinterpret_cast<u32 *>(file + file_offset(r[i].offset, 4)) += static_cast<u32>(delta);
            } else if ((type == 2 || type == 4) && absolute) {
                *reinterpret_cast<u32 *>(file + file_offset(r[i].offset, 4)) -= static_cast<u32>(delta);
            } else {
                continue;
            }
            applied++;
        }
    }
    note("relocations", applied);
}

// A plain ELF64 kernel proper at its physical addresses (or moved as phys= and
// virt= say, the way the image would place it).
u64 load_direct(u64 *top) {
    const module &m = modules[0];
    if (m.size < sizeof(elf64_header)) fail("kernel module too small");
    const u8 *file = static_cast<const u8 *>(lowmem(m.start));
    const elf64_header *eh = reinterpret_cast<const elf64_header *>(file);
    if (eh->ident[4] != 2 || eh->machine != 62) fail("direct mode needs an x86-64 ELF64 kernel");
    u64 table_end = eh->phoff + static_cast<u64>(eh->phnum) * sizeof(elf64_phdr);
    if (eh->phentsize != sizeof(elf64_phdr) || table_end > m.size) fail("bad program-header table");
    const elf64_phdr *ph = reinterpret_cast<const elf64_phdr *>(file + eh->phoff);
    // Patches the staged copy of the file. The segment copies queued below read from it at the
    // hand-off, so they carry the new values.
    if (opt.virt != 0x1000000) relocate_in_file(const_cast<u8 *>(file), m.size, opt.virt - 0x1000000);
    // For phys=0x2000000 the shift is 0x1000000, and a segment linked at 0x1200000 goes to
    // 0x2200000. A lower address gives a wrapped shift that still adds up correctly.
    const u64 shift = opt.phys - 0x1000000;  // modulo 2^64, like the image's placement
    for (unsigned i = 0; i < eh->phnum; i++) {
        if (ph[i].type != 1) continue;
        // The offset is checked first, so that the subtraction in the second test cannot wrap.
        if (ph[i].offset > m.size || ph[i].filesz > m.size - ph[i].offset || ph[i].filesz > ph[i].memsz)
            fail("segment outside the file");
        u64 dst = ph[i].paddr + shift;
        // Claims the full memory size, although the file supplies just filesz bytes, since the
        // zero-initialised tail must not overlap anything either.
        claim(dst, ph[i].memsz, "kernel segment");
        add_op(0, dst, m.start + ph[i].offset, ph[i].filesz);
        // The kernel clears its own zero-initialised data: make that visible.
        if (opt.poison && ph[i].memsz > ph[i].filesz)
            add_op(1, dst + ph[i].filesz, 0xa5, ph[i].memsz - ph[i].filesz);
        // Raises the caller's top so that the identity map built later also covers a segment
        // placed above the machine's RAM.
        if (dst + ph[i].memsz > *top) *top = dst + ph[i].memsz;
        note("segment", dst);
    }
    return eh->entry + shift;
}

u32 header_end, setup_size;  // set by load_image

// A boot-protocol image: checks its header, copies the protected-mode part to
// the load address and the setup header into the block.
u64 load_image(boot_params *bp, bool want64, u64 *top) {
    const module &m = modules[0];
    const u8 *file = static_cast<const u8 *>(lowmem(m.start));
    if (m.size < 0x400) fail("image too small");
    const setup_header *h = reinterpret_cast<const setup_header *>(file + SETUP_HEADER_OFFSET);
    // The magic is tested before any other header field is used, because without it those bytes
    // have no defined meaning.
    if (h->header != SETUP_HEADER_MAGIC) fail("no HdrS signature: not a boot-protocol image");
    if (h->version < 0x020c) fail("boot protocol older than 2.12", h->version, true);
    if (h->boot_flag != BOOT_FLAG_SIGNATURE) fail("no boot-sector signature");
    if (!(h->loadflags & LOADED_HIGH)) fail("image does not load high");
    u32 align = h->kernel_alignment;
    if (align < 0x1000 || (align & (align - 1))) fail("kernel_alignment is not a power of two", align, true);
    // min_alignment is an exponent: 21 means 2 MiB. Values above 31 are refused first, since the
    // 32-bit shift would be undefined for them.
    if (h->min_alignment > 31 || (1u << h->min_alignment) > align) fail("min_alignment above kernel_alignment");
    if (opt.load != 0x100000) {
        if (!h->relocatable_kernel) fail("image is not relocatable");
        if (opt.load & ((1u << h->min_alignment) - 1)) fail("load address below min_alignment", opt.load, true);
    }
    if (want64 && !(h->xloadflags & XLF_KERNEL_64)) fail("image has no 64-bit entry");

    // The boot protocol defines a zero count as 4 for old images. The boot sector comes on top, so
    // that case puts the protected-mode part at 5 * 512 = 2560.
    u32 setup_sects = h->setup_sects ? h->setup_sects : 4;
    u32 pm_offset = (setup_sects + 1) * 512;
    // syssize counts units of 16 bytes; widening before the multiplication keeps large values from
    // overflowing.
    u64 pm_size = static_cast<u64>(h->syssize) * 16;
    if (pm_offset > m.size || pm_size > m.size - pm_offset) fail("image shorter than its header says");
    // The load address is rounded up to the kernel's alignment, with 0x1000000 as the lowest
    // result. Load 0x100000 with 2 MiB alignment rounds to 0x200000 and is raised to 0x1000000;
    // load 0x2100000 gives 0x2200000.
    u64 output = (opt.load + align - 1) & ~static_cast<u64>(align - 1);
    if (output < 0x1000000) output = 0x1000000;
    u64 window_end = output + h->init_size;
    // A compressed image loaded high can reach past init_size from the output address, so the
    // window ends at whichever is later.
    if (opt.load + pm_size > window_end) window_end = opt.load + pm_size;
    if (window_end > 0x100000000ull && !(h->xloadflags & XLF_CAN_BE_LOADED_ABOVE_4G))
        fail("image cannot be loaded above 4 GiB");
    if (!want64 && opt.load + pm_size > 0x100000000ull) fail("the 32-bit entry cannot run above 4 GiB");

    // The header ends where its leading jump lands.
    u32 hdr_end = 0x202 + file[0x201];
    // Limits the copy to the setup_header type, so that a longer header cannot spill into the
    // fields of the block behind it. A jump byte of 0x6a gives an end of 0x26c.
    if (hdr_end > SETUP_HEADER_OFFSET + sizeof(setup_header)) hdr_end = SETUP_HEADER_OFFSET + sizeof(setup_header);
    mem_move(&bp->hdr, file + SETUP_HEADER_OFFSET, hdr_end - SETUP_HEADER_OFFSET);
    header_end = hdr_end;
    setup_size = pm_offset;

    // The image, and the window it decodes into from the output address up.
    u64 start = opt.load < output ? opt.load : output;
    // An image loaded below its output address claims the gap in between as well, because the
    // range runs from the lower of the two to the end of the window.
    claim(start, window_end - start, "image and its decoding window");
    protocol_start = start;
    protocol_end = window_end;
    if (window_end > *top) *top = window_end;
    note("output", output);
    add_op(0, opt.load, m.start + pm_offset, pm_size);
    bp->hdr.code32_start = static_cast<u32>(opt.load);
    // The boot protocol puts the 64-bit entry 0x200 bytes after the start of the protected-mode
    // part; the 32-bit entry is at the start itself.
    return want64 ? opt.load + 0x200 : opt.load;
}

// entry=16: the boot sector and setup sectors go into the real-mode segment and
// the header the loader filled (in the block) over theirs; then the heap as the
// option says. The stage runs on SS = DS with the stack at the end of the heap
// and builds its own block, so only the header reaches the image. Returns the
// stack pointer.
u16 prepare_realmode(boot_params *bp) {
    u8 *seg = static_cast<u8 *>(lowmem(REALMODE_SEGMENT * 16));
    if (setup_size > REALMODE_LIMIT) fail("setup sectors larger than the real-mode area");
    mem_move(seg, lowmem(modules[0].start), setup_size);
    setup_header &h = bp->hdr;
    // Without the flag the stage is told to ignore heap_end_ptr. For keep the flag is set and the
    // image's own value stays in place.
    if (opt.heap == heap_kind::none) h.loadflags &= static_cast<u8>(~CAN_USE_HEAP);
    else h.loadflags |= CAN_USE_HEAP;
    if (opt.heap == heap_kind::set) h.heap_end_ptr = opt.heap_end;
    // Must follow the copy of the setup sectors, which would otherwise put the file's unfilled
    // header back. The block's header has to be complete by now, with the command line, ramdisk
    // and records filled in.
    mem_move(seg + SETUP_HEADER_OFFSET, &h, header_end - SETUP_HEADER_OFFSET);
    u32 sp = REALMODE_LIMIT;
    if (h.loadflags & CAN_USE_HEAP) {
        // The boot protocol stores heap_end_ptr as the end of the heap minus 0x200, so 0xde00
        // gives a stack pointer of 0xe000. The limit below also keeps the result within 16 bits.
        sp = static_cast<u32>(h.heap_end_ptr) + 0x200;
        if (sp > REALMODE_LIMIT)
            fail("heap_end_ptr outside the real-mode area", h.heap_end_ptr, true);
        note("heap_end_ptr", h.heap_end_ptr);
    }
    note("realmode_segment", REALMODE_SEGMENT);
    return static_cast<u16>(sp);
}

}  // namespace

// The compiler may call these for record copies and clears.
extern "C" void *memset(void *d, int c, size_t n) {
    mem_set(d, static_cast<u8>(c), n);
    return d;
}
extern "C" void *memcpy(void *d, const void *s, size_t n) {
    mem_move(d, s, n);
    return d;
}

extern "C" char trampoline_load[], trampoline_size[];
extern "C" trampoline_params_t trampoline_params;
extern "C" void trampoline_start();

extern "C" [[noreturn]] void loader_main(u32 magic, const multiboot_info *mbi) {
    // Sets the serial port to 115200 baud, 8N1, before the first message. The divisor is written
    // between setting and clearing the latch bit at 0x3fb.
    outb(0x3f9, 0);
    outb(0x3fb, 0x80);
    outb(0x3f8, 1);
    outb(0x3f9, 0);
    outb(0x3fb, 3);
    put_str("TESTLOADER-BEGIN\n");
    if (magic != 0x2badb002) fail("not started by a multiboot loader", magic, true);

    // Take everything out of the multiboot information before memory is reused.
    if (mbi->flags & (1u << 2)) {
        const char *c = reinterpret_cast<const char *>(mbi->cmdline);
        u32 n = str_len(c);
        if (n >= sizeof(loader_cmdline)) fail("loader command line too long");
        mem_move(loader_cmdline, c, n + 1);
    }
    if (!(mbi->flags & (1u << 6))) fail("no memory map from the multiboot loader");
    for (u32 off = 0; off < mbi->mmap_length && memory_count < MAX_MEMORY;) {
        const multiboot_mmap *e = reinterpret_cast<const multiboot_mmap *>(mbi->mmap_addr + off);
        memory[memory_count++] = {e->addr, e->len, e->type};
        // The size field does not count itself, hence the extra 4: an entry of size 20 is followed
        // by the next one 24 bytes on.
        off += e->size + 4;
    }
    if (!(mbi->flags & (1u << 3)) || mbi->mods_count < 1) fail("no kernel module");
    if (mbi->mods_count > 2) fail("at most two modules: kernel and ramdisk");
    const multiboot_module *mods = reinterpret_cast<const multiboot_module *>(mbi->mods_addr);
    for (u32 i = 0; i < mbi->mods_count; i++) {
        if (mods[i].mod_end < mods[i].mod_start) fail("bad module");
        modules[module_count++] = {mods[i].mod_start, mods[i].mod_end - mods[i].mod_start};
    }
    parse_cmdline(loader_cmdline);

    // The loader itself may be overwritten: the hand-off code runs from 0x8000.
    claim(0, 0x100000, "low memory");

    const u8 *k = static_cast<const u8 *>(lowmem(modules[0].start));
    bool is_elf = modules[0].size >= 4 && k[0] == 0x7f && k[1] == 'E' && k[2] == 'L' && k[3] == 'F';
    // Without entry= the first four bytes decide: an ELF file is started directly, anything else
    // through the 32-bit entry.
    if (opt.entry == entry_kind::automatic) opt.entry = is_elf ? entry_kind::direct : entry_kind::entry32;
    if (opt.entry == entry_kind::direct && !is_elf) fail("direct mode needs an ELF kernel");
    if (opt.entry != entry_kind::direct && is_elf) fail("entry=32/64 need a boot-protocol image");
    if (opt.entry != entry_kind::direct && (opt.phys_set || opt.virt_set)) fail("phys= and virt= are for direct mode");
    // The canary range starts at 0x90000, the same memory that holds the setup sectors for
    // entry=16, and the other two options concern paging, which real mode does not use.
    if (opt.entry == entry_kind::entry16 && (opt.canary || opt.protocol_map || opt.paging != 4))
        fail("entry=16 hands over in real mode: no canary=, map= or paging=");

    u64 ramdisk_limit = ~0ull;
    if (!is_elf) {
        const setup_header *h = reinterpret_cast<const setup_header *>(k + SETUP_HEADER_OFFSET);
        // Read before stage_modules, which may overwrite the place k points to. The field names
        // the last usable address, so one is added to get an exclusive limit: 0x7fffffff becomes
        // 0x80000000.
        if (h->header == SETUP_HEADER_MAGIC && h->initrd_addr_max) ramdisk_limit = static_cast<u64>(h->initrd_addr_max) + 1;
    }
    // Has to come before load_direct or load_image, because the copies they queue take their
    // source addresses from the staged modules.
    stage_modules(ramdisk_limit);

    boot_params *bp = static_cast<boot_params *>(lowmem(BOOT_PARAMS_ADDR));
    mem_set(bp, 0, sizeof(*bp));
    u64 top = memory_top();
    u64 entry;
    // Direct mode counts as 64-bit: a plain ELF64 kernel is entered in long mode, like entry=64.
    bool want64 = opt.entry != entry_kind::entry32 && opt.entry != entry_kind::entry16;
    if (opt.entry == entry_kind::direct) entry = load_direct(&top);
    else entry = load_image(bp, want64, &top);

    // Set after load_image, which copies the image's header over this part of the block. The
    // ramdisk and command-line fields below follow for the same reason.
    bp->hdr.type_of_loader = opt.loader_type;
    fill_memory_table(bp);
    place_cmdline(bp);
    if (module_count == 2) {
        bp->hdr.ramdisk_image = modules[1].start;
        bp->hdr.ramdisk_size = modules[1].size;
    }
    apply_edits(bp);
    u16 realmode_sp = 0;
    if (opt.entry == entry_kind::entry16) realmode_sp = prepare_realmode(bp);

    bool five = opt.paging == 5;
    if (five && !cpu_has_la57()) fail("paging=5 but the processor has no five-level paging");
    // The identity map must also reach a command line or moved records above the machine's RAM.
    // For the command line the full CMDLINE_MAX is reserved whatever its length.
    if (opt.cmdline_addr + CMDLINE_MAX > top) top = opt.cmdline_addr + CMDLINE_MAX;
    if (setup_data_top > top) top = setup_data_top;
    u32 cr3 = build_identity_tables(top, five);
    u32 handoff_cr3 = 0;
    if (opt.protocol_map) {
        if (opt.entry != entry_kind::entry64) fail("map=protocol is for entry=64");
        handoff_cr3 = build_protocol_tables(five);
        note("handoff_cr3", handoff_cr3);
    }

    // Runs after the tables and records are built. The arena ends at 0x90000, where this range
    // begins, so the two do not meet.
    if (opt.canary) fill_low_memory_canary();

    // The note names the address the hand-off jumps to, the offset included.
    entry += opt.entry_offset;
    note("entry", entry);
    note("boot_params", BOOT_PARAMS_ADDR);
    // trampoline_size is a linker symbol whose address is the size itself, so it is cast and not
    // dereferenced.
    mem_move(lowmem(TRAMPOLINE_ADDR), trampoline_load, reinterpret_cast<u32>(trampoline_size));
    trampoline_params_t *tp = static_cast<trampoline_params_t *>(
        lowmem(reinterpret_cast<u32>(&trampoline_params)));
    // The parameters are filled in after the copy above, so the copy cannot overwrite them.
    tp->mode = want64 ? 1 : 0;
    tp->cr3 = cr3;
    tp->la57 = five;
    tp->op_count = op_count;
    tp->ops = OPS_ADDR;
    tp->handoff_cr3 = handoff_cr3;
    tp->entry = entry;
    tp->bp = BOOT_PARAMS_ADDR;
    // Mode 2 reuses two fields: entry carries the real-mode segment instead of an address, and bp
    // carries the stack pointer, since the stage builds its own block.
    if (opt.entry == entry_kind::entry16) {
        // Real mode at the stage's entry: CS = segment + 0x20, IP = 0.
        tp->mode = 2;
        tp->entry = REALMODE_SEGMENT;
        tp->bp = realmode_sp;
    }
    put_str("TESTLOADER-HANDOFF\n");
    trampoline_start();
    // The hand-off is not expected to return. The loop keeps this noreturn function from running
    // into whatever follows it.
    for (;;) asm volatile("cli; hlt");
}
