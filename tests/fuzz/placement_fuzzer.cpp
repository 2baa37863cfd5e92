// The randomised placement of the boot-protocol path with a fuzzed memory map
// (the e820 table or a firmware descriptor map), a fuzzed command line (the
// memory-map, memory-limit and huge-page options), fuzzed setup_data records and
// an SRAT with fuzzed memory ranges. Whatever the input, a chosen physical
// range is 2 MiB aligned, at or above the minimum, below the memory limit,
// inside one usable region (and one fixed SRAT range when those apply), clear
// of every keep-out area and every setup_data record and indirect block; the
// virtual base lies in its window; the command line is never written.
//
// The setup_data chain is built acyclic and inside the described memory: the
// walkers follow chains as the loader gives them.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "extract/acpi.h"
#include "extract/cmdline.h"
#include "extract/console.h"
#include "extract/cpu_features.h"
#include "extract/extract.h"
#include "extract/paging_mode.h"
#include "extract/placement.h"
#include "extract/placement_regions.h"
#include "lib/heap.h"
#include "machine_fake.h"
#include "tests/unit/placement/acpi_builder.h"
#include "tests/unit/placement/placement_state.h"
#include "fuzz_support.h"

namespace {

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GRANULE = 2 * MiB;
constexpr uint64_t ARENA_SIZE = 0x100000;
constexpr uint64_t BLOCK_AT = 0x7000;
constexpr uint64_t CMDLINE_AT = 0x9000;
constexpr size_t CMDLINE_MAX = 0x1000;
constexpr uint64_t SETUP_DATA_AT = 0x10000;
constexpr uint64_t SETUP_DATA_STRIDE = 0x40;
constexpr size_t MAX_RECORDS = 24;
constexpr uint64_t MAP_AT = 0x20000;
constexpr size_t MAX_DESCRIPTORS = 48;
constexpr uint64_t RSDP_AT = 0x30000, XSDT_AT = 0x30040, RSDT_AT = 0x30080, SRAT_AT = 0x30100;
constexpr size_t MAX_SRAT_ENTRIES = 40;

struct range {
    uint64_t start, end;  // end saturated at the top of the address space
};

uint64_t end_of(uint64_t start, uint64_t size)
{
    uint64_t e;
    return __builtin_add_overflow(start, size, &e) ? ~0ull : e;
}

bool overlaps(uint64_t a, uint64_t a_end, const range &r) { return a < r.end && r.start < a_end; }

// An address: mostly megabytes (so that regions meet and overlap), sometimes
// any value at all.
uint64_t address(fuzz_input &in)
{
    const uint8_t sel = in.u8();
    if (sel >= 0xf0)
        return in.u64();
    return (static_cast<uint64_t>(in.u16()) << 20) + (sel & 0x0f) * 0x10000;
}
uint64_t length(fuzz_input &in)
{
    const uint8_t sel = in.u8();
    if (sel >= 0xf8)
        return in.u64();
    return (static_cast<uint64_t>(in.u16()) << 20) + (sel & 0x07) * 0x40000;
}

template <typename T> void poke(uint64_t at, T v) { std::memcpy(machine().arena.data() + at, &v, sizeof(T)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_input in(data, size);
    reset_placement_state();
    machine().map_arena(0, ARENA_SIZE);
    auto *bp = reinterpret_cast<boot_params *>(machine().arena.data() + BLOCK_AT);
    current_boot_params = bp;
    loader_heap_setup();

    // The entropy source: a time-stamp counter only, its value from the input.
    machine().set_cpuid(0, 0, {1, 0, 0, 0});
    machine().set_cpuid(1, 0, {0, 0, 0, 1u << 4});
    machine().tsc = in.u64();
    machine().tsc_step = in.u32();

    const uint8_t settings = in.u8();
    five_level_paging = settings & 1;
    const bool firmware_map = settings & 2;
    const bool has_line = (settings & 0x0c) != 0x0c;
    const bool with_srat = settings & 0x10;
    const uint64_t output_size = (1 + in.u8() % 48) * GRANULE;
    const uint64_t loader_output = 16 * MiB + (in.u8() % 128) * GRANULE;
    bp->hdr.init_size = static_cast<uint32_t>(output_size + (in.u8() % 8) * GRANULE);
    const uint64_t input_at = 0x40000 + (in.u8() % 12) * 0x10000;
    const uint64_t ramdisk = address(in), ramdisk_size = length(in);
    bp->hdr.ramdisk_image = static_cast<uint32_t>(ramdisk);
    bp->ext_ramdisk_image = static_cast<uint32_t>(ramdisk >> 32);
    bp->hdr.ramdisk_size = static_cast<uint32_t>(ramdisk_size);
    bp->ext_ramdisk_size = static_cast<uint32_t>(ramdisk_size >> 32);

    // The usable regions as the rules read them from either map.
    std::vector<range> usable;
    if (firmware_map) {
        const uint32_t stride = 40 + in.u8() % 24;
        const unsigned count = in.u8() % (MAX_DESCRIPTORS + 1);
        bp->efi_info.efi_loader_signature = (settings & 0x20) ? EFI32_LOADER_SIGNATURE : EFI64_LOADER_SIGNATURE;
        bp->efi_info.efi_memmap = MAP_AT;
        bp->efi_info.efi_memdesc_size = stride;
        bp->efi_info.efi_memmap_size = count * stride;
        struct desc {
            uint32_t type;
            uint64_t start, pages, attribute;
        };
        std::vector<desc> ds;
        bool more_reliable = false;
        for (unsigned i = 0; i < count; i++) {
            const uint8_t t = in.u8();
            desc d{t < 0xc0 ? 7u : t & 0x0f, address(in), length(in) >> 12, 0};
            const uint8_t attr = in.u8();
            if (attr & 1)
                d.attribute |= 1ull << 16;  // more reliable
            if (attr & 2)
                d.attribute |= 1ull << 18;  // specific purpose
            if (attr & 4)
                d.attribute |= 0xf;
            more_reliable = more_reliable || (d.attribute & (1ull << 16));
            const uint64_t at = MAP_AT + uint64_t(i) * stride;
            poke<uint32_t>(at, d.type);
            poke<uint64_t>(at + 8, d.start);
            poke<uint64_t>(at + 16, 0);
            poke<uint64_t>(at + 24, d.pages);
            poke<uint64_t>(at + 32, d.attribute);
            ds.push_back(d);
        }
        for (const desc &d : ds) {
            if (d.type != 7 || (more_reliable && !(d.attribute & (1ull << 16))) || (d.attribute & (1ull << 18)))
                continue;
            uint64_t bytes;
            if (__builtin_mul_overflow(d.pages, uint64_t{4096}, &bytes))
                bytes = ~0ull;
            usable.push_back({d.start, end_of(d.start, bytes)});
        }
    } else {
        const unsigned count = in.u8() % 40;
        bp->e820_entries = static_cast<uint8_t>(count);
        for (unsigned i = 0; i < count; i++) {
            const uint8_t t = in.u8();
            boot_e820_entry &e = bp->e820_table[i];
            e.addr = address(in);
            e.size = length(in);
            e.type = t < 0xc0 ? E820_TYPE_RAM : t & 7;
            if (e.type == E820_TYPE_RAM)
                usable.push_back({e.addr, end_of(e.addr, e.size)});
        }
    }

    // setup_data records, in address order, the last one ending the chain.
    std::vector<range> records;
    const unsigned nrec = in.u8() % (MAX_RECORDS + 1);
    for (unsigned i = 0; i < nrec; i++) {
        const uint64_t at = SETUP_DATA_AT + i * SETUP_DATA_STRIDE;
        const uint8_t kind = in.u8();
        const uint32_t type = kind < 0x80 ? SETUP_DATA_INDIRECT : (kind & 0x40) ? kind & 7 : in.u32();
        const uint32_t len = (kind & 0x20) ? in.u32() : in.u8();
        poke<uint64_t>(at, i + 1 < nrec ? at + SETUP_DATA_STRIDE : 0);
        poke<uint32_t>(at + 8, type);
        poke<uint32_t>(at + 12, len);
        records.push_back({at, end_of(at, 16 + uint64_t{len})});
        if (type == SETUP_DATA_INDIRECT) {
            const uint32_t inner = (in.u8() & 3) == 0 ? SETUP_DATA_INDIRECT : in.u8();
            const uint64_t block = address(in), block_len = length(in);
            poke<uint32_t>(at + 16, inner);
            poke<uint32_t>(at + 20, 0);
            poke<uint64_t>(at + 24, block_len);
            poke<uint64_t>(at + 32, block);
            if (inner != SETUP_DATA_INDIRECT && block_len)
                records.push_back({block, end_of(block, block_len)});
        }
    }
    bp->hdr.setup_data = nrec ? SETUP_DATA_AT : 0;

    // An SRAT, reached through the root pointer the loader recorded.
    std::vector<range> fixed;
    if (with_srat) {
        acpi_builder::srat srat;
        const unsigned n = in.u8() % (MAX_SRAT_ENTRIES + 1);
        for (unsigned i = 0; i < n; i++) {
            const uint8_t kind = in.u8();
            if (kind < 0x20) {
                srat.other((kind & 3) == 1 ? 0 : kind & 3, 16);  // any kind but memory affinity
                continue;
            }
            const uint64_t base = address(in), len = length(in);
            const uint32_t flags = kind & 0x40 ? 3 : 1;  // 2: hot-pluggable
            srat.memory(base, len, flags);
            if (!(flags & 2) && len)
                fixed.push_back({base, end_of(base, len)});
        }
        srat.write(SRAT_AT);
        acpi_builder::xsdt(XSDT_AT, {SRAT_AT});
        acpi_builder::rsdt(RSDT_AT, {static_cast<uint32_t>(SRAT_AT)});
        acpi_builder::rsdp r;
        r.rsdt = RSDT_AT;
        r.xsdt = XSDT_AT;
        r.write(RSDP_AT);
        bp->acpi_rsdp_addr = RSDP_AT;
    }

    // The command line: the rest of the input.
    const std::vector<uint8_t> text = in.bytes(CMDLINE_MAX);
    std::vector<uint8_t> line_before;
    if (has_line) {
        copy_bytes(machine().arena.data() + CMDLINE_AT, text.data(), text.size());
        bp->hdr.cmd_line_ptr = CMDLINE_AT;
        line_before.assign(machine().arena.data() + CMDLINE_AT, machine().arena.data() + CMDLINE_AT + CMDLINE_MAX + 1);
    }
    const std::string line(reinterpret_cast<const char *>(machine().arena.data() + CMDLINE_AT));

    const int refused = has_line ? cmdline_find_option_bool(CMDLINE_AT, "nokaslr") : -1;
    const uint8_t loadflags = bp->hdr.loadflags;
    uint64_t output = loader_output, virt = 0x1000000;
    uint8_t *input = machine().arena.data() + input_at;
    try {
        choose_load_addresses(input, 0x7be290, &output, output_size, &virt);
    } catch (const std::out_of_range &) {
        // "acpi_rsdp=" names any address the user likes; the arena has only
        // the first megabyte.
        if (line.find("acpi_rsdp") != std::string::npos)
            return 0;
        FUZZ_CHECK(false, "read outside the memory the boot data describes");
    } catch (const fake_halt &) {
        FUZZ_CHECK(false, "fatal stop during placement");
    }

    FUZZ_CHECK(loader_heap_live == 0, "%d heap blocks left", loader_heap_live);
    if (has_line)
        FUZZ_CHECK(std::memcmp(line_before.data(), machine().arena.data() + CMDLINE_AT, line_before.size()) == 0,
                   "the command line was written");
    if (refused) {
        FUZZ_CHECK(output == loader_output && virt == 0x1000000 && bp->hdr.loadflags == loadflags,
                   "randomised despite the refusal");
        return 0;
    }
    FUZZ_CHECK(bp->hdr.loadflags & KASLR_FLAG, "randomised without the flag");

    const uint64_t limit_cap = five_level_paging ? 1ull << 52 : 1ull << 46;
    FUZZ_CHECK(memory_limit <= limit_cap && memory_limit > 0, "memory limit %#llx", (unsigned long long)memory_limit);
    FUZZ_CHECK(virt % GRANULE == 0 && virt >= 0x1000000 && virt + output_size <= 0x40000000,
               "virtual base %#llx for %#llx bytes", (unsigned long long)virt, (unsigned long long)output_size);

    // The keep-out areas the block names.
    const uint64_t in_phys = input_at;
    const keep_out_range known[4] = {
        {in_phys, loader_output + bp->hdr.init_size - in_phys},
        {ramdisk, ramdisk_size},
        {has_line ? CMDLINE_AT : 0, has_line ? (line.size() < 0x7ff ? line.size() : 0x7ff) + 1 : 0},
        {BLOCK_AT, 0x1000},
    };
    for (int i = 0; i < 4; i++)
        FUZZ_CHECK(keep_out_ranges[i].start == known[i].start && keep_out_ranges[i].size == known[i].size,
                   "keep-out %d is {%#llx, %#llx}, the block gives {%#llx, %#llx}", i,
                   (unsigned long long)keep_out_ranges[i].start, (unsigned long long)keep_out_ranges[i].size,
                   (unsigned long long)known[i].start, (unsigned long long)known[i].size);
    FUZZ_CHECK(option_keep_out_count <= 4, "%u option keep-outs", option_keep_out_count);
    if (srat_fixed_range_count) {
        // "acpi_rsdp=" may point the lookup at other bytes; then the ranges it
        // read are the ones to judge by.
        if (line.find("acpi_rsdp") != std::string::npos) {
            fixed.clear();
            for (uint32_t i = 0; i < srat_fixed_range_count && i < MAX_SRAT_FIXED_RANGES; i++)
                fixed.push_back({srat_fixed_ranges[i].start,
                                 end_of(srat_fixed_ranges[i].start, srat_fixed_ranges[i].size)});
        }
        FUZZ_CHECK(srat_fixed_range_count == fixed.size(), "%u fixed ranges, the SRAT has %zu",
                   srat_fixed_range_count, fixed.size());
    }

    // A range the kernel may occupy: aligned, at or above the minimum, below
    // the limit, in one usable region (and one fixed range), clear of all.
    const uint64_t minimum = ((loader_output < 0x20000000 ? loader_output : 0x20000000) + GRANULE - 1) & ~(GRANULE - 1);
    auto check_range = [&](uint64_t start, uint64_t end, const char *what) {
        FUZZ_CHECK(start % GRANULE == 0, "%s %#llx is not 2 MiB aligned", what, (unsigned long long)start);
        FUZZ_CHECK(start >= minimum, "%s %#llx below the minimum %#llx", what, (unsigned long long)start,
                   (unsigned long long)minimum);
        FUZZ_CHECK(end <= memory_limit, "%s [%#llx, %#llx) passes the limit %#llx", what, (unsigned long long)start,
                   (unsigned long long)end, (unsigned long long)memory_limit);
        bool in_region = false;
        for (const range &r : usable)
            in_region = in_region || (start >= r.start && end <= r.end);
        FUZZ_CHECK(in_region, "%s [%#llx, %#llx) lies in no usable region", what, (unsigned long long)start,
                   (unsigned long long)end);
        if (srat_fixed_range_count) {
            bool in_fixed = false;
            for (const range &r : fixed)
                in_fixed = in_fixed || (start >= r.start && end <= r.end);
            FUZZ_CHECK(in_fixed, "%s [%#llx, %#llx) lies in no fixed SRAT range", what, (unsigned long long)start,
                       (unsigned long long)end);
        }
        for (int i = 0; i < 4; i++)
            FUZZ_CHECK(!known[i].size || !overlaps(start, end, {known[i].start, end_of(known[i].start, known[i].size)}),
                       "%s [%#llx, %#llx) overlaps keep-out %d", what, (unsigned long long)start,
                       (unsigned long long)end, i);
        for (uint32_t i = 0; i < option_keep_out_count; i++) {
            const keep_out_range &k = keep_out_ranges[FIRST_OPTION_KEEP_OUT + i];
            FUZZ_CHECK(!k.size || !overlaps(start, end, {k.start, end_of(k.start, k.size)}),
                       "%s [%#llx, %#llx) overlaps the memory-map option's {%#llx, %#llx}", what,
                       (unsigned long long)start, (unsigned long long)end, (unsigned long long)k.start,
                       (unsigned long long)k.size);
        }
        for (const range &r : records)
            FUZZ_CHECK(!overlaps(start, end, r), "%s [%#llx, %#llx) overlaps setup data [%#llx, %#llx)", what,
                       (unsigned long long)start, (unsigned long long)end, (unsigned long long)r.start,
                       (unsigned long long)r.end);
    };

    // Every candidate the table holds is such a range from its first position
    // to the end of the image at its last; the total counts them all.
    FUZZ_CHECK(placement_range_count <= MAX_PLACEMENT_RANGES, "%u candidates", placement_range_count);
    uint64_t total = 0;
    for (uint32_t i = 0; i < placement_range_count; i++) {
        const placement_range &c = placement_ranges[i];
        uint64_t span, last_end;
        FUZZ_CHECK(c.count > 0 && !__builtin_mul_overflow(c.count - 1, GRANULE, &span) &&
                       !__builtin_add_overflow(c.start + span, output_size, &last_end) && c.start + span >= c.start,
                   "candidate %u {%#llx, %llu positions} runs past the top", i, (unsigned long long)c.start,
                   (unsigned long long)c.count);
        check_range(c.start, last_end, "candidate");
        total += c.count;
    }
    FUZZ_CHECK(total == placement_slot_total, "positions add up to %llu, the total says %llu",
               (unsigned long long)total, (unsigned long long)placement_slot_total);

    if (output == loader_output && !placement_slot_total)
        return 0;  // nowhere to go: the loader's address stands
    // Any position drawn from such a table is taken.
    check_range(output, end_of(output, output_size), "chosen");
    return 0;
}
