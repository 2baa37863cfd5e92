/*
 * Checks the relocation lists drawn from a kernel ELF file, and how the two command-line tools
 * refuse kernels they cannot handle. The list tests run the tool on the good fixture, parse its
 * output and compare it with lists derived independently from readelf and nm. The refusal tests
 * run the tools on deliberately broken kernels and look at exit code, message and leftover files.
 * One case table serves both the refusals and the comparison with the README, so a rule, its
 * README bullet and its test case have to change together. Outputs go to the scratch directory and
 * are deleted before the refusal checks that look for them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>

#include "elf64.h"

#include "tool_test_support.h"

namespace {

using namespace tool_test;

// Lowest address a list entry may restore to.
constexpr uint64_t link_virtual = 0xFFFFFFFF81000000ull;

std::string scratch(const std::string &name)
{
    return std::string(TEST_SCRATCH_DIR) + "/" + name;
}

// Runs the tool on a kernel and parses the file it wrote. The exit code check does not stop the
// test; if no file was written, read_bytes throws and ends it.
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
        // ADD_FAILURE does not leave the function, so the unknown section is tested again here
        // before place is used. Sections without the alloc flag are not in memory at run time and
        // need no entry.
        if (!place || !place->alloc)
            continue;
        const symbol_info &s = e.symbols.at(r.symbol);
        // These symbols keep their value when the kernel moves: the null symbol with index 0,
        // absolute symbols, and undefined weak ones, which resolve to zero.
        const bool absolute = r.symbol == 0 || s.ndx == "ABS" || (s.ndx == "UND" && s.bind == "WEAK");
        if (!absolute) {
            // For the remaining symbols ndx is a decimal section index. A strong undefined symbol
            // has the text UND here, which makes stoul throw and fails the test.
            const section_info &target = e.sections.at(std::stoul(s.ndx));
            EXPECT_TRUE(target.alloc) << s.name;
        }
        // Keeps the low 32 bits: 0xFFFFFFFF81000040 becomes 0x81000040, and sign extension brings
        // the full address back.
        const uint32_t entry = static_cast<uint32_t>(r.offset);
        if (r.type == "R_X86_64_64") {
            // The field holds a full address, which changes only if its target moves with the
            // kernel.
            if (!absolute)
                want.list64.push_back(entry);
        } else if (r.type == "R_X86_64_32" || r.type == "R_X86_64_32S") {
            if (!absolute)
                want.list32.push_back(entry);
        } else if (r.type == "R_X86_64_PC32" || r.type == "R_X86_64_PLT32") {
            // The field holds target minus place. If both move, the difference stays the same and
            // no entry is needed. If the target is fixed and the kernel moves up by 0x200000, the
            // difference shrinks by 0x200000, hence a list of its own for fields adjusted the
            // opposite way.
            if (absolute)
                want.inverse32.push_back(entry);
        } else if (r.type == "R_X86_64_PC64") {
            // A 64-bit relative field whose target moves along needs no entry, and no list exists
            // for one with a fixed target.
            EXPECT_FALSE(absolute) << "fixture holds a PC64 field against an absolute symbol";
        } else {
            ADD_FAILURE() << "fixture holds an unexpected " << r.type << " at " << std::hex << r.offset;
        }
    }
    // readelf prints relocations section by section, while the comparison expects address order
    // within a list. The dropped upper bits are the same for all kernel addresses, so sorting the
    // 32-bit values is enough.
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
    // Without entries of all three kinds, the equalities above could hold for empty lists and
    // prove nothing.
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

// Uses labels in the fixture as a second opinion beside the readelf-based test: the prefix of a
// label at a field says which list must hold the field's address.
TEST(RelocationLists, LabelledFieldsLandInTheListTheyName)
{
    const elf_listing e = list_elf(TOOLS_FIXTURE_GOOD);
    const lists got = run_relocs(TOOLS_FIXTURE_GOOD, "labels.lists");
    const auto in = [](const std::vector<uint32_t> &l, uint32_t v) {
        return std::find(l.begin(), l.end(), v) != l.end();
    };
    int checked = 0;
    for (const auto &[name, value] : e.nm) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (name.rfind("want_", 0) != 0)
            continue;
        const uint32_t entry = static_cast<uint32_t>(value);
        // Membership is looked up in all three lists, because a field that also appears in a
        // second list would be adjusted twice. A want_ label with none of the three known prefixes
        // marks a field that must be in no list.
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
    // Fails if the labels vanish from the fixture or are renamed, when the loop would otherwise
    // pass without testing anything.
    EXPECT_GE(checked, 20);

    // Every entry restores, by sign extension, an address inside the part of
    // the kernel the image may patch.
    const uint64_t limit = e.nm.at("__bss_start");
    for (auto *l : {&got.list64, &got.inverse32, &got.list32})
        for (uint32_t entry : *l) {
            // The cast to int32_t makes the widening copy the sign bit: 0x81000040 becomes
            // 0xFFFFFFFF81000040.
            const uint64_t place = uint64_t(int64_t(int32_t(entry)));
            EXPECT_GE(place, link_virtual);
            EXPECT_LT(place, limit);
        }
}

struct failing_case {
    const char *fixture;
    // Pieces that must all occur somewhere in the output, in any order.
    std::vector<std::string> message_parts;
};

// Builds the place as the tool prints it, section plus hexadecimal offset. A label 8 bytes into
// .data gives ".data+0x8". Taking the address from the fixture keeps the expectation right when
// its layout changes. The label and section must both exist: at() throws for a missing label, and
// the section pointer is dereferenced unchecked.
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
        // A file left by the previous case would make the absence checks below fail wrongly.
        std::remove(out.c_str());
        const command_result r = run(std::string(BOOT_RELOCS_TOOL) + " " + c.fixture + " " + out);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.output.find("boot_relocs: error: "), std::string::npos) << r.output;
        for (const std::string &part : c.message_parts)
            EXPECT_NE(r.output.find(part), std::string::npos) << "missing '" << part << "' in: " << r.output;
        EXPECT_FALSE(file_exists(out));
        // The temporary file must be gone as well, not just the final name.
        EXPECT_FALSE(file_exists(out + ".tmp"));
    }
}

// One kernel per broken rule (or way of breaking it), built by the test
// CMake file; `rule` is the name the README gives the rule, nullptr for a
// file that is refused before any rule applies.
struct contract_case {
    // Path given to both tools as the kernel. It need not be an ELF file: one case passes a C
    // header, another a path that does not exist.
    const char *fixture;
    const char *rule;
    // Texts that both tools must print, since the same list is checked against each tool's error
    // output.
    std::vector<std::string> message_parts;
};

const std::vector<contract_case> &contract_cases()
{
    // The rule strings are compared literally with the README's bullet names, so a change in
    // wording on one side breaks the match. A rule may have several cases, one for each way of
    // breaking it.
    static const std::vector<contract_case> cases = {
        {TOOLS_FIXTURE_SHARED_KERNEL, "ELF type", {"position-independent (ET_DYN)"}},
        {FIXTURE_PAYLOAD_HEADER, "ELF type", {"not an ELF file"}},
        {TOOLS_FIXTURE_BAD_SHARED_CALL, "static link", {"dynamic section (.dynamic)"}},
        {TOOLS_FIXTURE_BAD_INTERP, "static link", {"program-interpreter section (.interp)"}},
        {TOOLS_FIXTURE_BAD_IFUNC, "static link", {"dynamic relocations (.rela"}},
        {TOOLS_FIXTURE_BAD_GOT, "static link", {"GOTPCREL", "`fixture_target'", "global offset table"}},
        {TOOLS_FIXTURE_RODATA_OFF_LINK, "link addresses",
         {"segment at physical 0x1300000 has virtual address 0xffffffff81200000"}},
        {TOOLS_FIXTURE_SMALL_ALIGNMENT, "segment alignment", {"alignment 0x1000", "2 MiB"}},
        {TOOLS_FIXTURE_VIRTUAL_ENTRY, "entry point", {"entry point 0xffffffff81", "physical address"}},
        {TOOLS_FIXTURE_NO_EMIT_RELOCS, "relocations kept", {"no relocation section", "--emit-relocs"}},
        {TOOLS_FIXTURE_STRIPPED, "symbol table", {"no symbol table", "stripped"}},
        {TOOLS_FIXTURE_FAR_DATA, "segment placement", {"beyond the end of the file"}},
        {TOOLS_FIXTURE_DATA_MOVED_FIRST, "segment placement",
         {"segment at physical 0x1400000 would overwrite the file bytes of the segment at physical 0x1200000"}},
        {TOOLS_FIXTURE_NO_RODATA_SYMBOL, "boundary symbols", {"__start_rodata (or __rodata_start) is missing"}},
        {TOOLS_FIXTURE_ABSOLUTE_TEXT, "boundary symbols", {"symbol _text is absolute (SHN_ABS)"}},
        {TOOLS_FIXTURE_ABSOLUTE_RODATA, "boundary symbols", {"symbol __start_rodata is absolute (SHN_ABS)"}},
        {TOOLS_FIXTURE_ABSOLUTE_BSS, "boundary symbols", {"symbol __bss_start is absolute (SHN_ABS)"}},
        {TOOLS_FIXTURE_ABSOLUTE_END, "boundary symbols", {"symbol _end is absolute (SHN_ABS)"}},
        {TOOLS_FIXTURE_TEXT_NOT_FIRST, "boundary symbols", {"first byte", "found 0xffffffff81000040"}},
        {TOOLS_FIXTURE_RODATA_AFTER_BSS, "boundary symbols", {"out of order"}},
        {TOOLS_FIXTURE_END_BEFORE_BSS, "boundary symbols", {"beyond _end"}},
        {TOOLS_FIXTURE_BAD_16BIT, "relocated fields", {"R_X86_64_16", "narrower than 32 bits"}},
        {TOOLS_FIXTURE_BAD_BEYOND_BSS, "relocated fields", {"R_X86_64_64", "beyond __bss_start"}},
        {TOOLS_FIXTURE_BAD_UNDEFINED, "relocated fields", {"undefined symbol `fixture_nowhere'"}},
        {TOOLS_FIXTURE_BAD_OVERLAP, "relocated fields", {"relocated fields overlap"}},
        {TOOLS_FIXTURE_BAD_UNLOADED_TARGET, "relocated fields",
         {"lies in .fixture_notes, a section outside the kernel's loaded image"}},
        {TOOLS_FIXTURE_BAD_PC64_ABSOLUTE, "inverse fields", {"R_X86_64_PC64", "`fixture_absolute'"}},
        {"/nonexistent/kernel.elf", nullptr, {"cannot open /nonexistent/kernel.elf"}},
    };
    return cases;
}

void remove_file(const std::string &path)
{
    std::remove(path.c_str());
    std::remove((path + ".tmp").c_str());
}

// Counterpart of remove_file(): looks for the same two names, the output and its temporary file.
bool left_behind(const std::string &path)
{
    return file_exists(path) || file_exists(path + ".tmp");
}

TEST(KernelContract, EachBrokenRuleIsRefusedByBothToolsNamingItAndWritingNothing)
{
    const std::string lists = scratch("contract.lists"), payload = scratch("contract.bin"),
                      header = scratch("contract.h"), ldscript = scratch("contract.ld");
    for (const contract_case &c : contract_cases()) {
        SCOPED_TRACE(c.fixture);
        // Done for each case, so a file found afterwards was written by this case and not by an
        // earlier one.
        for (const std::string &out : {lists, payload, header, ldscript})
            remove_file(out);
        const split_result relocs = run_split(std::string(BOOT_RELOCS_TOOL) + " " + c.fixture + " " + lists);
        // The lists are those the good fixture is packed with, so the kernel is the faulty input.
        const split_result pack = run_split(std::string(BOOT_PAYLOAD_TOOL) + " --kernel " + c.fixture +
                                            " --relocs " + FIXTURE_RELOCS_BIN + " --payload " + payload +
                                            " --header " + header + " --ldscript " + ldscript);
        for (const auto &[tool, r] : {std::pair{"boot_relocs", relocs}, std::pair{"boot_payload", pack}}) {
            SCOPED_TRACE(tool);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_TRUE(r.out.empty()) << r.out;
            // One line: "TOOL: error: " and the message, which names the rule.
            EXPECT_EQ(r.err.rfind(std::string(tool) + ": error: ", 0), 0u) << r.err;
            // The first line feed being the last character means exactly one line. For empty text
            // both sides would be the same wrapped value, which is why the prefix check above
            // matters.
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
            // The rule must close the message, as in " (kernel contract: entry point)" followed by
            // the line feed. A file refused before any rule applies must not mention the contract
            // at all.
            if (c.rule)
                EXPECT_NE(r.err.find(std::string(" (kernel contract: ") + c.rule + ")\n"), std::string::npos)
                    << r.err;
            else
                EXPECT_EQ(r.err.find("kernel contract"), std::string::npos) << r.err;
            for (const std::string &part : c.message_parts)
                EXPECT_NE(r.err.find(part), std::string::npos) << "missing '" << part << "' in: " << r.err;
        }
        for (const std::string &out : {lists, payload, header, ldscript})
            EXPECT_FALSE(left_behind(out)) << out;
    }
}

// The rules are the bold names of the bullets of the README's "Kernel
// contract" list, up to the part on what the tools cannot check.
std::set<std::string> readme_contract_rules()
{
    const std::vector<uint8_t> bytes = read_bytes(README_PATH);
    const std::string text(bytes.begin(), bytes.end());
    const size_t start = text.find("\n## Kernel contract\n");
    // Searching from start keeps an earlier occurrence of the phrase from cutting the section off;
    // if start was not found, this search finds nothing either.
    const size_t end = text.find("\nWhat the tools cannot check", start);
    EXPECT_NE(start, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    std::set<std::string> rules;
    // The expectations above only record the failure. Without this return, substr would throw on a
    // missing start.
    if (start == std::string::npos || end == std::string::npos)
        return rules;
    const std::string section = text.substr(start, end - start);
    // Each match begins at the line feed before a bullet. The marker is 5 characters long, so the
    // name starts at at + 5 and runs to the closing "**:"; a bullet "- **entry point**: ..."
    // yields "entry point".
    for (size_t at = section.find("\n- **"); at != std::string::npos; at = section.find("\n- **", at + 1)) {
        const size_t name = at + 5, close = section.find("**:", name);
        EXPECT_NE(close, std::string::npos) << section.substr(at, 40);
        if (close != std::string::npos)
            rules.insert(section.substr(name, close - name));
    }
    return rules;
}

TEST(KernelContract, ReadmeRulesAndRefusalsMatchOneToOne)
{
    std::set<std::string> refused;
    for (const contract_case &c : contract_cases())
        if (c.rule)
            refused.insert(c.rule);
    const std::set<std::string> listed = readme_contract_rules();
    // Catches a README whose bullets changed form, so that few or none are recognised.
    EXPECT_GE(listed.size(), 10u);
    // Checked in both directions: a documented rule without a case fails here, and a case naming
    // an undocumented rule fails in the next loop.
    for (const std::string &rule : listed)
        EXPECT_TRUE(refused.count(rule)) << "the README's rule '" << rule << "' has no refusal case";
    for (const std::string &rule : refused)
        EXPECT_TRUE(listed.count(rule)) << "refusals name the rule '" << rule << "', which the README lacks";
}

// A section or symbol name is printed escaped, so a name holding a line feed
// or another control byte cannot split or garble the message.
TEST(ToolMessages, NamesFromTheFileArePrintedEscaped)
{
    using namespace tools::elf;
    // This fixture is refused with a message that names both a symbol and a section, so one run
    // shows how both are printed. Its names are changed in memory and written out as a new file.
    std::vector<uint8_t> b = read_bytes(TOOLS_FIXTURE_BAD_16BIT);
    // Copies header number i out with memcpy, since the byte buffer promises no alignment for the
    // struct. i must be below e_shnum.
    const auto get_shdr = [&](size_t i) {
        elf64_ehdr eh;
        std::memcpy(&eh, b.data(), sizeof eh);
        elf64_shdr sh;
        std::memcpy(&sh, b.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        return sh;
    };
    elf64_ehdr eh;
    std::memcpy(&eh, b.data(), sizeof eh);
    // e_shstrndx is the index of the string table that holds the section names; sh_name is an
    // offset into it.
    const elf64_shdr names = get_shdr(eh.e_shstrndx);
    bool renamed_section = false, renamed_symbol = false;
    for (size_t i = 0; i < eh.e_shnum; i++) {
        const elf64_shdr sh = get_shdr(i);
        // Points into b itself, so writing through it edits the file image. Replacing single bytes
        // keeps the length, and no offset in the file has to change.
        char *name = reinterpret_cast<char *>(b.data() + names.sh_offset + sh.sh_name);
        if (std::strcmp(name, ".data") == 0) {
            name[2] = '\n';  // ".d\nta"
            renamed_section = true;
        }
        if (sh.sh_type != SHT_SYMTAB)
            continue;
        // sh_link of a symbol table gives the index of the string table with its symbol names.
        const elf64_shdr strtab = get_shdr(sh.sh_link);
        for (uint64_t off = 0; off < sh.sh_size; off += sizeof(elf64_sym)) {
            elf64_sym sym;
            std::memcpy(&sym, b.data() + sh.sh_offset + off, sizeof sym);
            char *sym_name = reinterpret_cast<char *>(b.data() + strtab.sh_offset + sym.st_name);
            if (std::strcmp(sym_name, "fixture_target") == 0) {
                sym_name[7] = '\x1b';  // "fixture<ESC>target"
                // The backslash is the escape character of the output, so it must be escaped too;
                // otherwise a name could imitate an escaped byte.
                sym_name[8] = '\\';    // "fixture<ESC>\arget"
                renamed_symbol = true;
            }
        }
    }
    // If the fixture lost either name, the checks below would be looking at an ordinary message.
    ASSERT_TRUE(renamed_section && renamed_symbol);
    const std::string kernel = scratch("odd_names.elf");
    {
        // The inner scope closes the stream, so all bytes are in the file before the tool opens
        // it.
        std::ofstream out(kernel, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    }
    const split_result r = run_split(std::string(BOOT_RELOCS_TOOL) + " " + kernel + " " + scratch("odd.lists"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    // The line feed appears as \x0a, followed by the rest of the section name, "ta"; the escape
    // byte and the backslash appear as \x1b and \x5c.
    EXPECT_NE(r.err.find("`fixture\\x1b\\x5carget' at .d\\x0ata+0x8"), std::string::npos) << r.err;
}

}  // namespace
