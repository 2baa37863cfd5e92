/*
 * Answers the machine seam's calls from one global fake_machine instead of a processor. A test
 * resets it, fills its tables and hooks through machine(), runs the code under test and then reads
 * the logs and counters. Writes store state that later reads return, and the two address functions
 * translate through the same object's arena.
 */
#include "machine_fake.h"

#include <stdexcept>

namespace {
fake_machine the_machine;
}

fake_machine &machine() { return the_machine; }
// The object stays in place, so references from machine() remain valid, but the arena's storage is
// replaced: pointers taken earlier from phys_to_virt are dead.
void reset_machine() { the_machine = fake_machine{}; }

extern "C" {

cpuid_regs machine_cpuid(u32 leaf, u32 subleaf)
{
    auto &m = the_machine;
    m.cpuid_calls++;
    cpuid_regs hooked;
    // The hook must fill the registers whenever it returns true, because they start uninitialised.
    if (m.on_cpuid && m.on_cpuid(leaf, subleaf, &hooked))
        return hooked;
    auto it = m.cpuid.find({leaf, subleaf});
    // With only {7, 0} listed, a request for leaf 7 subleaf 1 gets subleaf 0's registers. Code
    // that walks subleaves until an empty one needs cpuid_ignores_subleaf cleared.
    if (it == m.cpuid.end() && m.cpuid_ignores_subleaf)
        it = m.cpuid.find({leaf, 0});
    if (it != m.cpuid.end())
        return it->second;
    return cpuid_regs{0, 0, 0, 0};
}

u64 machine_rdmsr(u32 msr)
{
    auto it = the_machine.msr.find(msr);
    return it == the_machine.msr.end() ? 0 : it->second;
}

void machine_wrmsr(u32 msr, u64 value) { the_machine.msr[msr] = value; }

u64 machine_read_cr0() { return the_machine.cr0; }
u64 machine_read_cr2() { return the_machine.cr2; }
u64 machine_read_cr3() { return the_machine.cr3; }
u64 machine_read_cr4() { return the_machine.cr4; }
void machine_write_cr0(u64 v) { the_machine.cr0 = v; }
void machine_write_cr3(u64 v)
{
    the_machine.cr3 = v;
    if (the_machine.on_write_cr3)
        the_machine.on_write_cr3(v);
}
void machine_write_cr4(u64 v) { the_machine.cr4 = v; }

void machine_lidt(const descriptor_table_register *r) { the_machine.idtr = *r; }
void machine_sidt(descriptor_table_register *r) { *r = the_machine.idtr; }
void machine_lgdt(const descriptor_table_register *r) { the_machine.gdtr = *r; }
void machine_invlpg(u64 a) { the_machine.invlpg_log.push_back(a); }

bool machine_rdrand(u64 *value)
{
    auto &m = the_machine;
    // The counter also advances on failures and past the end of the list. With {false, 0}, {true,
    // 5} the calls give failure, 5, failure, and rdrand_calls ends at 3; a failure leaves *value
    // untouched.
    size_t i = m.rdrand_calls++;
    if (i >= m.rdrand_results.size())
        return false;
    if (m.rdrand_results[i].first)
        *value = m.rdrand_results[i].second;
    return m.rdrand_results[i].first;
}

u64 machine_rdtsc()
{
    u64 v = the_machine.tsc;
    the_machine.tsc += the_machine.tsc_step;
    return v;
}

bool machine_eflags_id_toggles() { return the_machine.eflags_id_toggles; }

void machine_x87_init_and_store(u16 *status, u16 *control)
{
    auto &m = the_machine;
    m.x87_inits++;
    m.cr0_at_x87_init = m.cr0;
    if (!m.x87_present)
        return;
    *status = m.x87_status;
    *control = m.x87_control;
}

void machine_halt_forever() { throw fake_halt{"halt"}; }
void machine_cpu_relax() {}

u8 machine_inb(u16 port)
{
    u8 v = the_machine.port_read(port);
    the_machine.port_log.push_back({port_access::IN8, port, v});
    return v;
}

void machine_outb(u8 value, u16 port)
{
    // Logged before the hook runs, so the hook finds its own access last in the log.
    the_machine.port_log.push_back({port_access::OUT8, port, value});
    if (the_machine.port_write)
        the_machine.port_write(port, value, 8);
}

void machine_outw(u16 value, u16 port)
{
    the_machine.port_log.push_back({port_access::OUT16, port, value});
    if (the_machine.port_write)
        the_machine.port_write(port, value, 16);
}

void machine_vmgexit()
{
    the_machine.vmgexit_count++;
    if (the_machine.on_vmgexit)
        the_machine.on_vmgexit();
}

int machine_pvalidate(u64 vaddr, bool huge, bool validate, bool *unchanged)
{
    if (the_machine.on_pvalidate)
        return the_machine.on_pvalidate(vaddr, huge, validate, unchanged);
    if (unchanged)
        *unchanged = false;
    return 0;
}

int machine_rmpadjust(u64 vaddr, bool huge, u64 attrs)
{
    return the_machine.on_rmpadjust ? the_machine.on_rmpadjust(vaddr, huge, attrs) : 0;
}

u64 machine_xgetbv0() { return the_machine.xcr0; }

}  // extern "C"

void *phys_to_virt(u64 phys)
{
    auto &m = the_machine;
    if (m.arena.empty())
        return reinterpret_cast<void *>(static_cast<uintptr_t>(phys));
    // The first test keeps the subtraction from wrapping. With base 0x100000 and size 0x1000,
    // 0x100fff passes and 0x101000 throws; only the start of an access is checked, not its length.
    if (phys < m.phys_base || phys - m.phys_base >= m.arena.size())
        throw std::out_of_range("phys_to_virt outside the fake arena");
    return m.arena.data() + (phys - m.phys_base);
}

u64 virt_to_phys(const void *ptr)
{
    auto &m = the_machine;
    auto p = static_cast<const uint8_t *>(ptr);
    // Pointers outside the arena, such as host globals, keep their own address, as does the
    // pointer one past its end.
    if (!m.arena.empty() && p >= m.arena.data() && p < m.arena.data() + m.arena.size())
        return m.phys_base + static_cast<u64>(p - m.arena.data());
    return reinterpret_cast<uintptr_t>(ptr);
}
