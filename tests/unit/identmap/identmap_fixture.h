// Common helpers of the identity-map and exception tests: an image placed in the
// fake physical arena, the entry tables a loader or the 32-bit entry leaves
// behind, and a page-table walker written from the processor's rules alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "extract/confidential_calls.h"
#include "extract/exceptions.h"
#include "extract/ident_map.h"
#include "extract/paging_mode.h"
#include "tests/unit/extract/extract_fixture.h"

extern image_layout host_image_layout;

// What the tests' own definitions of the confidential-guest calls saw.
struct confidential_log {
    bool ghcb_page_everywhere = false;     // is_ghcb_page answers true
    int teardown_calls = 0;
    std::vector<std::string> order;       // "snp-check", "snp-features"
    uint64_t cr3_at_snp_check = 0, table_at_snp_check = 0, cr3_at_snp_features = 0;
    std::function<void()> during_snp_check;
    // make_page_shared / make_page_private: ("shared" or "private", page).
    std::function<void(const char *, uint64_t)> on_page_state;
};
confidential_log &confidential();

namespace identmap_test {

constexpr uint64_t MiB2 = 0x200000;
constexpr uint64_t GiB = 0x40000000;
constexpr uint64_t ADDRESS_BITS = 0x000FFFFFFFFFF000ull;

// Where things lie relative to the arena's base.
constexpr uint64_t FOOTPRINT = 0x400000;                 // image: two 2 MiB blocks
constexpr uint64_t AREA = FOOTPRINT - 33 * 0x1000;       // its page-table area
constexpr uint64_t BLOCK_AT = 0x500000;                  // boot parameter block
constexpr uint64_t CMDLINE_AT = 0x700000;
constexpr uint64_t RECORDS_AT = 0x900000;
constexpr uint64_t FOREIGN_AT = 0xE00000;                // a loader's tables
constexpr uint64_t ARENA_SIZE = 0x1000000;

inline uint64_t read64(uint64_t phys)
{
    auto &m = machine();
    if (phys < m.phys_base || phys + 8 > m.phys_base + m.arena.size())
        throw std::out_of_range("table read outside the arena");
    uint64_t v;
    std::memcpy(&v, m.arena.data() + (phys - m.phys_base), 8);
    return v;
}
inline void write64(uint64_t phys, uint64_t v)
{
    auto &m = machine();
    std::memcpy(m.arena.data() + (phys - m.phys_base), &v, 8);
}
inline std::vector<uint8_t> snapshot(uint64_t phys, uint64_t size)
{
    auto &m = machine();
    auto *p = m.arena.data() + (phys - m.phys_base);
    return {p, p + size};
}

// The physical address `va` reaches under the tables at `top`, or nothing.
inline std::optional<uint64_t> walk(uint64_t top, uint64_t va, int levels)
{
    uint64_t table = top & ADDRESS_BITS;
    for (int level = levels; level >= 1; level--) {
        int shift = 12 + 9 * (level - 1);
        uint64_t e = read64(table + 8 * ((va >> shift) & 511));
        if (!(e & 1))
            return std::nullopt;
        uint64_t span = 1ull << shift;
        if (level == 1 || ((level == 2 || level == 3) && (e & 0x80)))
            return (e & ADDRESS_BITS & ~(span - 1)) | (va & (span - 1));
        table = e & ADDRESS_BITS;
    }
    return std::nullopt;
}

// Whether `va` reaches itself in the tables the processor uses now.
inline bool identity_mapped_now(uint64_t va)
{
    auto pa = walk(machine().cr3, va, five_level_paging ? 5 : 4);
    return pa && *pa == va;
}

// The map the main routine starts on when a loader entered the image on tables
// of its own: the builder's map of the image (its footprint at `image` in the
// arena, its table area at the end), the block and the command line, built from
// the loader's empty top-level table at `loader_top` and loaded.
inline void build_entry_map(boot_params *bp, uint64_t image, uint64_t loader_top)
{
    host_image_layout = {image, image + FOOTPRINT, image + AREA};
    machine().cr3 = loader_top;
    build_identity_map(bp);
}

class IdentMapTest : public ::testing::Test {
public:
    uint64_t base = 0;
    boot_params *bp = nullptr;

    void SetUp() override { place(0x10000000); }

    // Puts the image, its block and a command line into an arena at `at`.
    void place(uint64_t at)
    {
        reset_extract_state();
        identity_map_info = {};
        top_level_table = 0;
        page_table_pool = {};
        physical_address_mask = 0x000FFFFFFFFFFFFFull;
        five_levels(false);
        memory_encryption_mask = 0;
        sev_status_word = 0;
        confidential() = {};
        base = at;
        machine().map_arena(base, ARENA_SIZE);
        host_image_layout = {base, base + FOOTPRINT, base + AREA};
        bp = static_cast<boot_params *>(phys_to_virt(base + BLOCK_AT));
        set_command_line(base + CMDLINE_AT);
    }
    void five_levels(bool on)
    {
        five_level_paging = on;
        top_level_shift = on ? 48 : 39;
        p4d_entry_count = on ? 512 : 1;
    }
    int levels() const { return five_level_paging ? 5 : 4; }
    uint64_t area_page(int n) const { return base + AREA + 0x1000ull * n; }
    void set_command_line(uint64_t phys)
    {
        bp->hdr.cmd_line_ptr = static_cast<uint32_t>(phys);
        bp->ext_cmd_line_ptr = static_cast<uint32_t>(phys >> 32);
    }
    // Appends a setup_data record of `len` data bytes at `phys`.
    void add_record(uint64_t phys, uint32_t len)
    {
        auto *sd = static_cast<setup_data *>(phys_to_virt(phys));
        sd->next = 0;
        sd->type = 1;
        sd->len = len;
        if (!bp->hdr.setup_data) {
            bp->hdr.setup_data = phys;
            return;
        }
        auto *last = static_cast<setup_data *>(phys_to_virt(bp->hdr.setup_data));
        while (last->next)
            last = static_cast<setup_data *>(phys_to_virt(last->next));
        last->next = phys;
    }

    // The 32-bit entry's tables in pages 0-5: [0, 4 GiB) in 2 MiB pages. With
    // five levels the paging switch's page 32 holds them under entry 0.
    void early_tables_live()
    {
        write64(area_page(0), area_page(1) | 0x007);
        for (int i = 0; i < 4; i++)
            write64(area_page(1) + 8 * i, (area_page(2) + 0x1000ull * i) | 0x007);
        for (uint64_t i = 0; i < 2048; i++)
            write64(area_page(2) + 8 * i, (i * MiB2) | 0x183);
        machine().cr3 = area_page(0);
        if (five_level_paging) {
            write64(area_page(32), area_page(0) | 0x67);
            machine().cr3 = area_page(32);
        }
    }

    // A loader's own tables outside the image: one top page (plus, with five
    // levels, a second top page above it) whose entries map nothing we build.
    uint64_t foreign_tables()
    {
        uint64_t top = base + FOREIGN_AT;
        write64(top + 8 * 7, 0xABC000 | 0x067);  // someone's entry; never followed by us
        if (five_level_paging) {
            write64(top + 0x1000, top | 0x067);
            top += 0x1000;
        }
        machine().cr3 = top | 0x18;  // with cache-control bits, which the builder drops
        return top;
    }

    uint64_t pages_used() const { return page_table_pool.used / 0x1000; }
    bool mapped(uint64_t va) const
    {
        auto pa = walk(top_level_table, va, levels());
        return pa && *pa == va;
    }
};

}  // namespace identmap_test
