// Shared set-up of the paging-switch tests: a fake machine with 4 MiB of physical
// memory from address 0, a boot parameter block, and the paging words at load.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entry/paging_levels.h"
#include "entry/paging_masks.h"
#include "extract/extract.h"
#include "machine_fake.h"

constexpr uint64_t ARENA_SIZE = 0x400000;
constexpr uint64_t CMDLINE_ADDR = 0x3000;

// CPUID answers that steer the choice: (highest standard leaf, leaf 7 ECX).
struct cpu_model {
    const char *name;
    uint32_t max_leaf;
    uint32_t leaf7_ecx;
};
// Leaf 7 present, no five-level paging (other leaf-7 ECX bits set).
constexpr cpu_model NO_LA57{"no-la57", 0xd, 0x00400004};
// Five-level paging among other leaf-7 ECX features.
constexpr cpu_model WITH_LA57{"la57", 0x1f, 0x00410004};
// Only the five-level bit.
constexpr cpu_model ONLY_LA57{"only-la57", 0x7, 0x00010000};
// Highest leaf 6: leaf 7 must not be believed, whatever it would say.
constexpr cpu_model LEAF6{"leaf6", 0x6, 0x00010000};

class PagingTest : public ::testing::Test {
protected:
    std::unique_ptr<boot_params> block = std::make_unique<boot_params>();

    void SetUp() override
    {
        reset_machine();
        machine().map_arena(0, ARENA_SIZE);
        std::memset(block.get(), 0, sizeof *block);
        current_boot_params = nullptr;
        five_level_paging = 0;
        top_level_shift = 39;
        p4d_entry_count = 1;
        memory_encryption_mask = 0;
        physical_address_mask = 0x000FFFFFFFFFFFFFull;
        paging_switch_stand_in = nullptr;
        std::memset(trampoline_backup, 0, sizeof trampoline_backup);
    }

    void TearDown() override { paging_switch_stand_in = nullptr; }

    uint8_t *phys(uint64_t at) { return machine().arena.data() + at; }
    uint64_t &word(uint64_t at) { return *reinterpret_cast<uint64_t *>(phys(at)); }

    void set_cpu(const cpu_model &cpu)
    {
        machine().set_cpuid(0, 0, {cpu.max_leaf, 0x756e6547, 0x6c65746e, 0x49656e69});
        machine().set_cpuid(7, 0, {0, 0, cpu.leaf7_ecx, 0});
    }

    void set_cmdline(const std::string &line)
    {
        std::memcpy(phys(CMDLINE_ADDR), line.c_str(), line.size() + 1);
        block->hdr.cmd_line_ptr = CMDLINE_ADDR;
    }

    void set_bios_data(uint16_t base_kib, uint16_t ebda_segment)
    {
        std::memcpy(phys(BIOS_BASE_MEMORY_KIB), &base_kib, 2);
        std::memcpy(phys(BIOS_EBDA_SEGMENT), &ebda_segment, 2);
    }

    void add_e820(uint64_t addr, uint64_t size, uint32_t type)
    {
        block->e820_table[block->e820_entries++] = {addr, size, type};
    }
};
