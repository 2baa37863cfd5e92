// The probe kernel's report: where it runs, what it was handed, and whether its
// relocated fields and its segments came through the boot path intact.
//
// Runs at its virtual address on its own tables (see paging.cpp); memory that the
// boot parameter block points to is read through the identity map.
#include "boot/boot_params.h"
#include "probe_support.h"

namespace {

// The first three bits follow the order of the KIND_ values, because check_fields builds its bit
// as CHECK_RELOC64 << kind. check_name maps the same bit numbers to words, so a new or moved bit
// has to change there and in the final loop of probe_main too.
constexpr u32 CHECK_RELOC64 = 1u << 0;
constexpr u32 CHECK_RELOC32S = 1u << 1;
constexpr u32 CHECK_RELOCINV = 1u << 2;
constexpr u32 CHECK_SEGMENTS = 1u << 3;
constexpr u32 CHECK_ENTRY = 1u << 4;

// First address past the identity map. It is zero until probe_main copies it from the entry state,
// and mapped() refuses every address until then.
u64 identity_top;
// Running virtual base minus link-time base, modulo 2^64. hash_special uses it to turn relocated
// fields back into their link-time values.
u64 delta;

// True when all of [addr, addr + len) lies below identity_top. The length is compared with the
// room left rather than added to addr, so a huge len cannot wrap around; testing addr first keeps
// that subtraction from going negative. With a top of 0x1000, address 0xff0 passes with length
// 0x10 and fails with 0x11.
bool mapped(u64 addr, u64 len) {
    return addr < identity_top && len <= identity_top - addr;
}
// Turns a physical address into a pointer, which works only because the identity map makes the two
// equal. It checks nothing, so an address taken from the boot block must pass mapped() first.
template <class T>
const T *phys(u64 addr) {
    return reinterpret_cast<const T *>(addr);
}

// ----- relocated fields -----

constexpr int KIND_64 = 0, KIND_32S = 1, KIND_INV = 2;

// Group g of fields.S: its kind, its place and its count.
int group_kind(int g) { return g % 3; }
// Groups 0 to 2 lie in text and 3 to 5 in data.
u32 group_count(int g) { return g < 3 ? PROBE_FIELDS_TEXT : PROBE_FIELDS_DATA; }
// The cases must keep the order 64, 32S, inverse within each half, because group_kind derives the
// kind from g % 3.
const u8 *group_base(int g) {
    switch (g) {
    case 0: return reinterpret_cast<const u8 *>(probe_fields64_text);
    case 1: return reinterpret_cast<const u8 *>(probe_fields32s_text);
    case 2: return reinterpret_cast<const u8 *>(probe_fieldsinv_text);
    case 3: return reinterpret_cast<const u8 *>(probe_fields64_data);
    case 4: return reinterpret_cast<const u8 *>(probe_fields32s_data);
    default: return reinterpret_cast<const u8 *>(probe_fieldsinv_data);
    }
}
u32 kind_width(int kind) { return kind == KIND_64 ? 8 : 4; }

// Callers reduce the index modulo 4, so the default case is area 3, the bss one.
const u8 *area_base(u32 a) {
    switch (a) {
    case 0: return probe_area_text;
    case 1: return probe_area_rodata;
    case 2: return probe_area_data;
    default: return probe_area_bss;
    }
}

// What field i of group g must hold at the running virtual base.
u64 expected_target(int g, u32 i) {
    // The group number shifts both the area and the offset, so a field relocated with its
    // neighbour's value is noticed. Group 1, field 2 expects area (2 + 1) % 4 = 3, at offset (48 +
    // 8) % PROBE_AREA_SIZE.
    return reinterpret_cast<u64>(area_base((i + g) % 4)) + (i * 24 + g * 8) % PROBE_AREA_SIZE;
}
// Unlike expected_target, this does not move with the kernel. Group 1, field 2 gives
// PROBE_FIXED_ANCHOR + 0x1010.
u32 expected_inverse_value(int g, u32 i) { return PROBE_FIXED_ANCHOR + g * 0x1000 + i * 8; }

// Reads one field where it lies in the running image and compares it with the value computed from
// its group and index.
bool field_ok(int g, u32 i) {
    const u8 *place = group_base(g) + i * kind_width(group_kind(g));
    switch (group_kind(g)) {
    case KIND_64:
        return *reinterpret_cast<const u64 *>(place) == expected_target(g, i);
    case KIND_32S: {
        s32 v = *reinterpret_cast<const s32 *>(place);
        // The field keeps only the low 32 bits of an address, so it is right only if sign
        // extension restores the full 64-bit address.
        return static_cast<u64>(static_cast<s64>(v)) == expected_target(g, i);
    }
    default: {
        u32 v = *reinterpret_cast<const u32 *>(place);
        // An inverse field holds a fixed value minus the field's own address, cut to 32 bits.
        // Adding the low half of that address, with wraparound, must give the fixed value again
        // wherever the kernel runs.
        return static_cast<u32>(v + static_cast<u32>(reinterpret_cast<u64>(place))) ==
               expected_inverse_value(g, i);
    }
    }
}

const char *kind_name(int kind) {
    return kind == KIND_64 ? "reloc64" : kind == KIND_32S ? "reloc32s" : "relocinv";
}

// Makes one pass per kind over that kind's text and data groups, prints the totals, the first
// mismatch and a verdict, and returns a mask with one CHECK_ bit for each kind that failed.
u32 check_fields() {
    u32 failed = 0;
    for (int kind = 0; kind < 3; kind++) {
        u32 count = 0, bad = 0;
        u64 first_bad_group = 0, first_bad_index = 0;
        // Stepping by three stays within one kind: kind 1 visits groups 1 and 4.
        for (int g = kind; g < 6; g += 3) {
            // i restarts for each group while count runs on, so the reported total covers both
            // groups of the kind.
            for (u32 i = 0; i < group_count(g); i++, count++) {
                if (!field_ok(g, i)) {
                    if (!bad) {
                        first_bad_group = g;
                        first_bad_index = i;
                    }
                    bad++;
                }
            }
        }
        // probe_anchor is not among them: the probe mapped itself where the
        // anchor said, so the anchor agrees with _text whatever it holds. A
        // wrong anchor shows as a wrong delta in every field counted here.
        char key[32];
        const char *name = kind_name(kind);
        // Each call overwrites the one shared buffer, so a key must be used before the next is
        // made. The longest, such as "relocinv.first_bad", takes 18 characters and a NUL of the 32
        // available.
        auto make_key = [&](const char *suffix) {
            int n = 0;
            for (const char *s = name; *s;) key[n++] = *s++;
            for (const char *s = suffix; *s;) key[n++] = *s++;
            key[n] = 0;
            return key;
        };
        report_dec(make_key(".count"), count);
        report_dec(make_key(".bad"), bad);
        if (bad) {
            report_begin(make_key(".first_bad"));
            put_str("group");
            put_dec(first_bad_group);
            put_char(':');
            put_dec(first_bad_index);
            report_end();
        }
        put_str("PROBE check.");
        put_str(name);
        put_str(bad ? "=fail\n" : "=pass\n");
        // Kind 2 shifts bit 0 to bit 2, which is CHECK_RELOCINV.
        if (bad) failed |= CHECK_RELOC64 << kind;
    }
    return failed;
}

// ----- segment hashes -----

// A stretch of a segment whose bytes are hashed as their link-time values.
struct special_area {
    // Running virtual address, not an offset or a link-time address.
    u64 start;
    u64 length;
    int kind;  // field kind, or -1 for bytes hashed as zero
};

// Continues a running CRC over one area as if it had never been relocated. Values are corrected in
// local copies, so the live fields stay as they are. The final inversion is left to
// check_segments, since more bytes of the segment may follow.
u32 hash_special(u32 crc, const special_area &s) {
    if (s.kind < 0) {
        u8 zero = 0;
        for (u64 i = 0; i < s.length; i++) crc = crc32_update(crc, &zero, 1);
        return crc;
    }
    u32 width = kind_width(s.kind);
    // The length must be a whole multiple of the width; check_segments builds it as count times
    // width, or as 8 for the anchor.
    for (u64 off = 0; off < s.length; off += width) {
        const u8 *p = reinterpret_cast<const u8 *>(s.start + off);
        if (s.kind == KIND_64) {
            // With a delta of 0x1000000, a field reading 0xffffffff82000010 is hashed as
            // 0xffffffff81000010.
            u64 v = *reinterpret_cast<const u64 *>(p) - delta;
            crc = crc32_update(crc, reinterpret_cast<const u8 *>(&v), 8);
        } else {
            u32 v = *reinterpret_cast<const u32 *>(p);
            // The signs differ because an inverse field has its own address subtracted: when the
            // kernel moves up by delta, the field drops by delta, so delta is added back. Both
            // cases wrap modulo 2^32.
            v = s.kind == KIND_32S ? v - static_cast<u32>(delta) : v + static_cast<u32>(delta);
            crc = crc32_update(crc, reinterpret_cast<const u8 *>(&v), 4);
        }
    }
    return crc;
}

// Compares each recorded segment hash with one computed from memory. Bytes that relocation or
// startup changed are listed as special areas, sorted by address, and replaced by their link-time
// values while hashing; everything between them is hashed as it stands. Returns CHECK_SEGMENTS on
// a mismatch or an unusable record, otherwise 0.
u32 check_segments() {
    // Room for exactly the six field groups, the anchor, the signature and the entry state;
    // another area needs a larger array.
    special_area areas[9];
    int n = 0;
    for (int g = 0; g < 6; g++)
        areas[n++] = {reinterpret_cast<u64>(group_base(g)),
                      static_cast<u64>(group_count(g)) * kind_width(group_kind(g)), group_kind(g)};
    // check_fields leaves the anchor out, but it still has to be hashed as an ordinary 64-bit
    // relocated field.
    areas[n++] = {reinterpret_cast<u64>(&probe_anchor), 8, KIND_64};
    // The signature holds the hashes themselves, and a hash cannot cover its own value, so its
    // bytes count as zero.
    areas[n++] = {reinterpret_cast<u64>(&probe_signature), sizeof(probe_signature), -1};
    // Written by the entry code; zero in the file.
    areas[n++] = {reinterpret_cast<u64>(&probe_entry_state), sizeof(probe_entry_state), -1};
    // Insertion sort by start address. The hashing loop below moves a cursor forward only, and an
    // area out of order would fall behind it and be hashed with its relocated bytes.
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && areas[j].start < areas[j - 1].start; j--) {
            special_area t = areas[j];
            areas[j] = areas[j - 1];
            areas[j - 1] = t;
        }

    const u64 base = reinterpret_cast<u64>(_text);
    // Recorded offsets count from _text and may reach no further than _edata, which bounds every
    // read below.
    const u64 limit = reinterpret_cast<u64>(_edata) - base;
    // The magic is tested before the count is believed, and the count must fit the segment array
    // before it can serve as a loop limit.
    bool ok = probe_signature.magic == PROBE_SIGNATURE_MAGIC && probe_signature.count > 0 &&
              probe_signature.count <= PROBE_SIGNATURE_SEGMENTS;
    report_dec("segments.count", ok ? probe_signature.count : 0);
    if (!ok) report_str("segments.error", "no recorded hashes");
    for (u32 s = 0; ok && s < probe_signature.count; s++) {
        const probe_segment_record &r = probe_signature.segment[s];
        // The first test guarantees that limit - r.offset does not wrap, and the second avoids
        // adding two recorded values that might overflow.
        if (r.offset > limit || r.size > limit - r.offset) {
            report_str("segments.error", "recorded segment outside the kernel");
            ok = false;
            break;
        }
        u64 cursor = base + r.offset, end = base + r.offset + r.size;
        u32 crc = 0xffffffffu;
        for (int i = 0; i < n; i++) {
            const special_area &a = areas[i];
            // Skips areas that do not lie wholly between the cursor and the segment's end, chiefly
            // those belonging to other segments.
            if (a.start < cursor || a.start + a.length > end) continue;
            // Hashes the plain bytes up to the area. The area itself then goes through
            // hash_special, and the cursor jumps past it so that its bytes are not counted twice.
            crc = crc32_update(crc, reinterpret_cast<const u8 *>(cursor), a.start - cursor);
            crc = hash_special(crc, a);
            cursor = a.start + a.length;
        }
        // The tail after the last area, or the whole segment when no area lies in it.
        crc = crc32_update(crc, reinterpret_cast<const u8 *>(cursor), end - cursor);
        crc ^= 0xffffffffu;
        put_str("PROBE segment.");
        put_dec(s);
        put_char('=');
        put_hex(r.offset);
        put_char(',');
        put_hex(r.size);
        put_char(',');
        put_hex(crc);
        put_char(',');
        put_hex(r.crc);
        put_char('\n');
        // The loop condition tests ok, so the first segment that differs is also the last one
        // printed.
        if (crc != r.crc) ok = false;
    }
    put_str(ok ? "PROBE check.segments=pass\n" : "PROBE check.segments=fail\n");
    return ok ? 0 : CHECK_SEGMENTS;
}

// ----- descriptor tables of our own -----

struct BOOT_PACKED descriptor_register {
    // lgdt and lidt read a ten-byte operand with the base directly after the 16-bit limit, so
    // there must be no padding between these two fields.
    u16 limit;
    u64 base;
};
struct idt_gate {
    u64 lo, hi;
};
// The processor goes on reading both tables after they are loaded, so they need static storage
// rather than the stack.
u64 gdt[3];
idt_gate idt[32];

// Replaces the descriptor tables in force at entry, so that later segment loads and exceptions
// depend only on memory of the probe's own.
void install_tables() {
    gdt[0] = 0;
    gdt[1] = 0x00af9a000000ffffull;  // 64-bit code
    gdt[2] = 0x00cf92000000ffffull;  // data
    // The limit is the offset of the last valid byte, so three 8-byte entries give 23.
    descriptor_register g{sizeof(gdt) - 1, reinterpret_cast<u64>(gdt)};
    asm volatile("lgdt %0" ::"m"(g));
    // lgdt leaves the cached segment registers alone, so they must be reloaded. The selectors are
    // byte offsets into the table: 0x08 is entry 1, code, and 0x10 is entry 2, data.
    probe_reload_segments(0x08, 0x10);
    for (int v = 0; v < 32; v++) {
        // Relies on the stubs being exactly 16 bytes apart; vector 14 starts 224 bytes in.
        u64 h = reinterpret_cast<u64>(probe_exception_stubs) + 16 * v;
        // A gate scatters the handler address around the selector and the type byte 0x8e, a
        // present ring-0 interrupt gate. For a handler at 0xffffffff81234560, lo is
        // 0x81238e0000084560 and hi is 0xffffffff.
        idt[v].lo = (h & 0xffff) | (0x08ull << 16) | (0x8eull << 40) | ((h >> 16 & 0xffff) << 48);
        idt[v].hi = h >> 32;
    }
    descriptor_register i{sizeof(idt) - 1, reinterpret_cast<u64>(idt)};
    asm volatile("lidt %0" ::"m"(i));
}

// ----- the boot parameter block -----

void report_guid(const u8 *g) {
    static const char digits[] = "0123456789abcdef";
    // The first three GUID fields are stored little-endian and so are printed byte-reversed, while
    // the last eight bytes keep their order. Leading bytes 01 02 03 04 print as 04030201.
    static const u8 order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) put_char('-');
        u8 b = g[order[i]];
        put_char(digits[b >> 4]);
        put_char(digits[b & 15]);
    }
}

// Standard CRC-32, with initial and final inversion, of a physical range. The range must already
// be known to be mapped.
u32 crc_of(u64 addr, u64 len) {
    return crc32_update(0xffffffffu, phys<u8>(addr), len) ^ 0xffffffffu;
}

// Prints the fields raw. The command line and ramdisk values here are only low halves;
// report_cmdline and report_ramdisk join them with the upper halves kept outside the header.
void report_header(const setup_header &h) {
    report_hex("hdr.setup_sects", h.setup_sects);
    report_hex("hdr.root_flags", h.root_flags);
    report_hex("hdr.syssize", h.syssize);
    report_hex("hdr.vid_mode", h.vid_mode);
    report_hex("hdr.root_dev", h.root_dev);
    report_hex("hdr.boot_flag", h.boot_flag);
    report_hex("hdr.jump", h.jump);
    report_hex("hdr.header", h.header);
    report_hex("hdr.version", h.version);
    report_hex("hdr.realmode_swtch", h.realmode_swtch);
    report_hex("hdr.start_sys_seg", h.start_sys_seg);
    report_hex("hdr.kernel_version", h.kernel_version);
    report_hex("hdr.type_of_loader", h.type_of_loader);
    report_hex("hdr.loadflags", h.loadflags);
    report_hex("hdr.setup_move_size", h.setup_move_size);
    report_hex("hdr.code32_start", h.code32_start);
    report_hex("hdr.ramdisk_image", h.ramdisk_image);
    report_hex("hdr.ramdisk_size", h.ramdisk_size);
    report_hex("hdr.heap_end_ptr", h.heap_end_ptr);
    report_hex("hdr.ext_loader_ver", h.ext_loader_ver);
    report_hex("hdr.ext_loader_type", h.ext_loader_type);
    report_hex("hdr.cmd_line_ptr", h.cmd_line_ptr);
    report_hex("hdr.initrd_addr_max", h.initrd_addr_max);
    report_hex("hdr.kernel_alignment", h.kernel_alignment);
    report_hex("hdr.relocatable_kernel", h.relocatable_kernel);
    report_hex("hdr.min_alignment", h.min_alignment);
    report_hex("hdr.xloadflags", h.xloadflags);
    report_hex("hdr.cmdline_size", h.cmdline_size);
    report_hex("hdr.hardware_subarch", h.hardware_subarch);
    report_hex("hdr.hardware_subarch_data", h.hardware_subarch_data);
    report_hex("hdr.payload_offset", h.payload_offset);
    report_hex("hdr.payload_length", h.payload_length);
    report_hex("hdr.setup_data", h.setup_data);
    report_hex("hdr.pref_address", h.pref_address);
    report_hex("hdr.init_size", h.init_size);
    report_hex("hdr.handover_offset", h.handover_offset);
    report_hex("hdr.kernel_info_offset", h.kernel_info_offset);
}

void report_screen(const screen_info &s) {
    report_hex("screen.orig_x", s.orig_x);
    report_hex("screen.orig_y", s.orig_y);
    report_hex("screen.ext_mem_k", s.ext_mem_k);
    report_hex("screen.orig_video_mode", s.orig_video_mode);
    report_hex("screen.orig_video_cols", s.orig_video_cols);
    report_hex("screen.orig_video_lines", s.orig_video_lines);
    report_hex("screen.orig_video_isVGA", s.orig_video_isVGA);
    report_hex("screen.orig_video_points", s.orig_video_points);
    report_hex("screen.lfb_width", s.lfb_width);
    report_hex("screen.lfb_height", s.lfb_height);
    report_hex("screen.lfb_depth", s.lfb_depth);
    // The frame buffer address is split in two; the upper half is widened before the shift so that
    // its bits are not lost.
    report_hex("screen.lfb_base", s.lfb_base | static_cast<u64>(s.ext_lfb_base) << 32);
    report_hex("screen.lfb_size", s.lfb_size);
    report_hex("screen.lfb_linelength", s.lfb_linelength);
    report_hex("screen.capabilities", s.capabilities);
    report_hex("screen.orig_video_page", s.orig_video_page);
    report_hex("screen.flags", s.flags);
    report_hex("screen.orig_video_ega_bx", s.orig_video_ega_bx);
    report_hex("screen.pages", s.pages);
    report_hex("screen.vesa_attributes", s.vesa_attributes);
    report_hex("screen.vesapm_seg", s.vesapm_seg);
    report_hex("screen.vesapm_off", s.vesapm_off);
    // red size and position, green ..., reserved position
    report_begin("screen.colour");
    // Reads eight consecutive bytes starting at red_size, which depends on the size and position
    // fields being adjacent in screen_info.
    const u8 *c = &s.red_size;
    for (int i = 0; i < 8; i++) {
        if (i) put_char(',');
        put_dec(c[i]);
    }
    report_end();
}

// Disk records: device,version,interface_support,cylinders,heads,sectors,
// bytes_per_sector (the u16 at 0x18 of the drive parameters); the sixteen MBR
// signatures; and how many bytes of the disk fields are not zero.
void report_edd(const boot_params &bp) {
    // The count comes from the block, so the array size bounds the loop as well.
    for (unsigned i = 0; i < bp.eddbuf_entries && i < EDDMAXNR; i++) {
        const edd_info &e = bp.eddbuf[i];
        put_str("PROBE eddbuf.");
        put_dec(i);
        put_char('=');
        put_hex(e.device);
        put_char(',');
        put_hex(e.version);
        put_char(',');
        put_hex(e.interface_support);
        put_char(',');
        put_hex(e.legacy_max_cylinder);
        put_char(',');
        put_hex(e.legacy_max_head);
        put_char(',');
        put_hex(e.legacy_sectors_per_track);
        put_char(',');
        // Little-endian: bytes 00 02 give 0x200, which is 512 bytes per sector.
        put_hex(e.params[0x18] | e.params[0x19] << 8);
        put_char('\n');
    }
    report_begin("edd_mbr_sig_buffer");
    for (unsigned i = 0; i < EDD_MBR_SIG_MAX; i++) {
        if (i) put_char(',');
        put_hex(bp.edd_mbr_sig_buffer[i]);
    }
    report_end();
    // Each nonzero entry count adds one. The loops below scan both buffers in full, whatever the
    // counts say, so data left behind a zero count still shows.
    u32 nonzero = (bp.eddbuf_entries != 0) + (bp.edd_mbr_sig_buf_entries != 0);
    const u8 *b = reinterpret_cast<const u8 *>(bp.eddbuf);
    for (unsigned i = 0; i < sizeof(bp.eddbuf); i++) nonzero += b[i] != 0;
    b = reinterpret_cast<const u8 *>(bp.edd_mbr_sig_buffer);
    for (unsigned i = 0; i < sizeof(bp.edd_mbr_sig_buffer); i++) nonzero += b[i] != 0;
    report_dec("edd.nonzero_bytes", nonzero);
}

void report_e820(const boot_params &bp) {
    report_dec("e820.count", bp.e820_entries);
    // The count is printed as found, but only as many entries are read as the table in the block
    // can hold.
    unsigned n = bp.e820_entries > E820_MAX_ENTRIES_ZEROPAGE ? E820_MAX_ENTRIES_ZEROPAGE
                                                              : bp.e820_entries;
    for (unsigned i = 0; i < n; i++) {
        put_str("PROBE e820.");
        put_dec(i);
        put_char('=');
        put_hex(bp.e820_table[i].addr);
        put_char(',');
        put_hex(bp.e820_table[i].size);
        put_char(',');
        put_hex(bp.e820_table[i].type);
        put_char('\n');
    }
}

void report_cmdline(const boot_params &bp) {
    u64 addr = bp.hdr.cmd_line_ptr | static_cast<u64>(bp.ext_cmd_line_ptr) << 32;
    report_hex("cmdline.addr", addr);
    if (!addr) return;
    // Only the first byte is tested here, as the length is not known yet; max then keeps the scan
    // inside the map.
    if (!mapped(addr, 1)) {
        report_str("cmdline.error", "unmapped");
        return;
    }
    u64 max = identity_top - addr;
    // A string without a NUL is cut at 64 KiB, or earlier at the end of the identity map.
    if (max > 0x10000) max = 0x10000;
    u64 len = 0;
    while (len < max && phys<u8>(addr)[len]) len++;
    report_dec("cmdline.length", len);
    report_begin("cmdline");
    put_escaped(phys<u8>(addr), len);
    report_end();
}

void report_ramdisk(const boot_params &bp) {
    u64 addr = bp.hdr.ramdisk_image | static_cast<u64>(bp.ext_ramdisk_image) << 32;
    u64 size = bp.hdr.ramdisk_size | static_cast<u64>(bp.ext_ramdisk_size) << 32;
    report_hex("ramdisk.addr", addr);
    report_hex("ramdisk.size", size);
    // Without a ramdisk the address means nothing, so it is neither checked nor read.
    if (!size) return;
    if (!mapped(addr, size)) {
        report_str("ramdisk.error", "unmapped");
        return;
    }
    report_hex("ramdisk.crc32", crc_of(addr, size));
}

// Walks the linked list of setup_data records, printing address, type, length and payload CRC for
// each, and for an indirect record also what it points to.
void report_setup_data(const boot_params &bp) {
    u64 addr = bp.hdr.setup_data;
    unsigned n = 0;
    // The cap of 256 ends the walk even if the chain loops back on itself.
    for (; addr && n < 256; n++) {
        if (!mapped(addr, sizeof(setup_data))) {
            report_str("setup_data.error", "unmapped record");
            break;
        }
        const setup_data *sd = phys<setup_data>(addr);
        put_str("PROBE setup_data.");
        put_dec(n);
        put_char('=');
        put_hex(addr);
        put_char(',');
        put_hex(sd->type);
        put_char(',');
        put_hex(sd->len);
        put_char(',');
        // A mapped record header says nothing about its payload, so the payload gets its own
        // check.
        bool data_ok = mapped(addr + sizeof(setup_data), sd->len);
        if (data_ok) put_hex(crc_of(addr + sizeof(setup_data), sd->len));
        else put_str("unmapped");
        if (sd->type == SETUP_DATA_INDIRECT && data_ok && sd->len >= sizeof(setup_indirect)) {
            const setup_indirect *in = phys<setup_indirect>(addr + sizeof(setup_data));
            put_str(",indirect,");
            put_hex(in->type);
            put_char(',');
            put_hex(in->len);
            put_char(',');
            put_hex(in->addr);
            put_char(',');
            // Follows one level of indirection only; an indirect record naming another one, or an
            // unmapped target, prints a dash.
            if (in->type != SETUP_DATA_INDIRECT && mapped(in->addr, in->len))
                put_hex(crc_of(in->addr, in->len));
            else
                put_str("-");
        }
        put_char('\n');
        addr = sd->next;
    }
    // A record that could not be read is not counted, because the break skips the increment.
    report_dec("setup_data.count", n);
}

void report_firmware_tables(const boot_params &bp) {
    const efi_info &e = bp.efi_info;
    report_begin("efi.loader_signature");
    u8 sig[5];
    // Takes the signature's bytes lowest first, which is the order they have in memory, so it
    // prints as readable text.
    for (int i = 0; i < 4; i++) sig[i] = static_cast<u8>(e.efi_loader_signature >> (8 * i));
    sig[4] = 0;
    put_escaped(sig, 4);
    report_end();
    u64 systab = e.efi_systab | static_cast<u64>(e.efi_systab_hi) << 32;
    report_hex("efi.systab", systab);
    report_hex("efi.memmap", e.efi_memmap | static_cast<u64>(e.efi_memmap_hi) << 32);
    report_hex("efi.memmap_size", e.efi_memmap_size);
    report_hex("efi.memdesc_size", e.efi_memdesc_size);
    report_hex("efi.memdesc_version", e.efi_memdesc_version);

    // The signature decides the pointer width, and with it the field offsets and entry size used
    // below. With neither signature the system table is not touched.
    bool is64 = e.efi_loader_signature == EFI64_LOADER_SIGNATURE;
    bool is32 = e.efi_loader_signature == EFI32_LOADER_SIGNATURE;
    if (!is64 && !is32) return;
    // 0x78 bytes reach just past the last field read, the 8-byte pointer at 0x70 of the 64-bit
    // layout; the 32-bit layout needs less.
    if (!systab || !mapped(systab, 0x78)) {
        report_str("efi.error", "system table unmapped");
        return;
    }
    u64 tables;
    u32 count;
    if (is64) {
        count = *phys<u32>(systab + 0x68);
        tables = *phys<u64>(systab + 0x70);
        // A loader may hand the configuration table over in a kind-4 record.
        u64 sd = bp.hdr.setup_data;
        for (unsigned n = 0; sd && n < 256 && mapped(sd, 16); n++) {
            const setup_data *r = phys<setup_data>(sd);
            if (r->type == SETUP_DATA_FIRMWARE_TABLES) {
                // 0x18 bytes are needed to read the 8-byte pointer at payload offset 0x10.
                if (r->len >= 0x18 && mapped(sd + 16, 0x18)) {
                    u64 t = *phys<u64>(sd + 16 + 0x10);
                    report_hex("efi.setup_data_tables", t);
                    // A nonzero pointer replaces the system table's own; the entry count still
                    // comes from the system table.
                    if (t) tables = t;
                }
                break;
            }
            sd = r->next;
        }
    } else {
        count = *phys<u32>(systab + 0x40);
        tables = *phys<u32>(systab + 0x44);
    }
    report_hex("efi.tables", tables);
    report_dec("efi.tables.count", count);
    // A 16-byte GUID followed by a pointer of 8 or 4 bytes.
    const u32 entry = is64 ? 24 : 20;
    // Capped after the raw count is reported, so the range check and the loop below work on at
    // most 256 entries.
    if (count > 256) count = 256;
    if (!mapped(tables, static_cast<u64>(count) * entry)) {
        report_str("efi.error", "configuration table unmapped");
        return;
    }
    for (u32 i = 0; i < count; i++) {
        u64 at = tables + static_cast<u64>(i) * entry;
        u64 vendor = is64 ? *phys<u64>(at + 16) : *phys<u32>(at + 16);
        put_str("PROBE efi.table.");
        put_dec(i);
        put_char('=');
        report_guid(phys<u8>(at));
        put_char(',');
        put_hex(vendor);
        put_char('\n');
    }
    // Reached only once the table is known to be mapped, and given the capped count.
    report_tpm_event_log(tables, count, entry, identity_top);
}

void report_rsdp(const boot_params &bp) {
    u64 a = bp.acpi_rsdp_addr;
    report_hex("acpi_rsdp_addr", a);
    // 36 bytes is the length of the ACPI 2.0 structure, more than the 20 bytes that the checksum
    // below covers.
    if (!a || !mapped(a, 36)) return;
    const u8 *p = phys<u8>(a);
    static const char sig[] = "RSD PTR ";
    bool ok = true;
    for (int i = 0; i < 8; i++) ok &= p[i] == static_cast<u8>(sig[i]);
    u8 sum = 0;
    // The sum is a u8, so it wraps modulo 256; a valid table's first 20 bytes, checksum included,
    // add up to zero.
    for (int i = 0; i < 20; i++) sum += p[i];
    report_dec("acpi_rsdp.valid", ok && sum == 0);
    report_hex("acpi_rsdp.revision", p[15]);
}

// The caller must have checked that the whole block is mapped. Pointers found inside it are
// checked by the functions that follow them.
void report_block(const boot_params &bp) {
    report_header(bp.hdr);
    report_cmdline(bp);
    report_e820(bp);
    report_rsdp(bp);
    report_screen(bp.screen_info);
    report_ramdisk(bp);
    report_hex("ext_ramdisk_image", bp.ext_ramdisk_image);
    report_hex("ext_ramdisk_size", bp.ext_ramdisk_size);
    report_hex("ext_cmd_line_ptr", bp.ext_cmd_line_ptr);
    report_hex("secure_boot", bp.secure_boot);
    report_hex("cc_blob_address", bp.cc_blob_address);
    report_hex("alt_mem_k", bp.alt_mem_k);
    report_hex("sentinel", bp.sentinel);
    report_hex("kbd_status", bp.kbd_status);
    report_hex("tboot_addr", bp.tboot_addr);
    report_dec("eddbuf_entries", bp.eddbuf_entries);
    report_dec("edd_mbr_sig_buf_entries", bp.edd_mbr_sig_buf_entries);
    report_edd(bp);
    report_begin("edid_info.head");
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        put_char(digits[bp.edid_info[i] >> 4]);
        put_char(digits[bp.edid_info[i] & 15]);
    }
    report_end();
    report_setup_data(bp);
    report_firmware_tables(bp);
    report_pci();
}

// Names of the CHECK_ bits, by bit number (a switch keeps addresses out of data).
const char *check_name(int bit) {
    switch (bit) {
    case 0: return "reloc64";
    case 1: return "reloc32s";
    case 2: return "relocinv";
    case 3: return "segments";
    default: return "entry";
    }
}

}  // namespace

// Prints the vector, error code and instruction pointer from the first three words of the frame,
// then ends the run as a failure; nothing is resumed.
extern "C" [[noreturn]] void probe_exception(const u64 *frame) {
    u64 cr2;
    // Read before any output, so that a further page fault while reporting cannot replace it. The
    // value has meaning for page faults, vector 14.
    asm volatile("mov %%cr2, %0" : "=r"(cr2));
    report_dec("exception.vector", frame[0]);
    report_hex("exception.error", frame[1]);
    report_hex("exception.rip", frame[2]);
    report_hex("exception.cr2", cr2);
    put_str("PROBE-RESULT FAIL exception\n");
    probe_exit(PROBE_EXIT_FAIL);
}

// The order of the first steps matters: the serial port must work before anything is printed, the
// exception tables come next so that a later fault is reported, and identity_top and delta must be
// set before any check uses them.
extern "C" [[noreturn]] void probe_main(struct probe_entry_state *st) {
    serial_init();
    install_tables();
    identity_top = st->identity_top;
    // May wrap when the kernel runs below its link address; the later additions and subtractions
    // wrap the same way, so the results still agree.
    delta = st->virt_text - PROBE_LINK_VIRT;

    put_str("PROBE-BEGIN\n");
    report_hex("phys_base", st->phys_text);
    report_hex("virt_base", st->virt_text);
    report_hex("delta", delta);
    report_hex("kernel_span", reinterpret_cast<u64>(_end) - reinterpret_cast<u64>(_text));
    report_hex("bss_size", reinterpret_cast<u64>(__bss_stop) - reinterpret_cast<u64>(__bss_start));
    report_hex("identity_top", identity_top);
    report_hex("entry.rip", st->rip);
    report_hex("entry.rsi", st->rsi);
    report_hex("entry.rdi", st->rdi);
    report_hex("entry.rsp", st->rsp);
    report_hex("entry.rflags", st->rflags);
    report_hex("entry.cs", st->cs);
    report_hex("entry.ds", st->ds);
    report_hex("entry.ss", st->ss);
    report_hex("cr0", st->cr0);
    report_hex("cr3", st->cr3);
    report_hex("cr4", st->cr4);
    report_hex("efer", st->efer);
    // Bit 12 of CR4 is LA57, which selects five-level paging.
    report_dec("paging_levels", (st->cr4 & (1u << 12)) ? 5 : 4);
    // The top of conventional memory, which boot code may borrow and must restore
    // (the test loader's canary=1 fills it and reports the same CRC).
    report_hex("lowmem.crc32", crc_of(0x90000, 0xf000));
    // These come from the saved entry state, because install_tables has already replaced the live
    // registers.
    report_hex("idt.base", st->idt_base);
    report_hex("idt.limit", st->idt_limit);
    report_hex("gdt.base", st->gdt_base);
    report_hex("gdt.limit", st->gdt_limit);

    u32 failed = 0;
    // It must have been entered at its ELF entry: only the first instruction
    // there leaves the mark. (entry.rip is where probe_entry runs, whatever the
    // loader jumped to; the boot tests compare it with where the loader says
    // it jumped.)
    if (st->entry_mark != PROBE_ENTRY_MARK) failed |= CHECK_ENTRY;
    put_str(failed & CHECK_ENTRY ? "PROBE check.entry=fail\n" : "PROBE check.entry=pass\n");

    // Each check runs whatever the earlier ones found, so one run names all the failed checks.
    failed |= check_fields();
    failed |= check_segments();

    report_hex("bp.addr", st->rsi);
    // An unmapped block is reported but sets no failure bit; the verdict rests on the entry, field
    // and segment checks alone.
    if (st->rsi && mapped(st->rsi, sizeof(boot_params))) report_block(*phys<boot_params>(st->rsi));
    else report_str("bp.error", "boot parameter block unmapped");

    if (!failed) {
        put_str("PROBE-RESULT PASS\n");
        probe_exit(PROBE_EXIT_PASS);
    }
    put_str("PROBE-RESULT FAIL");
    // A space precedes the first name and commas the rest: a mask of 9 prints "PROBE-RESULT FAIL
    // reloc64,segments".
    char sep = ' ';
    for (int i = 0; i < 5; i++)
        if (failed & (1u << i)) {
            put_char(sep);
            put_str(check_name(i));
            sep = ',';
        }
    put_char('\n');
    probe_exit(PROBE_EXIT_FAIL);
}
