/*
 * Plays the BIOS, the ports, the processor and far memory for the real-mode stage's code when it
 * runs on the host. The stage's calls land in one global fake, which logs them and passes them to
 * the hooks a test has set; the disk, video and keyboard models serve as such hooks. Memory has
 * two parts: the segment array stands for the stage's own segment, and the fake's low memory for
 * the other addresses. Call reset_realmode first, then install hooks, because the reset removes
 * them.
 */
#include "realmode_fake.h"

#include "realmode/video.h"

#include <cstring>
#include <stdexcept>

namespace {
fake_realmode the_fake;
// The stage's segment: fixed offsets (boot sector, header, old command-line
// words) are read here, and offsets of the stage's own objects are distances from
// its start (host globals lie close to it, so the distance fits 32 bits).
alignas(16) u8 segment[0x10000];

// With A20 off, bit 20 is cleared as on a machine that wraps at 1 MiB: 0xffff:0x0010 is 0x100000
// and becomes 0.
u32 linear_of(u16 seg, u16 off, bool a20)
{
    u32 linear = static_cast<u32>(seg) * 16 + off;
    if (!a20)
        linear &= ~0x100000u;
    return linear;
}

void log_port(bool write, int width, u16 port, u32 value)
{
    // Writes to port 0x80 serve as I/O delays, so they are only counted; otherwise tests comparing
    // the log would depend on how often the stage pauses. Reads of that port are still logged.
    if (write && port == 0x80) {
        the_fake.delay_writes++;
        return;
    }
    the_fake.port_log.push_back({write, width, port, value});
}
}  // namespace

u32 setup_signature = SETUP_SIGNATURE_VALUE;

fake_realmode &rm() { return the_fake; }
u8 *rm_segment() { return segment; }
setup_header &rm_header() { return *reinterpret_cast<setup_header *>(segment + SETUP_HEADER_OFFSET); }

void reset_realmode()
{
    // The stage's globals outlive a test, so they are put back along with the fake; otherwise a
    // probe result or a mode list from one test would steer the next.
    the_fake = fake_realmode{};
    std::memset(segment, 0, sizeof(segment));
    setup_signature = SETUP_SIGNATURE_VALUE;
    std::memset(&boot_params, 0, sizeof(boot_params));
    io_port_access_table = io_port_access{};
    serial_console_port = 0;
    setup_heap_next = setup_heap_end = 0;
    cpu_feature_record = cpu_features{};
    video_adapter = graphics_mode_active = screen_restore_needed = 0;
    forced_columns = forced_rows = 0;
    text_video_segment = 0;
    saved_text_screen = saved_screen{};
    video_probed[0] = video_probed[1] = 0;
    video_drivers[0].name = "VGA";
    for (auto &drv : video_drivers) {
        drv.modes = nullptr;
        drv.mode_count = 0;
    }
    std::memset(&vbe_controller, 0, sizeof(vbe_controller));
    std::memset(&vbe_mode, 0, sizeof(vbe_mode));
    std::memset(missing_feature_words, 0, sizeof(missing_feature_words));
}

void fake_realmode::store_cmdline(u32 linear, const std::string &s)
{
    // Copies the terminating NUL too, so linear + s.size() + 1 must not exceed the size of low
    // memory.
    std::memcpy(low.data() + linear, s.c_str(), s.size() + 1);
}

std::string fake_realmode::screen_text() const
{
    std::string out;
    // Built from the logged teletype requests (INT 10h, AH=0Eh), so it works even when no video
    // BIOS is installed.
    for (const auto &c : bios_log)
        if (c.vector == 0x10 && c.in.ah == 0x0e)
            out += static_cast<char>(c.in.al);
    return out;
}

std::string fake_realmode::serial_text(u16 base) const
{
    std::string out;
    // Bit 7 of the line control register (base + 3) turns the data port into the divisor latch.
    // The writes 0x80 to base + 3, 0x01 to base, 0x03 to base + 3 and 'A' to base therefore yield
    // just "A", without the divisor byte.
    bool dlab = false;
    for (const auto &a : port_log) {
        if (!a.write)
            continue;
        if (a.port == base + 3)
            dlab = (a.value & 0x80) != 0;
        else if (a.port == base && !dlab)
            out += static_cast<char>(a.value);
    }
    return out;
}

std::vector<u8> fake_realmode::bios_vectors() const
{
    std::vector<u8> v;
    for (const auto &c : bios_log)
        v.push_back(c.vector);
    return v;
}

extern "C" {

void bios_call(u8 n, const bios_register_frame *in, bios_register_frame *out)
{
    the_fake.bios_log.push_back({n, *in, out != nullptr});
    // The handler works on a copy, so the log keeps the request as it was made, and in and out may
    // be the same frame. Without a handler the registers come back unchanged.
    bios_register_frame regs = *in;
    if (the_fake.bios)
        the_fake.bios(n, regs);
    if (out)
        *out = regs;
}

u8 rm_inb(u16 port)
{
    u8 v = the_fake.port_in ? the_fake.port_in(port) : 0xff;
    log_port(false, 8, port, v);
    return v;
}

void rm_outb(u8 value, u16 port)
{
    log_port(true, 8, port, value);
    if (the_fake.port_out)
        the_fake.port_out(port, value, 8);
}

void rm_outw(u16 value, u16 port)
{
    log_port(true, 16, port, value);
    if (the_fake.port_out)
        the_fake.port_out(port, value, 16);
}

u8 rm_far_read8(u16 seg, u16 off) { return the_fake.low.at(linear_of(seg, off, the_fake.a20)); }

u16 rm_far_read16(u16 seg, u16 off)
{
    u16 v;
    // The bounds check is made on the last byte of the word and the pointer then steps back to the
    // first, so an access that runs over the end throws. memcpy allows odd addresses. The 32-bit
    // forms do the same with an offset of 3.
    std::memcpy(&v, &the_fake.low.at(linear_of(seg, off, the_fake.a20) + 1) - 1, 2);
    return v;
}

void rm_far_write16(u16 seg, u16 off, u16 value)
{
    std::memcpy(&the_fake.low.at(linear_of(seg, off, the_fake.a20) + 1) - 1, &value, 2);
}

u32 rm_far_read32(u16 seg, u16 off)
{
    u32 v;
    std::memcpy(&v, &the_fake.low.at(linear_of(seg, off, the_fake.a20) + 3) - 3, 4);
    return v;
}

void rm_far_write32(u16 seg, u16 off, u32 value)
{
    std::memcpy(&the_fake.low.at(linear_of(seg, off, the_fake.a20) + 3) - 3, &value, 4);
}

u16 rm_read_ds() { return the_fake.ds; }
u16 rm_read_fs() { return the_fake.fs; }
u16 rm_read_gs() { return the_fake.gs; }
u16 rm_read_sp() { return the_fake.sp; }

bool rm_eflags_toggles(u32 mask)
{
    if (mask == X86_EFLAGS_ID)
        return the_fake.id_flag_toggles;
    if (mask == X86_EFLAGS_AC)
        return the_fake.ac_flag_toggles;
    // A probe of another flag means the stage does something the tests do not model, so it fails
    // loudly instead of getting an invented answer.
    throw std::logic_error("unexpected EFLAGS probe");
}

void rm_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    // Executing CPUID is an error unless the ID flag toggles, which catches a stage that skips
    // that check.
    if (!the_fake.id_flag_toggles)
        throw std::logic_error("CPUID on a processor without it");
    the_fake.cpuid_calls++;
    rm_cpuid_leaf r{0, 0, 0, 0};
    // A hook replaces the table entirely, unlike a fallback chain; without one, an unlisted leaf
    // reads as zeros.
    if (the_fake.cpuid_hook) {
        r = the_fake.cpuid_hook(leaf);
    } else {
        auto it = the_fake.cpuid.find(leaf);
        if (it != the_fake.cpuid.end())
            r = it->second;
    }
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

u32 rm_read_cr0() { return the_fake.cr0; }
void rm_write_cr0(u32 value) { the_fake.cr0 = value; }

void rm_fpu_probe(u16 *status, u16 *control)
{
    *status = the_fake.fpu_status;
    *control = the_fake.fpu_control;
}

u64 rm_rdmsr(u32 msr)
{
    auto it = the_fake.msr.find(msr);
    // Reading a register that was neither listed nor written throws, where a real processor would
    // fault. A write makes it known to later reads.
    if (it == the_fake.msr.end())
        throw std::logic_error("RDMSR of an unknown register");
    return it->second;
}

void rm_wrmsr(u32 msr, u64 value)
{
    the_fake.msr_writes.push_back({msr, value});
    the_fake.msr[msr] = value;
    if (the_fake.on_wrmsr)
        the_fake.on_wrmsr(msr, value);
}

void rm_cpu_pause() {}
void rm_cli() { the_fake.interrupts_off = true; }
void rm_call_realmode_switch(u32 hook) { the_fake.realmode_switch_calls.push_back(hook); }

void rm_lidt(u16 limit, u32 base)
{
    the_fake.idt_limit = limit;
    the_fake.idt_base = base;
}

void rm_lgdt(u16 limit, u32 base)
{
    the_fake.gdt_limit = limit;
    the_fake.gdt_base = base;
}

// Neither this nor the jump to protected mode may return to the stage, so both throw and hand
// control back to the test.
void setup_halt() { throw rm_halted{}; }

void jump_to_protected_mode(u32 entry, u32 bp) { throw rm_entered_protected_mode{entry, bp}; }

u16 rm_bss_end() { return the_fake.bss_end; }
setup_header *rm_image_header() { return &rm_header(); }

u16 rm_segment_word(u16 off)
{
    u16 v;
    std::memcpy(&v, segment + off, 2);
    return v;
}

u32 rm_offset_of(const void *object)
{
    // An object lying below the segment array gives a negative distance, which wraps to a large
    // u32; rm_far_pointer turns it back by reading the offset as signed.
    return static_cast<u32>(reinterpret_cast<uintptr_t>(object) - reinterpret_cast<uintptr_t>(segment));
}

void *rm_segment_pointer(u16 off) { return segment + off; }
}

u8 *rm_far_pointer(u16 seg, u32 off)
{
    // In the stage's data segment the offset is a signed 32-bit distance: 0xfffffff0 means 16
    // bytes before the array. In other segments only the low 16 bits count, and the address is
    // looked up in low memory.
    if (seg == the_fake.ds)
        return segment + static_cast<s32>(off);
    return &the_fake.low.at(static_cast<u32>(seg) * 16 + (off & 0xffff));
}

std::vector<u8> edd_params_with_sector_size(u16 bytes_per_sector)
{
    std::vector<u8> p(74, 0);
    // Each byte gets a value derived from its position (byte 2 is 0x42, byte 73 is 0x89), so a
    // test can tell which bytes were copied and to where. The length word says 66, less than the
    // 74 bytes supplied.
    for (size_t i = 2; i < p.size(); i++)
        p[i] = static_cast<u8>(0x40 + i);
    p[0] = 0x42;  // a BIOS reports the length it filled
    p[1] = 0;
    std::memcpy(&p[0x18], &bytes_per_sector, 2);
    return p;
}

std::vector<u8> mbr_sector(u32 signature, bool boot_signature, size_t size)
{
    // size must be at least 0x200, since the boot signature occupies bytes 0x1fe and 0x1ff. The
    // filler is nonzero so that a copied sector differs from cleared memory.
    std::vector<u8> s(size, 0x11);
    std::memcpy(&s[0x1b8], &signature, 4);
    s[0x1fe] = boot_signature ? 0x55 : 0x00;
    s[0x1ff] = boot_signature ? 0xaa : 0x00;
    return s;
}

void fake_disk_bios::operator()(u8 n, bios_register_frame &r)
{
    if (n != 0x13)
        return;
    auto it = drives.find(r.dl);
    // Results are signalled as the BIOS does it, through the carry flag, with an error code in AH.
    // The success helper leaves AH alone, so each function sets its own.
    auto fail = [&r] { r.eflags |= X86_EFLAGS_CF; r.ah = 0x01; };
    auto ok = [&r] { r.eflags &= ~X86_EFLAGS_CF; };
    if (it == drives.end()) {
        fail();
        return;
    }
    fake_drive &d = it->second;
    switch (r.ah) {
    case 0x41:
        if (!d.extensions || r.bx != 0x55aa) {
            fail();
            return;
        }
        // The swapped signature is how the caller recognises that the extensions exist.
        r.bx = 0xaa55;
        r.ah = d.version;
        r.cx = d.interface_support;
        ok();
        return;
    case 0x48: {
        u8 *buf = rm_far_pointer(r.ds, r.esi);
        u16 len;
        // The caller puts its buffer size in the first word, so it must be read before the copy
        // overwrites it. At most that many bytes are written: a caller offering 66 gets 66 of the
        // default 74.
        std::memcpy(&len, buf, 2);
        params_length_seen.push_back(len);
        std::vector<u8> p = d.params.empty() ? edd_params_with_sector_size(512) : d.params;
        std::memcpy(buf, p.data(), std::min<size_t>(p.size(), len));
        ok();
        r.ah = 0;
        return;
    }
    case 0x08:
        if (!d.geometry) {
            fail();
            return;
        }
        r.ch = d.ch;
        r.cl = d.cl;
        r.dh = d.dh;
        r.dl = static_cast<u8>(drives.size());
        ok();
        r.ah = 0;
        return;
    case 0x02:
        // Serves one request only: one sector (AL=1) at cylinder 0, sector 1 (CX=1), head 0. The
        // copy takes the whole of first_sector, which may exceed 512 bytes, so the caller's buffer
        // must be large enough for it.
        if (d.first_sector.empty() || r.al != 1 || r.cx != 1 || r.dh != 0) {
            fail();
            return;
        }
        reads.push_back({r.dl, r.es, r.bx, static_cast<u32>(d.first_sector.size())});
        std::memcpy(rm_far_pointer(r.es, r.bx), d.first_sector.data(), d.first_sector.size());
        ok();
        r.ah = 0;
        return;
    default:
        fail();
    }
}

void fake_video_bios::apply_mode_to_bda()
{
    auto &low = the_fake.low;
    auto it = bios_modes.find(mode);
    u16 columns = it != bios_modes.end() ? it->second.columns : 80;
    // The BIOS data area holds the row count minus one: 400 scan lines with a 16-point font give
    // 25 rows, stored as 24, and an 8-point font gives 50, stored as 49. Modes not in the table
    // count as 80 columns wide.
    u8 rows = static_cast<u8>(scan_lines / font);
    std::memcpy(&low[0x44a], &columns, 2);
    low[0x484] = static_cast<u8>(rows - 1);
    u16 points = font;
    std::memcpy(&low[0x485], &points, 2);
    low[0x449] = mode;
}

void fake_video_bios::operator()(u8 n, bios_register_frame &r)
{
    if (n != 0x10)
        return;
    auto vbe_ok = [&r] { r.ax = 0x004f; };
    switch (r.ah) {
    case 0x00: {
        // Bit 7 of AL is a flag and not part of the mode number: 0x83 selects mode 3, while the
        // log keeps 0x83.
        u8 m = r.al & 0x7f;
        bios_modes_set.push_back(r.al);
        auto it = bios_modes.find(m);
        if (it == bios_modes.end())
            return;  // the BIOS keeps its mode
        mode = m;
        // A mode set returns to 16-point characters on 400 lines, so a font or scan-line choice
        // made earlier is lost and must be repeated afterwards.
        font = 16;
        scan_lines = 400;
        attribute_mode = graphics_misc = it->second.graphics ? 1 : 0;
        crt[0x0f] = 0;
        u16 base = mode == 7 ? 0xb000 : 0xb800;
        std::memset(&the_fake.low[base * 16], 0, 0x8000);
        apply_mode_to_bda();
        return;
    }
    case 0x01:
        cursor_start = r.ch;
        cursor_end = r.cl;
        return;
    case 0x02:
        cursor_y = r.dh;
        cursor_x = r.dl;
        return;
    case 0x03:
        r.dh = cursor_y;
        r.dl = cursor_x;
        r.ch = cursor_start;
        r.cl = cursor_end;
        return;
    case 0x0e:
        return;
    case 0x0f:
        r.al = mode;
        // The width is 80 whatever the mode; the actual column count is found in the BIOS data
        // area.
        r.ah = 80;
        r.bh = 0;
        return;
    case 0x11:
        if (adapter == cga)
            return;
        // Other values of AL keep the current font, but the row count is still recomputed, which
        // brings in a scan-line change made before.
        if (r.al == 0x12)
            font = 8;
        else if (r.al == 0x11)
            font = 14;
        apply_mode_to_bda();
        return;
    case 0x12:
        // An adapter without the function leaves the registers as they were, and the caller
        // detects it by BL still being 0x10.
        if (r.bl == 0x10 && adapter != cga) {
            r.bh = 0;     // colour
            r.bl = 0x03;  // 256 KiB
            r.cx = 0x0009;
        } else if (r.bl == 0x30 && adapter == vga) {
            // The BIOS data area follows only at the next font load: 350 lines with the 8-point
            // font then give 43 rows.
            scan_lines = 350;
            r.al = 0x12;
        }
        return;
    case 0x1a:
        if (adapter == vga && r.al == 0x00) {
            r.al = 0x1a;
            r.bx = 0x0008;
        }
        return;
    case 0x4f:
        break;
    default:
        return;
    }
    // Without VBE the registers stay untouched, so AX does not become 0x004f, the value that
    // reports success; 0x014f reports a failed call.
    if (!vbe_version)
        return;
    switch (r.al) {
    case 0x00: {
        u8 *b = rm_far_pointer(r.es, r.edi);
        std::memset(b, 0, 256);
        std::memcpy(b, "VESA", 4);
        std::memcpy(b + 4, &vbe_version, 2);
        std::memcpy(b + 0x0a, &vbe_capabilities, 4);
        // The mode list lies in low memory at 0xc000:0x0100, linear 0xc0100, and the block holds
        // its far pointer, offset first. The word 0xffff ends the list; with two modes it is at
        // bytes 4 and 5.
        u16 off = 0x0100, seg = 0xc000;
        std::memcpy(b + 0x0e, &off, 2);
        std::memcpy(b + 0x10, &seg, 2);
        std::memcpy(b + 0x12, &vbe_total_memory, 2);
        u8 *list = &the_fake.low[seg * 16 + off];
        for (size_t i = 0; i < vbe_mode_list.size(); i++)
            std::memcpy(list + 2 * i, &vbe_mode_list[i], 2);
        list[2 * vbe_mode_list.size()] = list[2 * vbe_mode_list.size() + 1] = 0xff;
        vbe_ok();
        return;
    }
    case 0x01: {
        auto it = vbe_modes.find(r.cx);
        if (it == vbe_modes.end()) {
            r.ax = 0x014f;
            return;
        }
        const fake_vbe_mode &m = it->second;
        u8 *b = rm_far_pointer(r.es, r.edi);
        // Just these fields are written and the rest of the buffer keeps its contents, so stale
        // data shows up if the caller did not clear it.
        std::memcpy(b + 0x00, &m.attributes, 2);
        std::memcpy(b + 0x10, &m.bytes_per_line, 2);
        std::memcpy(b + 0x12, &m.width, 2);
        std::memcpy(b + 0x14, &m.height, 2);
        b[0x18] = m.planes;
        b[0x19] = m.bits_per_pixel;
        b[0x1b] = m.memory_model;
        b[0x1d] = m.image_pages;
        std::memcpy(b + 0x1f, m.masks, 8);
        std::memcpy(b + 0x28, &m.lfb, 4);
        vbe_ok();
        return;
    }
    case 0x02:
        // Logged with its flag bits and even if the mode is unknown. The lookup drops the flags:
        // 0x4112 finds mode 0x112.
        vbe_modes_set.push_back(r.bx);
        if (!vbe_modes.count(r.bx & 0x1ff)) {
            r.ax = 0x014f;
            return;
        }
        vbe_ok();
        return;
    case 0x08:
        if (!palette_switch_ok) {
            r.ax = 0x014f;
            return;
        }
        r.bh = palette_width_granted;
        vbe_ok();
        return;
    case 0x0a:
        if (!pm_interface) {
            r.ax = 0x014f;
            return;
        }
        r.es = 0xc000;
        r.di = 0x4321;
        r.cx = 0x80;
        vbe_ok();
        return;
    case 0x15:
        if (!edid_capable) {
            r.ax = 0x014f;
            return;
        }
        // Other subfunctions only report that the display data can be read. The copy needs edid to
        // hold at least 128 bytes.
        if (r.bl == 1)
            std::memcpy(rm_far_pointer(r.es, r.edi), edid.data(), 128);
        vbe_ok();
        return;
    default:
        r.ax = 0x014f;
    }
}

void fake_video_bios::install(std::function<void(u8, bios_register_frame &)> others)
{
    apply_mode_to_bda();
    // The hooks capture this, so the object must stay alive and in place until the fake is reset.
    // INT 10h never reaches others.
    the_fake.bios = [this, others](u8 n, bios_register_frame &r) {
        if (n == 0x10)
            (*this)(n, r);
        else if (others)
            others(n, r);
    };
    the_fake.port_in = [this](u16 port) -> u8 {
        if (port == 0x3cc)
            return misc_output;
        // Reads the register selected by the last index write, limited to the 32 that are
        // modelled.
        if (port == 0x3d5 || port == 0x3b5)
            return crt[crt_index & 31];
        if (port == 0x3c1)
            return attribute_mode;
        if (port == 0x3cf)
            return graphics_misc;
        return 0xff;
    };
    the_fake.port_out = [this](u16 port, u32 value, int width) {
        if (port == 0x3d4 || port == 0x3b4) {
            crt_index = static_cast<u8>(value);
            // A 16-bit write carries the index in the low byte and the data in the high byte:
            // 0x0c11 stores 0x0c in register 0x11. An 8-bit write only selects.
            if (width == 16)
                crt[crt_index & 31] = static_cast<u8>(value >> 8);
        } else if (port == 0x3c2) {
            misc_output = static_cast<u8>(value);
        }
    };
}

bool fake_keyboard::handle(u8 n, bios_register_frame &r)
{
    if (n == 0x1a && r.ah == 0x02) {
        // Each query returns the current second and then advances it, so a timeout that waits for
        // the second to change ends without real time passing. With clock_runs false it stands
        // still.
        r.dh = seconds;
        if (clock_runs)
            seconds = static_cast<u8>(seconds + 1);
        return true;
    }
    if (n != 0x16)
        return false;
    if (r.ah == 0x01) {
        if (keys.empty())
            r.eflags |= X86_EFLAGS_ZF;
        else
            r.eflags &= ~X86_EFLAGS_ZF;
        // An empty queue is what flushing ends on: later keys arrive now.
        if (keys.empty() && !keys_after_flush.empty()) {
            // The zero flag was set above, so this call still reports no key and the next one sees
            // the new keys. The swap empties keys_after_flush, so it happens once.
            keys.swap(keys_after_flush);
        }
        return true;
    }
    if (r.ah == 0x00) {
        reads++;
        // A real BIOS would block here; throwing turns a hang into a test failure. The attempt is
        // already counted in reads.
        if (keys.empty())
            throw std::logic_error("the stage waits for a key that never comes");
        r.al = static_cast<u8>(keys.front());
        r.ah = 0;
        keys.pop_front();
        return true;
    }
    return false;
}
