// Scriptable fake of the machine seam for host tests: a CPU fed from tables
// (CPUID leaves, MSRs, control registers), a port bus that logs every access in
// order with its width, and a physical arena. A halt throws fake_halt so the test
// regains control.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "boot/machine.h"

struct fake_halt {
    std::string reason;
};

struct port_access {
    enum kind_t { IN8, OUT8, OUT16 } kind;
    uint16_t port;
    uint32_t value;
    bool operator==(const port_access &o) const { return kind == o.kind && port == o.port && value == o.value; }
};

struct fake_machine {
    std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> cpuid;  // (leaf, subleaf)
    bool cpuid_ignores_subleaf = true;  // leaves listed with subleaf 0 answer any subleaf
    // Consulted first: returning true answers the request with *out.
    std::function<bool(uint32_t leaf, uint32_t subleaf, cpuid_regs *out)> on_cpuid;
    std::map<uint32_t, uint64_t> msr;
    uint64_t cr0 = 0x80000011, cr2 = 0, cr3 = 0, cr4 = 0x20;
    descriptor_table_register idtr{}, gdtr{};
    std::function<void(uint64_t)> on_write_cr3;  // runs after CR3 took the value
    std::vector<uint64_t> invlpg_log;

    // RDRAND results in order (nullopt-like: a false entry fails); empty: fails.
    std::vector<std::pair<bool, uint64_t>> rdrand_results;
    size_t rdrand_calls = 0;
    uint64_t tsc = 0, tsc_step = 0;

    // EFLAGS.ID: whether CPUID exists. cpuid_calls counts executed CPUIDs.
    bool eflags_id_toggles = true;
    size_t cpuid_calls = 0;
    // The x87 unit: what FNSTSW and FNSTCW store after FNINIT (an absent unit
    // leaves the caller's preset words alone).
    bool x87_present = true;
    uint16_t x87_status = 0, x87_control = 0x037f;
    size_t x87_inits = 0;
    uint64_t cr0_at_x87_init = 0;

    std::vector<port_access> port_log;
    std::function<uint8_t(uint16_t)> port_read = [](uint16_t) { return uint8_t{0xff}; };
    std::function<void(uint16_t, uint32_t, int)> port_write;  // (port, value, width)

    uint64_t xcr0 = 1;

    unsigned vmgexit_count = 0;
    std::function<void()> on_vmgexit;
    std::function<int(uint64_t, bool, bool, bool *)> on_pvalidate;
    std::function<int(uint64_t, bool, uint64_t)> on_rmpadjust;

    // Physical arena: phys_to_virt(base + x) == arena.data() + x.
    uint64_t phys_base = 0;
    std::vector<uint8_t> arena;
    void map_arena(uint64_t base, size_t size)
    {
        phys_base = base;
        arena.assign(size, 0);
    }

    void set_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs r) { cpuid[{leaf, subleaf}] = r; }
};

// The fake the seam talks to; reset it at the start of each test.
fake_machine &machine();
void reset_machine();
