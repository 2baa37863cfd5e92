#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tool_test_support.h"

namespace {

using namespace tool_test;

constexpr uint64_t link_virtual = 0xFFFFFFFF81000000ull;

std::string scratch(const std::string &name)
{
    return std::string(TEST_SCRATCH_DIR) + "/" + name;
}

lists run_relocs(const std::string &kernel, const std::string &out_name)
{
    const std::string out = scratch(out_name);
    const command_result r = run(std::string(BOOT_RELOCS_TOOL) + " " + kernel + " " + out);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return parse_lists_forward(read_bytes(out));
}

// What each kept relocation of the good fixture needs, decided here from
// readelf's view of the file: the fixture uses only these types.
lists expected_from_readelf(const elf_listing &e)
{
    lists want;
    for (const relocation_info &r : e.relocations) {
        const section_info *place = e.section(r.section);
        if (!place)
            ADD_FAILURE() << "relocation for unknown section " << r.section;
        if (!place || !place->alloc)
            continue;
        const symbol_info &s = e.symbols.at(r.symbol);
        const bool absolute = r.symbol == 0 || s.ndx == "ABS" || (s.ndx == "UND" && s.bind == "WEAK");
        if (!absolute) {
            const section_info &target = e.sections.at(std::stoul(s.ndx));
            EXPECT_TRUE(target.alloc) << s.name;
        }
        const uint32_t entry = static_cast<uint32_t>(r.offset);
        if (r.type == "R_X86_64_64") {
            if (!absolute)
                want.list64.push_back(entry);
        } else if (r.type == "R_X86_64_32" || r.type == "R_X86_64_32S") {
            if (!absolute)
                want.list32.push_back(entry);
        } else if (r.type == "R_X86_64_PC32" || r.type == "R_X86_64_PLT32") {
            if (absolute)
                want.inverse32.push_back(entry);
        } else if (r.type == "R_X86_64_PC64") {
            EXPECT_FALSE(absolute) << "fixture holds a PC64 field against an absolute symbol";
        } else {
            ADD_FAILURE() << "fixture holds an unexpected " << r.type << " at " << std::hex << r.offset;
        }
    }
    for (auto *l : {&want.list64, &want.inverse32, &want.list32})
        std::sort(l->begin(), l->end());
    return want;
}

TEST(RelocationLists, EqualTheKeptRelocationsKindByKindInAddressOrder)
{
    const elf_listing e = list_elf(TOOLS_FIXTURE_GOOD);
    const lists got = run_relocs(TOOLS_FIXTURE_GOOD, "good.lists");
    const lists want = expected_from_readelf(e);
    EXPECT_EQ(got.list64, want.list64);
    EXPECT_EQ(got.inverse32, want.inverse32);
    EXPECT_EQ(got.list32, want.list32);
    EXPECT_FALSE(want.list64.empty());
    EXPECT_FALSE(want.inverse32.empty());
    EXPECT_FALSE(want.list32.empty());

    // The fixture really has relocations the tool must leave out: debug
    // information and a section kept out of memory.
    std::set<std::string> unloaded;
    for (const relocation_info &r : e.relocations)
        if (!e.section(r.section)->alloc)
            unloaded.insert(r.section);
    EXPECT_TRUE(unloaded.count(".debug_info"));
    EXPECT_TRUE(unloaded.count(".fixture_notes"));
}

TEST(RelocationLists, LabelledFieldsLandInTheListTheyName)
{
    const elf_listing e = list_elf(TOOLS_FIXTURE_GOOD);
    const lists got = run_relocs(TOOLS_FIXTURE_GOOD, "labels.lists");
    const auto in = [](const std::vector<uint32_t> &l, uint32_t v) {
        return std::find(l.begin(), l.end(), v) != l.end();
    };
    int checked = 0;
    for (const auto &[name, value] : e.nm) {
        if (name.rfind("want_", 0) != 0)
            continue;
        const uint32_t entry = static_cast<uint32_t>(value);
        const bool in64 = in(got.list64, entry), in_inv = in(got.inverse32, entry), in32 = in(got.list32, entry);
        if (name.rfind("want_64_", 0) == 0)
            EXPECT_TRUE(in64 && !in_inv && !in32) << name;
        else if (name.rfind("want_32_", 0) == 0)
            EXPECT_TRUE(in32 && !in64 && !in_inv) << name;
        else if (name.rfind("want_inv_", 0) == 0)
            EXPECT_TRUE(in_inv && !in64 && !in32) << name;
        else
            EXPECT_TRUE(!in64 && !in_inv && !in32) << name;
        checked++;
    }
    EXPECT_GE(checked, 20);

    // Every entry restores, by sign extension, an address inside the part of
    // the kernel the image may patch.
    const uint64_t limit = e.nm.at("__bss_start");
    for (auto *l : {&got.list64, &got.inverse32, &got.list32})
        for (uint32_t entry : *l) {
            const uint64_t place = uint64_t(int64_t(int32_t(entry)));
            EXPECT_GE(place, link_virtual);
            EXPECT_LT(place, limit);
        }
}

struct failing_case {
    const char *fixture;
    std::vector<std::string> message_parts;
};

std::string place_of(const std::string &fixture, const std::string &label, const std::string &section)
{
    const elf_listing e = list_elf(fixture);
    const uint64_t offset = e.nm.at(label) - e.section(section)->address;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s+0x%llx", section.c_str(), static_cast<unsigned long long>(offset));
    return buf;
}

TEST(RelocationLists, UnexpressibleRelocationsFailTheStepNamingSymbolAndPlace)
{
    const failing_case cases[] = {
        {TOOLS_FIXTURE_BAD_16BIT,
         {"R_X86_64_16", "`fixture_target'", place_of(TOOLS_FIXTURE_BAD_16BIT, "bad_field", ".data")}},
        {TOOLS_FIXTURE_BAD_PC64_ABSOLUTE,
         {"R_X86_64_PC64", "`fixture_absolute'",
          place_of(TOOLS_FIXTURE_BAD_PC64_ABSOLUTE, "bad_field", ".rodata")}},
        {TOOLS_FIXTURE_BAD_GOT,
         {"GOTPCREL", "`fixture_target'", place_of(TOOLS_FIXTURE_BAD_GOT, "bad_field", ".text")}},
        {TOOLS_FIXTURE_BAD_BEYOND_BSS,
         {"R_X86_64_64", "`fixture_target'", place_of(TOOLS_FIXTURE_BAD_BEYOND_BSS, "bad_field", ".late"),
          "__bss_start"}},
    };
    for (const failing_case &c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string out = scratch("bad.lists");
        std::remove(out.c_str());
        const command_result r = run(std::string(BOOT_RELOCS_TOOL) + " " + c.fixture + " " + out);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.output.find("boot_relocs: error: "), std::string::npos) << r.output;
        for (const std::string &part : c.message_parts)
            EXPECT_NE(r.output.find(part), std::string::npos) << "missing '" << part << "' in: " << r.output;
        EXPECT_FALSE(file_exists(out));
        EXPECT_FALSE(file_exists(out + ".tmp"));
    }
}

TEST(KernelContract, BrokenLayoutsFailBothTools)
{
    const failing_case cases[] = {
        {TOOLS_FIXTURE_VIRTUAL_ENTRY, {"entry point 0xffffffff81", "physical address"}},
        {TOOLS_FIXTURE_SMALL_ALIGNMENT, {"alignment 0x1000", "2 MiB"}},
        {TOOLS_FIXTURE_NO_RODATA_SYMBOL, {"__start_rodata (or __rodata_start) is missing"}},
        {"/nonexistent/kernel.elf", {"cannot open /nonexistent/kernel.elf"}},
        {FIXTURE_PAYLOAD_HEADER, {"not an ELF file"}},
    };
    for (const failing_case &c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string lists = scratch("contract.lists");
        const command_result relocs = run(std::string(BOOT_RELOCS_TOOL) + " " + c.fixture + " " + lists);
        const command_result pack = run(std::string(BOOT_PAYLOAD_TOOL) + " --kernel " + c.fixture +
                                        " --relocs " + FIXTURE_RELOCS_BIN + " --payload " +
                                        scratch("contract.bin") + " --header " + scratch("contract.h") +
                                        " --ldscript " + scratch("contract.ld"));
        for (const command_result &r : {relocs, pack}) {
            EXPECT_EQ(r.exit_code, 1);
            for (const std::string &part : c.message_parts)
                EXPECT_NE(r.output.find(part), std::string::npos) << "missing '" << part << "' in: " << r.output;
        }
        EXPECT_FALSE(file_exists(scratch("contract.bin")));
    }
}

}  // namespace
