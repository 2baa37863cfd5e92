// Reads a built boot image (the file and its link output) and checks its
// layout: DOS and PE headers, section table, filler, setup header, .compat
// table, kernel_info, the fixed distances the entries rely on, and that the
// link carries only relocations the image can apply to itself.
//
// The image is named by the environment: IMAGE_FILE and IMAGE_ELF.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <gtest/gtest.h>
#include <string>

#include "elf_file.h"
#include "tool_support.h"

using tools::elf::elf_file;

namespace {

class image_layout : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const char *file = std::getenv("IMAGE_FILE");
        const char *elf = std::getenv("IMAGE_ELF");
        ASSERT_NE(file, nullptr) << "IMAGE_FILE not set";
        ASSERT_NE(elf, nullptr) << "IMAGE_ELF not set";
        image_ = new std::vector<uint8_t>(tools::read_file(file));
        link_ = new elf_file(tools::read_file(elf), elf,
                             tools::elf::elf_kind::executable_or_position_independent);
    }
    static void TearDownTestSuite()
    {
        delete image_;
        delete link_;
    }

    static uint64_t get(uint64_t offset, unsigned size)
    {
        EXPECT_LE(offset + size, image_->size());
        if (offset + size > image_->size())
            return ~0ull;
        uint64_t v = 0;
        std::memcpy(&v, image_->data() + offset, size);
        return v;
    }
    static uint64_t sym(const char *name) { return link_->symbol_value(name); }
    static uint64_t head() { return sym("_head"); }

    static std::vector<uint8_t> *image_;
    static elf_file *link_;
};
std::vector<uint8_t> *image_layout::image_;
elf_file *image_layout::link_;

struct field {
    const char *name;
    uint64_t offset;
    unsigned size;
    uint64_t value;
};

TEST_F(image_layout, dos_header_and_filler)
{
    EXPECT_EQ(get(0, 2), 0x5a4du);
    EXPECT_EQ(get(0x3c, 4), 0x40u);
    for (uint64_t i = 2; i < 0x3c; ++i)
        EXPECT_EQ(get(i, 1), 0u) << "DOS header byte " << i;
    for (uint64_t i = 0x198; i < 0x1f1; ++i)
        EXPECT_EQ(get(i, 1), 0xffu) << "filler byte " << i;
}

TEST_F(image_layout, pe_headers)
{
    const uint64_t file_size = image_->size();
    const uint64_t data = sym("data_start");
    const uint64_t end = sym("image_end");
    const field fields[] = {
        {"signature", 0x40, 4, 0x00004550},
        {"Machine", 0x44, 2, 0x8664},
        {"NumberOfSections", 0x46, 2, 4},
        {"TimeDateStamp", 0x48, 4, 0},
        {"PointerToSymbolTable", 0x4c, 4, 0},
        {"NumberOfSymbols", 0x50, 4, 1},
        {"SizeOfOptionalHeader", 0x54, 2, 0xa0},
        {"Characteristics", 0x56, 2, 0x0206},
        {"Magic", 0x58, 2, 0x020b},
        {"linker version", 0x5a, 2, 0x1402},
        {"SizeOfCode", 0x5c, 4, data - head()},
        {"SizeOfInitializedData", 0x60, 4, end - data},
        {"SizeOfUninitializedData", 0x64, 4, 0},
        {"AddressOfEntryPoint", 0x68, 4, sym("firmware_image_entry")},
        {"BaseOfCode", 0x6c, 4, head()},
        {"ImageBase", 0x70, 8, 0},
        {"SectionAlignment", 0x78, 4, 0x1000},
        {"FileAlignment", 0x7c, 4, 0x200},
        {"operating-system version", 0x80, 4, 0},
        {"image version", 0x84, 4, 1},
        {"subsystem version", 0x88, 4, 0},
        {"Win32VersionValue", 0x8c, 4, 0},
        {"SizeOfImage", 0x90, 4, end},
        {"SizeOfHeaders", 0x94, 4, 0x1000},
        {"CheckSum", 0x98, 4, 0},
        {"Subsystem", 0x9c, 2, 10},
        {"DllCharacteristics", 0x9e, 2, 0x0100},
        {"SizeOfStackReserve", 0xa0, 8, 0},
        {"SizeOfStackCommit", 0xa8, 8, 0},
        {"SizeOfHeapReserve", 0xb0, 8, 0},
        {"SizeOfHeapCommit", 0xb8, 8, 0},
        {"LoaderFlags", 0xc0, 4, 0},
        {"NumberOfRvaAndSizes", 0xc4, 4, 6},
    };
    for (const field &f : fields)
        EXPECT_EQ(get(f.offset, f.size), f.value) << f.name;
    for (uint64_t dir = 0xc8; dir < 0xf8; dir += 8)
        EXPECT_EQ(get(dir, 8), 0u) << "data directory at " << dir;
    // The entry point and the code lie in .text, inside the file.
    EXPECT_GE(sym("firmware_image_entry"), head());
    EXPECT_LT(sym("firmware_image_entry"), data);
    EXPECT_LE(data, file_size);
}

TEST_F(image_layout, section_table_covers_the_image)
{
    struct section {
        const char *name;
        uint64_t vsize, vaddr, raw_size;
        uint32_t characteristics;
    };
    const uint64_t compat = sym("compat_table_start");
    const uint64_t data = sym("data_start");
    const section expected[] = {
        {".setup", compat - 0x1000, 0x1000, compat - 0x1000, 0x42000040},
        {".compat", 0x1000, compat, 0x1000, 0x42000040},
        {".text", data - head(), head(), data - head(), 0x60000020},
        {".data", sym("image_end") - data, data, image_->size() - data, 0xc0000040},
    };
    uint64_t next = get(0x94, 4);  // SizeOfHeaders: the first section follows the headers
    for (unsigned i = 0; i < 4; ++i) {
        const uint64_t at = 0xf8 + 40 * i;
        const section &s = expected[i];
        char name[9] = {};
        std::memcpy(name, image_->data() + at, 8);
        EXPECT_STREQ(name, s.name);
        EXPECT_EQ(get(at + 8, 4), s.vsize) << s.name;
        EXPECT_EQ(get(at + 12, 4), s.vaddr) << s.name;
        EXPECT_EQ(get(at + 16, 4), s.raw_size) << s.name;
        EXPECT_EQ(get(at + 20, 4), s.vaddr) << s.name << ": file offset equals address";
        EXPECT_EQ(get(at + 24, 8), 0u) << s.name;
        EXPECT_EQ(get(at + 32, 4), 0u) << s.name;
        EXPECT_EQ(get(at + 36, 4), s.characteristics) << s.name;
        EXPECT_EQ(s.vaddr, next) << s.name << " must follow the previous section";
        EXPECT_EQ(s.vaddr % 0x1000, 0u) << s.name;
        EXPECT_EQ(s.raw_size % 0x200, 0u) << s.name;
        next = s.vaddr + s.vsize;
    }
    EXPECT_EQ(next, get(0x90, 4)) << "the last section ends at SizeOfImage";
    EXPECT_EQ(expected[3].vaddr + expected[3].raw_size, image_->size());
}

TEST_F(image_layout, setup_header_fixed_fields)
{
    const field fields[] = {
        {"root_flags", 0x1f2, 2, 1},       {"ram_size", 0x1f8, 2, 0},
        {"vid_mode", 0x1fa, 2, 0xffff},    {"root_dev", 0x1fc, 2, 0},
        {"boot_flag", 0x1fe, 2, 0xaa55},   {"jump", 0x200, 2, 0x6aeb},
        {"header", 0x202, 4, 0x53726448},  {"version", 0x206, 2, 0x020f},
        {"realmode_swtch", 0x208, 4, 0},   {"start_sys_seg", 0x20c, 2, 0x1000},
        {"type_of_loader", 0x210, 1, 0},   {"loadflags", 0x211, 1, 0x01},
        {"setup_move_size", 0x212, 2, 0x8000}, {"code32_start", 0x214, 4, 0x100000},
        {"ramdisk_image", 0x218, 4, 0},    {"ramdisk_size", 0x21c, 4, 0},
        {"bootsect_kludge", 0x220, 4, 0},  {"ext_loader_ver", 0x226, 1, 0},
        {"ext_loader_type", 0x227, 1, 0},  {"cmd_line_ptr", 0x228, 4, 0},
        {"initrd_addr_max", 0x22c, 4, 0x7fffffff}, {"kernel_alignment", 0x230, 4, 0x200000},
        {"relocatable_kernel", 0x234, 1, 1}, {"min_alignment", 0x235, 1, 0x15},
        {"xloadflags", 0x236, 2, 0x7f},    {"cmdline_size", 0x238, 4, 0x7ff},
        {"hardware_subarch", 0x23c, 4, 0}, {"hardware_subarch_data", 0x240, 8, 0},
        {"setup_data", 0x250, 8, 0},       {"pref_address", 0x258, 8, 0x1000000},
    };
    for (const field &f : fields)
        EXPECT_EQ(get(f.offset, f.size), f.value) << f.name;
}

TEST_F(image_layout, setup_header_build_fields)
{
    const uint64_t setup_sects = get(0x1f1, 1);
    const uint64_t syssize = get(0x1f4, 4);
    EXPECT_EQ((setup_sects + 1) * 512, head()) << "the protected-mode image follows the setup";
    EXPECT_EQ((setup_sects + 1) * 512 + syssize * 16, image_->size());

    const uint64_t release = get(0x20e, 2) + 0x200;
    ASSERT_LT(release, head());
    const char *text = reinterpret_cast<const char *>(image_->data() + release);
    const size_t len = strnlen(text, head() - release);
    EXPECT_GT(len, 0u);
    EXPECT_LT(release + len, head()) << "release text must be NUL-terminated";

    const uint64_t payload_offset = get(0x248, 4);
    const uint64_t payload_length = get(0x24c, 4);
    EXPECT_EQ(head() + payload_offset, sym("payload_start"));
    EXPECT_EQ(payload_length, sym("payload_end") - sym("payload_start"));
    EXPECT_EQ(get(sym("payload_size"), 4), payload_length) << "payload_size word";
    EXPECT_EQ(payload_length, sym("__payload_size"));
    EXPECT_EQ(get(sym("payload_end") - 4, 4), sym("__decoded_size")) << "size trailer";
    EXPECT_EQ(get(sym("decoded_size"), 4), sym("__decoded_size"));
    EXPECT_EQ(get(sym("kernel_memory_span"), 8), sym("__kernel_memory_span"));
    EXPECT_EQ(get(sym("kernel_code_span"), 8), sym("__kernel_code_span"));
    EXPECT_EQ(get(sym("relocation_limit"), 8), sym("__relocation_limit"));

    // init_size: the window holds the kernel's whole memory and, above it, the
    // moved image; the decoded data end the in-place margin below the payload's
    // end, so decoding never overtakes input it has not yet read.
    const uint64_t init_size = get(0x260, 4);
    const uint64_t footprint = sym("image_end") - head();
    EXPECT_EQ(init_size % 0x1000, 0u);
    EXPECT_GE(init_size, footprint);
    const uint64_t moved = init_size - footprint;  // move target - output address
    EXPECT_GE(moved, sym("__kernel_memory_span")) << "the moved image lies above the kernel's memory";
    const uint64_t decoded = sym("__decoded_size");
    EXPECT_GE(moved + (sym("payload_end") - head()), decoded + sym("__payload_inplace_margin"));
    EXPECT_GE(moved + (sym("payload_start") - head()), sym("__payload_decode_lead"));
    const uint64_t needed = std::max({sym("__kernel_memory_span") + footprint, footprint,
                                      decoded + sym("__payload_inplace_margin") + footprint -
                                          (sym("payload_end") - head())});
    EXPECT_LT(init_size, needed + 0x1000) << "init_size larger than the layout needs";

    EXPECT_EQ(head() + get(0x264, 4), sym("compat_handover_entry"));
    const uint64_t ki = head() + get(0x268, 4);
    EXPECT_EQ(ki, sym("kernel_info"));
    EXPECT_EQ(get(ki, 4), 0x506f544cu) << "LToP";
    EXPECT_EQ(get(ki + 4, 4), 16u);
    EXPECT_EQ(get(ki + 8, 4), 16u);
    EXPECT_EQ(get(ki + 12, 4), 0x80000009u);
}

// The real-mode stage's facts, from its own link ("key=value" lines).
std::map<std::string, uint64_t> realmode_facts()
{
    std::map<std::string, uint64_t> facts;
    const char *path = std::getenv("REALMODE_LAYOUT");
    if (!path)
        return facts;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            facts[line.substr(0, eq)] = std::stoull(line.substr(eq + 1), nullptr, 0);
    }
    return facts;
}

TEST_F(image_layout, heap_end_ptr_is_the_real_mode_data_end_plus_its_heap)
{
    auto facts = realmode_facts();
    ASSERT_TRUE(facts.count("bss_end") && facts.count("heap_size") && facts.count("end"))
        << "REALMODE_LAYOUT names no real-mode layout facts";
    const uint64_t heap_end_ptr = get(0x224, 2);
    EXPECT_EQ(heap_end_ptr, facts["bss_end"] + facts["heap_size"]);
    // Past the stage's code and data; room for the 80x25 screen copy with the
    // 512 bytes it leaves free even when a loader's stack starts 0x200 above
    // the value (the stage's 1 KiB of stack then ends 0x200 below it); 1 KiB
    // of stack above it within the segment.
    EXPECT_GE(facts["bss_end"], facts["end"]);
    EXPECT_GE(facts["heap_size"], 2u * 80 * 25 + 512 + 0x200);
    EXPECT_LE(heap_end_ptr + 0x400, 0x10000u);
    // The stage in the file is the one the facts describe.
    EXPECT_EQ(get(facts["end"] - 4, 4), 0x5a5aaa55u) << "setup signature";
}

TEST_F(image_layout, compat_table)
{
    const uint64_t compat = sym("compat_table_start");
    EXPECT_EQ(get(compat, 1), 1u);
    EXPECT_EQ(get(compat + 1, 1), 8u);
    EXPECT_EQ(get(compat + 2, 2), 0x014cu);
    EXPECT_EQ(get(compat + 4, 4), sym("compat_image_entry"));
    EXPECT_EQ(get(compat + 8, 1), 0u) << "end of the table";
    EXPECT_EQ(compat + 0x1000, head());
}

// The firmware's state saved by the 32-bit entries: in the file's initialised
// data (the handover entry clears the zero-initialised area after the record
// may have been written), all zero but native_firmware, which ends it.
TEST_F(image_layout, firmware_bridge_record)
{
    const uint64_t record = sym("firmware_bridge_state");
    EXPECT_GE(record, sym("data_start"));
    EXPECT_LE(record + 41, image_->size()) << "the record lies in the file";
    for (uint64_t i = 0; i < 40; ++i)
        EXPECT_EQ(get(record + i, 1), 0u) << "byte " << i;
    EXPECT_EQ(sym("native_firmware"), record + 40);
    EXPECT_EQ(get(record + 40, 1), 1u);
}

TEST_F(image_layout, distances_the_entries_rely_on)
{
    const uint64_t data = sym("data_start");
    const uint64_t bss = sym("bss_start");
    const uint64_t end = sym("image_end");
    EXPECT_EQ(head() % 0x1000, 0u);
    EXPECT_EQ(sym("boot_entry_32"), head());
    EXPECT_EQ(sym("boot_entry_64"), head() + 0x200);
    EXPECT_EQ(sym("handover_entry_64_place"), sym("compat_handover_entry") + 0x200);
    EXPECT_EQ(sym("payload_start") - head(), get(0x248, 4)) << "payload_offset";
    EXPECT_LT(sym("boot_entry_64"), sym("payload_start")) << "payload follows the 64-bit entry";

    // Descriptor-table register image first in the initialised data, its base
    // the distance to the table, and the table right behind it.
    EXPECT_EQ(sym("boot_gdt_register64"), data);
    EXPECT_EQ(get(data, 2), 0x2fu);
    EXPECT_EQ(get(data + 2, 8), 0x10u);
    EXPECT_EQ(sym("boot_gdt"), data + 0x10);
    const uint64_t gdt[] = {0x2f, 0x00cf9a000000ffff, 0x00af9a000000ffff,
                            0x00cf92000000ffff, 0x0080890000000000, 0};
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_EQ(get(data + 0x10 + 8 * i, 8), gdt[i]) << "descriptor slot " << i;
    EXPECT_EQ(get(sym("native_firmware"), 1), 1u);

    // What the move copies ends where the zero-initialised area starts; the
    // boot stack opens that area; 33 pages of page tables close the image.
    EXPECT_EQ(bss % 0x1000, 0u);
    EXPECT_GE(bss, image_->size());
    EXPECT_EQ(sym("boot_stack_bottom"), bss);
    EXPECT_EQ(sym("boot_stack_top"), bss + 0x4000);
    EXPECT_LE(sym("bss_end"), sym("pgtable_area"));
    EXPECT_EQ(sym("pgtable_area"), end - 33 * 0x1000);
    EXPECT_EQ(sym("pgtable_top_level"), end - 0x1000);
    EXPECT_GE(sym("decoder_arena_start"), bss);
    EXPECT_EQ(sym("decoder_arena_start") % 16, 0u);
    EXPECT_GE(sym("decoder_arena_end") - sym("decoder_arena_start"),
              sym("__payload_decoder_memory") + 32 * sym("__payload_decoder_allocations"));
    EXPECT_LE(sym("decoder_arena_end"), sym("bss_end"));
}

TEST_F(image_layout, link_carries_only_relative_relocations)
{
    for (const auto &r : link_->loaded_relocations())
        EXPECT_EQ(r.type, 8u) << "relocation in " << r.section << " at " << r.offset;
    EXPECT_FALSE(link_->find_section(".interp"));
    EXPECT_FALSE(link_->find_section(".rela.plt"));
    EXPECT_FALSE(link_->find_section(".plt"));
    // Every relocated word lies in the initialised data the move carries along.
    for (const auto &r : link_->loaded_relocations()) {
        EXPECT_GE(r.offset, sym("data_start"));
        EXPECT_LT(r.offset + 8, sym("bss_start") + 1);
    }
}

}  // namespace
