#include "realmode_fake.h"

#include <cstring>
#include <stdexcept>

namespace {
fake_realmode the_fake;
// The stage's segment: fixed offsets (boot sector, header, old command-line
// words) are read here, and offsets of the stage's own objects are distances from
// its start (host globals lie close to it, so the distance fits 32 bits).
alignas(16) u8 segment[0x10000];

u32 linear_of(u16 seg, u16 off, bool a20)
{
    u32 linear = static_cast<u32>(seg) * 16 + off;
    if (!a20)
        linear &= ~0x100000u;
    return linear;
}

void log_port(bool write, int width, u16 port, u32 value)
{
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
    the_fake = fake_realmode{};
    std::memset(segment, 0, sizeof(segment));
    setup_signature = SETUP_SIGNATURE_VALUE;
    std::memset(&boot_params, 0, sizeof(boot_params));
    io_port_access_table = io_port_access{};
    serial_console_port = 0;
    setup_heap_next = setup_heap_end = 0;
    cpu_feature_record = cpu_features{};
    std::memset(missing_feature_words, 0, sizeof(missing_feature_words));
}

void fake_realmode::store_cmdline(u32 linear, const std::string &s)
{
    std::memcpy(low.data() + linear, s.c_str(), s.size() + 1);
}

std::string fake_realmode::screen_text() const
{
    std::string out;
    for (const auto &c : bios_log)
        if (c.vector == 0x10 && c.in.ah == 0x0e)
            out += static_cast<char>(c.in.al);
    return out;
}

std::string fake_realmode::serial_text(u16 base) const
{
    std::string out;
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
    throw std::logic_error("unexpected EFLAGS probe");
}

void rm_cpuid(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
    if (!the_fake.id_flag_toggles)
        throw std::logic_error("CPUID on a processor without it");
    the_fake.cpuid_calls++;
    rm_cpuid_leaf r{0, 0, 0, 0};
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
    return static_cast<u32>(reinterpret_cast<uintptr_t>(object) - reinterpret_cast<uintptr_t>(segment));
}

void *rm_segment_pointer(u16 off) { return segment + off; }
}
