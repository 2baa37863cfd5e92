/*
 * Damages copies of a good kernel file, one field at a time, and checks that the ELF reader or the
 * relocation extraction refuses each with a tool_error that names the reason. The helpers read and
 * write structures at byte offsets and find the sections to damage, for which they rely on headers
 * that are still intact. The last test checks lookups by name and the relocations of loaded
 * sections, editing one image in steps.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "elf_file.h"
#include "relocation_lists.h"
#include "tool_support.h"
#include "tool_test_support.h"

namespace {

using tools::elf::elf64_ehdr;
using tools::elf::elf64_rela;
using tools::elf::elf64_shdr;

std::vector<uint8_t> good_bytes()
{
    return tool_test::read_bytes(TOOLS_FIXTURE_GOOD);
}

// Copies the value out, because an offset in the byte vector need not be aligned for T. Nothing
// checks the range: off + sizeof(T) must lie within the vector.
template <typename T>
T get(const std::vector<uint8_t> &b, size_t off)
{
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// T decides how many bytes are overwritten, so callers name it: put<uint16_t> with 3 writes 03 00
// and leaves the next field alone.
template <typename T>
void put(std::vector<uint8_t> &b, size_t off, T v)
{
    std::memcpy(b.data() + off, &v, sizeof v);
}

// Offset of the section header of the first section of the given type.
size_t section_header_of_type(const std::vector<uint8_t> &b, uint32_t type)
{
    const auto eh = get<elf64_ehdr>(b, 0);
    for (size_t i = 0; i < eh.e_shnum; i++) {
        const size_t off = eh.e_shoff + i * sizeof(elf64_shdr);
        if (get<elf64_shdr>(b, off).sh_type == type)
            return off;
    }
    // Reached only if the fixture lacks such a section. The exception then fails the test instead
    // of letting it damage some other place.
    throw std::runtime_error("no such section");
}

// Offset of the first relocation of the first non-allocated RELA section
// that applies to an allocated one.
size_t first_loaded_rela(const std::vector<uint8_t> &b)
{
    const auto eh = get<elf64_ehdr>(b, 0);
    for (size_t i = 0; i < eh.e_shnum; i++) {
        const auto sh = get<elf64_shdr>(b, eh.e_shoff + i * sizeof(elf64_shdr));
        if (sh.sh_type != tools::elf::SHT_RELA || sh.sh_size == 0)
            continue;
        // For a RELA section sh_info is the index of the section its relocations apply to.
        const auto target = get<elf64_shdr>(b, eh.e_shoff + sh.sh_info * sizeof(elf64_shdr));
        if (target.sh_flags & tools::elf::SHF_ALLOC)
            return sh.sh_offset;
    }
    throw std::runtime_error("no relocations");
}

struct corruption {
    const char *name;
    // Edits the bytes in place and may also shorten them. The message is only a part of the
    // expected text, searched for in what the exception says.
    std::function<void(std::vector<uint8_t> &)> apply;
    const char *message;
};

TEST(ElfReader, MalformedFilesAreRefusedWithAReason)
{
    // The fixed offsets are fields of the ELF header: 0x10 type, 0x12 machine, 0x20 and 0x28 the
    // two table offsets, 0x3C the section count, 0x3E the name table's index. In the wrapping
    // cases offset plus size overflows: 2^64 - 17 plus a 56-byte program header gives 39, which a
    // plain comparison with the file size would accept.
    const corruption cases[] = {
        {"truncated header", [](auto &b) { b.resize(63); }, "not an ELF file"},
        {"32-bit class", [](auto &b) { b[4] = 1; }, "64-bit little-endian"},
        {"other machine", [](auto &b) { put<uint16_t>(b, 0x12, 3); }, "not an x86-64"},
        {"position-independent", [](auto &b) { put<uint16_t>(b, 0x10, 3); }, "ET_DYN"},
        {"program headers past the end", [](auto &b) { put<uint64_t>(b, 0x20, b.size() - 8); },
         "program-header table"},
        {"program-header offset wraps", [](auto &b) { put<uint64_t>(b, 0x20, ~uint64_t(0) - 16); },
         "program-header table"},
        {"section headers past the end", [](auto &b) { put<uint16_t>(b, 0x3C, 0xFFF0); }, "section-header table"},
        {"section-header offset wraps", [](auto &b) { put<uint64_t>(b, 0x28, ~uint64_t(0) - 60); },
         "section-header table"},
        {"no section headers (stripped of them)",
         [](auto &b) {
             put<uint64_t>(b, 0x28, 0);
             // Offset and count both become 0, which is a consistent file without sections. The
             // complaint is therefore about the symbol table and not about a table out of bounds.
             put<uint16_t>(b, 0x3C, 0);
         },
         "no symbol table: the kernel was stripped of them (kernel contract: symbol table)"},
        {"no section-name table", [](auto &b) { put<uint16_t>(b, 0x3E, 0xFFF0); }, "section-name string table"},
        {"section contents past the end",
         [](auto &b) { put<uint64_t>(b, section_header_of_type(b, tools::elf::SHT_SYMTAB) + 0x20, b.size()); },
         "lies outside the file"},
        {"symbol size wrong",
         [](auto &b) { put<uint64_t>(b, section_header_of_type(b, tools::elf::SHT_SYMTAB) + 0x38, 16); },
         "24 bytes"},
        {"symbol name outside its table",
         [](auto &b) {
             const auto symtab = get<elf64_shdr>(b, section_header_of_type(b, tools::elf::SHT_SYMTAB));
             // The first symbol is the empty one, so 24 bytes further begins the second, whose
             // first field is the offset of its name.
             put<uint32_t>(b, symtab.sh_offset + 24, 0xFFFFFFF0u);
         },
         "symbol name lies outside"},
    };
    for (const corruption &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = good_bytes();
        c.apply(b);
        try {
            // The constructor alone has to find the damage; no method is called on the object.
            tools::elf::elf_file f(std::move(b), "k.elf");
            ADD_FAILURE() << "accepted";
        } catch (const tools::tool_error &e) {
            EXPECT_NE(std::string(e.what()).find("k.elf: "), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(ElfReader, MalformedRelocationsAreRefusedWithAReason)
{
    // In a record the offset comes first, then r_info with the symbol index in its upper half and
    // the type in its lower. Each case spoils one of the three and keeps the others valid.
    const corruption cases[] = {
        {"symbol index beyond the table",
         [](auto &b) {
             const size_t off = first_loaded_rela(b) + offsetof(elf64_rela, r_info);
             // Reading 32 bits at this offset yields the lower half, so a type of 2 would give
             // 0x00FFFFFF00000002.
             put<uint64_t>(b, off, (uint64_t(0xFFFFFF) << 32) | get<uint32_t>(b, off));
         },
         "beyond the symbol table"},
        {"unknown type",
         [](auto &b) {
             const size_t off = first_loaded_rela(b) + offsetof(elf64_rela, r_info);
             put<uint64_t>(b, off, (get<uint64_t>(b, off) & ~uint64_t(0xFFFFFFFF)) | 200);
         },
         "unknown relocation type 200"},
        {"field outside its section",
         [](auto &b) { put<uint64_t>(b, first_loaded_rela(b), 0xFFFFFFFF81FFFFF0ull); }, "outside its section"},
    };
    for (const corruption &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = good_bytes();
        c.apply(b);
        try {
            const tools::elf::elf_file f(std::move(b), "k.elf");
            (void)tools::extract_relocation_lists(f);
            ADD_FAILURE() << "accepted";
        } catch (const tools::tool_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace

namespace {

// The image assembler's view: a link made at 0 as a shared object, its
// sections and symbols found by name, the relocations its loaded part carries.
TEST(ElfReader, ImageLinkViewFindsSectionsSymbolsAndLoadedRelocations)
{
    std::vector<uint8_t> b = good_bytes();
    // The same type is refused in the table of malformed files; here the extra constructor
    // argument allows it. The bytes are copied, not moved, because they are edited again below.
    put<uint16_t>(b, 0x10, tools::elf::ET_DYN);
    const tools::elf::elf_file f(b, "k.elf", tools::elf::elf_kind::executable_or_position_independent);
    ASSERT_TRUE(f.find_section(".text"));
    EXPECT_EQ(f.section_name(*f.find_section(".text")), ".text");
    EXPECT_FALSE(f.find_section(".interp"));
    EXPECT_EQ(f.symbol_value("__start_rodata"), f.find_symbol("__start_rodata")->st_value);
    try {
        (void)f.symbol_value("no_such_symbol");
        ADD_FAILURE() << "found a missing symbol";
    } catch (const tools::tool_error &e) {
        EXPECT_NE(std::string(e.what()).find("symbol no_such_symbol missing"), std::string::npos) << e.what();
    }
    // The fixture's relocation sections are not loaded, so none count.
    EXPECT_TRUE(f.loaded_relocations().empty());

    // Marked allocated, the first RELA section's records are reported with
    // their section, offset, type and symbol.
    const size_t rela_hdr = section_header_of_type(b, tools::elf::SHT_RELA);
    auto sh = get<elf64_shdr>(b, rela_hdr);
    // Only the flag in the header changes. The records stay where they are, so the same bytes now
    // count as loaded.
    sh.sh_flags |= tools::elf::SHF_ALLOC;
    put(b, rela_hdr, sh);
    const tools::elf::elf_file g(b, "k.elf", tools::elf::elf_kind::executable_or_position_independent);
    // Turns the header's place in the file back into a section index: its distance from the start
    // of the table, divided by the size of one header.
    const size_t index = (rela_hdr - get<elf64_ehdr>(b, 0).e_shoff) / sizeof(elf64_shdr);
    const auto records = g.relocations(index);
    const auto loaded = g.loaded_relocations();
    // The sizes can be equal because no other relocation section is allocated, as the empty list
    // above showed.
    ASSERT_EQ(loaded.size(), records.size());
    ASSERT_FALSE(loaded.empty());
    EXPECT_EQ(loaded[0].section, g.section_name(index));
    EXPECT_EQ(loaded[0].offset, records[0].r_offset);
    EXPECT_EQ(loaded[0].type, tools::elf::rela_type(records[0].r_info));
    EXPECT_EQ(loaded[0].symbol, tools::elf::rela_sym(records[0].r_info));

    // A partial record is refused.
    sh.sh_size -= 8;
    put(b, rela_hdr, sh);
    // Construction still succeeds; the size is refused only when the relocations are read.
    const tools::elf::elf_file h(b, "k.elf", tools::elf::elf_kind::executable_or_position_independent);
    EXPECT_THROW((void)h.loaded_relocations(), tools::tool_error);
}

}  // namespace
