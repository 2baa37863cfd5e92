/*
 * Turns the relocations kept in a linked kernel into three lists of fields to patch when it moves,
 * and converts those lists to and from a block of words. Extraction looks up each relocation's
 * type in a fixed table, finds out whether its symbol moves with the kernel, and combines the two
 * to decide whether the field needs an entry. Fields are gathered from all loaded sections first,
 * then sorted, checked for overlap and split into lists. Encoder and decoder share one framing
 * rule: a zero word ends a list, so no entry may itself be zero.
 */
#include "relocation_lists.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kernel_contract.h"
#include "kernel_layout.h"
#include "tool_support.h"

namespace tools {

using namespace elf;
using contract::refuse;

namespace {

// How a symbol's value behaves when the kernel is shifted: it shifts along, or it stays the same
// number.
enum class target_kind { moving, absolute };

enum class action {
    ignore,        // never needs an entry
    absolute,      // S+A: entry when S moves
    pc_relative,   // S+A-P: entry when S is absolute
    unsupported,   // cannot be expressed at all
};

// A list of 0 is an error only once a field turns out to need an entry. R_X86_64_PC64 against a
// moving symbol therefore passes, while the same type against an absolute symbol is refused.
struct type_rule {
    uint32_t type;
    const char *name;
    action what;
    unsigned width;      // bytes of the patched field
    int list;            // 32 or 64 for absolute, -32 (inverse) for pc_relative, 0 when none exists
};

// One row per x86-64 relocation type the tool knows; anything else is an error.
constexpr type_rule type_rules[] = {
    {R_X86_64_NONE, "R_X86_64_NONE", action::ignore, 0, 0},
    {R_X86_64_64, "R_X86_64_64", action::absolute, 8, 64},
    {R_X86_64_PC32, "R_X86_64_PC32", action::pc_relative, 4, -32},
    {R_X86_64_GOT32, "R_X86_64_GOT32", action::unsupported, 4, 0},
    {R_X86_64_PLT32, "R_X86_64_PLT32", action::pc_relative, 4, -32},
    {R_X86_64_COPY, "R_X86_64_COPY", action::unsupported, 0, 0},
    {R_X86_64_GLOB_DAT, "R_X86_64_GLOB_DAT", action::unsupported, 8, 0},
    {R_X86_64_JUMP_SLOT, "R_X86_64_JUMP_SLOT", action::unsupported, 8, 0},
    {R_X86_64_RELATIVE, "R_X86_64_RELATIVE", action::unsupported, 8, 0},
    {R_X86_64_GOTPCREL, "R_X86_64_GOTPCREL", action::unsupported, 4, 0},
    {R_X86_64_32, "R_X86_64_32", action::absolute, 4, 32},
    {R_X86_64_32S, "R_X86_64_32S", action::absolute, 4, 32},
    {R_X86_64_16, "R_X86_64_16", action::absolute, 2, 0},
    {R_X86_64_PC16, "R_X86_64_PC16", action::pc_relative, 2, 0},
    {R_X86_64_8, "R_X86_64_8", action::absolute, 1, 0},
    {R_X86_64_PC8, "R_X86_64_PC8", action::pc_relative, 1, 0},
    {R_X86_64_DTPMOD64, "R_X86_64_DTPMOD64", action::unsupported, 8, 0},
    {R_X86_64_DTPOFF64, "R_X86_64_DTPOFF64", action::ignore, 8, 0},
    {R_X86_64_TPOFF64, "R_X86_64_TPOFF64", action::ignore, 8, 0},
    {R_X86_64_TLSGD, "R_X86_64_TLSGD", action::unsupported, 4, 0},
    {R_X86_64_TLSLD, "R_X86_64_TLSLD", action::unsupported, 4, 0},
    {R_X86_64_DTPOFF32, "R_X86_64_DTPOFF32", action::ignore, 4, 0},
    {R_X86_64_GOTTPOFF, "R_X86_64_GOTTPOFF", action::unsupported, 4, 0},
    {R_X86_64_TPOFF32, "R_X86_64_TPOFF32", action::ignore, 4, 0},
    {R_X86_64_PC64, "R_X86_64_PC64", action::pc_relative, 8, 0},
    {R_X86_64_GOTOFF64, "R_X86_64_GOTOFF64", action::unsupported, 8, 0},
    {R_X86_64_GOTPC32, "R_X86_64_GOTPC32", action::unsupported, 4, 0},
    {R_X86_64_GOT64, "R_X86_64_GOT64", action::unsupported, 8, 0},
    {R_X86_64_GOTPCREL64, "R_X86_64_GOTPCREL64", action::unsupported, 8, 0},
    {R_X86_64_GOTPC64, "R_X86_64_GOTPC64", action::unsupported, 8, 0},
    {R_X86_64_GOTPLT64, "R_X86_64_GOTPLT64", action::unsupported, 8, 0},
    {R_X86_64_PLTOFF64, "R_X86_64_PLTOFF64", action::unsupported, 8, 0},
    {R_X86_64_SIZE32, "R_X86_64_SIZE32", action::ignore, 4, 0},
    {R_X86_64_SIZE64, "R_X86_64_SIZE64", action::ignore, 8, 0},
    {R_X86_64_GOTPC32_TLSDESC, "R_X86_64_GOTPC32_TLSDESC", action::unsupported, 4, 0},
    {R_X86_64_TLSDESC_CALL, "R_X86_64_TLSDESC_CALL", action::unsupported, 0, 0},
    {R_X86_64_TLSDESC, "R_X86_64_TLSDESC", action::unsupported, 16, 0},
    {R_X86_64_IRELATIVE, "R_X86_64_IRELATIVE", action::unsupported, 8, 0},
    {R_X86_64_RELATIVE64, "R_X86_64_RELATIVE64", action::unsupported, 8, 0},
    {R_X86_64_GOTPCRELX, "R_X86_64_GOTPCRELX", action::unsupported, 4, 0},
    {R_X86_64_REX_GOTPCRELX, "R_X86_64_REX_GOTPCRELX", action::unsupported, 4, 0},
};

// Returns null for a type with no row, which the caller must test before it reads the rule.
const type_rule *rule_for(uint32_t type)
{
    for (const type_rule &r : type_rules)
        if (r.type == type)
            return &r;
    return nullptr;
}

// A field waiting to be sorted. The text in where is built while section and symbol are at hand,
// because the overlap check runs after both are gone.
struct field {
    uint64_t place;
    unsigned width;
    int list;
    std::string where;
};

// Tests against p_filesz, so zero-filled memory past the file contents does not count. Comparing
// by subtraction keeps place + width from wrapping: with p_vaddr 0x1000 and p_filesz 0x100, a
// 4-byte field at 0x10fd has only 3 bytes left and fails.
bool inside_loaded_image(const kernel_layout &k, uint64_t place, uint64_t width)
{
    for (const elf64_phdr &ph : k.loads)
        if (place >= ph.p_vaddr && place - ph.p_vaddr <= ph.p_filesz && ph.p_filesz - (place - ph.p_vaddr) >= width)
            return true;
    return false;
}

// Uses p_memsz, unlike inside_loaded_image, so a section without file contents such as .bss still
// counts as loaded and symbols in it count as moving.
bool section_loaded(const kernel_layout &k, const elf64_shdr &sh)
{
    if (!(sh.sh_flags & SHF_ALLOC))
        return false;
    for (const elf64_phdr &ph : k.loads)
        if (sh.sh_addr >= ph.p_vaddr && sh.sh_addr - ph.p_vaddr <= ph.p_memsz &&
            ph.p_memsz - (sh.sh_addr - ph.p_vaddr) >= sh.sh_size)
            return true;
    return false;
}

}  // namespace

relocation_lists extract_relocation_lists(const elf_file &elf)
{
    // Must come first: the loop below relies on the checks made here, and the segment list and
    // relocation limit used further down come from this result.
    const kernel_layout k = read_kernel_layout(elf);
    const std::string &path = elf.path();
    const auto &sections = elf.sections();
    const auto &symbols = elf.symbols();
    std::vector<field> fields;

    // read_kernel_layout refused allocated (dynamic) relocation sections and
    // a file without a symbol table.
    for (size_t ri = 0; ri < sections.size(); ri++) {
        const elf64_shdr &rs = sections[ri];
        if (rs.sh_type == SHT_REL && rs.sh_size != 0)
            refuse(path, contract::relocated_fields,
                   "relocation section " + printable(elf.section_name(ri)) +
                       " is of type REL; x86-64 kernels carry RELA relocations");
        if (rs.sh_type != SHT_RELA || (rs.sh_flags & SHF_ALLOC))
            continue;
        // sh_info is the index of the section being patched. Index 0 is the null section, and the
        // upper bound protects the lookup that follows.
        if (rs.sh_info == 0 || rs.sh_info >= sections.size())
            fail(path + ": relocation section " + printable(elf.section_name(ri)) +
                 " names no section it applies to");
        const elf64_shdr &target = sections[rs.sh_info];
        const std::string target_name = printable(elf.section_name(rs.sh_info));
        // Fields outside the loaded image are never patched by the image.
        if (!section_loaded(k, target))
            continue;

        for (const elf64_rela &r : elf.relocations(ri)) {
            const uint32_t type = rela_type(r.r_info);
            const uint32_t sym_index = rela_sym(r.r_info);
            if (sym_index >= symbols.size())
                fail(path + ": relocation in " + target_name + " names symbol " + std::to_string(sym_index) +
                     " beyond the symbol table");
            const symbol &s = symbols[sym_index];
            std::string sym_name = printable(s.name);
            // Section symbols usually carry no name of their own, so messages show the name of the
            // section they stand for.
            if (sym_type(s.sym.st_info) == STT_SECTION && s.sym.st_shndx < sections.size())
                sym_name = printable(elf.section_name(s.sym.st_shndx));
            if (sym_name.empty())
                sym_name = "symbol #" + std::to_string(sym_index);
            // In a linked file r_offset is a virtual address, hence the subtraction. It wraps if
            // the address lies below the section, so until the bounds check further down the
            // result serves only as message text.
            const uint64_t offset_in_section = r.r_offset - target.sh_addr;
            const std::string where = "`" + sym_name + "' at " + target_name + "+" + hex(offset_in_section) +
                                      " (" + hex(r.r_offset) + ")";

            const type_rule *rule = rule_for(type);
            if (!rule)
                refuse(path, contract::relocated_fields,
                       "unknown relocation type " + std::to_string(type) + " against " + where);
            // Ignored types leave before the bounds and symbol checks, so a constant such as a
            // symbol size is accepted whatever its symbol is.
            if (rule->what == action::ignore)
                continue;
            if (rule->what == action::unsupported)
                refuse(path, contract::static_link,
                       std::string(rule->name) + " relocation against " + where +
                           " cannot be expressed: it needs a global offset table or dynamic linking, "
                           "which a kernel relocated by the image cannot have");

            // The first test catches a wrapped offset_in_section, and the second keeps the
            // subtraction in the third from wrapping.
            if (r.r_offset < target.sh_addr || offset_in_section > target.sh_size ||
                target.sh_size - offset_in_section < rule->width)
                fail(path + ": " + rule->name + " relocation against " + where + " lies outside its section");

            target_kind kind;
            const uint16_t shndx = s.sym.st_shndx;
            // Symbol 0 means no symbol, so the value is the addend alone. It has to be tested
            // before SHN_UNDEF, because the null entry is undefined and not weak and would be
            // refused there.
            if (sym_index == 0 || shndx == SHN_ABS) {
                kind = target_kind::absolute;
            } else if (shndx == SHN_UNDEF) {
                if (sym_bind(s.sym.st_info) != STB_WEAK)
                    refuse(path, contract::relocated_fields,
                           std::string(rule->name) + " relocation against undefined symbol " + where);
                kind = target_kind::absolute;  // an undefined weak symbol is 0
            } else if (shndx >= SHN_LORESERVE || shndx >= sections.size()) {
                // SHN_ABS was handled above, so this takes the other reserved indexes, such as
                // SHN_COMMON, and numbers past the section table. The next branch can then index
                // sections with shndx.
                refuse(path, contract::relocated_fields,
                       std::string(rule->name) + " relocation against " + where +
                           " whose symbol has an unsupported section index " + hex(shndx));
            } else if (section_loaded(k, sections[shndx])) {
                kind = target_kind::moving;
            } else {
                refuse(path, contract::relocated_fields,
                       std::string(rule->name) + " relocation against " + where + " whose symbol lies in " +
                           printable(elf.section_name(shndx)) + ", a section outside the kernel's loaded image");
            }

            // Only absolute and pc_relative rules get this far. If the kernel moves up by
            // 0x200000, S+A with a moving S grows by 0x200000, while S+A-P with an absolute S
            // shrinks by it, which is why the latter has an inverse list. In the other two
            // pairings the stored value stays right.
            const bool needs_entry = rule->what == action::absolute ? kind == target_kind::moving
                                                                     : kind == target_kind::absolute;
            if (!needs_entry)
                continue;
            // Checked only after needs_entry, so narrow fields whose value does not change are
            // still accepted.
            if (rule->list == 0) {
                if (rule->what == action::absolute)
                    refuse(path, contract::relocated_fields,
                           std::string(rule->name) + " relocation against " + where +
                               " cannot be expressed: a field narrower than 32 bits cannot hold a moving address");
                refuse(path, contract::inverse_fields,
                       std::string(rule->name) + " relocation against " + where +
                           " cannot be expressed: only 32-bit fields holding an absolute value minus a moving "
                           "address can be adjusted");
            }
            // The section may be loaded and yet have no bytes in the file at this place, so the
            // field itself is tested as well.
            if (!inside_loaded_image(k, r.r_offset, rule->width))
                refuse(path, contract::relocated_fields,
                       std::string(rule->name) + " relocation against " + where +
                           " patches a field outside the kernel's loaded file contents");
            // The limit is an offset from kernel_link_virtual, and a field may end exactly on it:
            // with a limit of 0x1000, a 4-byte field at offset 0xffc passes and one at 0xffd is
            // refused.
            if (r.r_offset - kernel_link_virtual + rule->width > k.relocation_limit)
                refuse(path, contract::relocated_fields,
                       std::string(rule->name) + " relocation against " + where +
                           " patches a field beyond __bss_start, where the image accepts no relocation");
            fields.push_back({r.r_offset, rule->width, rule->list, where});
        }
    }

    // Sorting the fields of all three lists together lets the loop below find overlaps between
    // different lists, and leaves each list ascending once they are split.
    std::sort(fields.begin(), fields.end(), [](const field &a, const field &b) { return a.place < b.place; });
    relocation_lists lists;
    for (size_t i = 0; i < fields.size(); i++) {
        const field &f = fields[i];
        // Comparing neighbours is enough, since each field must end at or before the start of the
        // next. An 8-byte field at 0x100 ends at 0x108 and so clashes with one at 0x104; two
        // relocations for the same place clash too.
        if (i > 0 && fields[i - 1].place + fields[i - 1].width > f.place)
            refuse(path, contract::relocated_fields,
                   "relocated fields overlap: " + fields[i - 1].where + " and " + f.where);
        // Keeps the low 32 bits only: a field at 0xffffffff81000010 becomes the entry 0x81000010.
        const uint32_t entry = static_cast<uint32_t>(f.place);
        (f.list == 64 ? lists.list64 : f.list == 32 ? lists.list32 : lists.inverse32).push_back(entry);
    }
    return lists;
}

namespace {

// Shifts out the lowest byte first, so the output is little-endian on any host: 0x81000010 becomes
// 10 00 00 81.
void put_word(std::vector<uint8_t> &out, uint32_t w)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

}  // namespace

// Writes a zero word in front of each list, even an empty one. One 64-bit entry A, no inverse
// entries and 32-bit entries B and C give 0, A, 0, 0, B, C; three empty lists give three zero
// words, 12 bytes.
std::vector<uint8_t> encode_relocation_lists(const relocation_lists &lists)
{
    std::vector<uint8_t> out;
    put_word(out, 0);
    for (uint32_t e : lists.list64)
        put_word(out, e);
    put_word(out, 0);
    for (uint32_t e : lists.inverse32)
        put_word(out, e);
    put_word(out, 0);
    for (uint32_t e : lists.list32)
        put_word(out, e);
    return out;
}

// Walks the words from the end, as the framing demands: the last list has no zero word after it,
// only one before it.
relocation_lists decode_relocation_lists(const std::vector<uint8_t> &block)
{
    if (block.size() % 4 != 0)
        fail("relocation lists are not a whole number of 32-bit words");
    std::vector<uint32_t> words(block.size() / 4);
    if (!block.empty())  // an empty vector's data() may be null
        std::memcpy(words.data(), block.data(), block.size());
    relocation_lists lists;
    size_t cursor = words.size();
    // The reverse of the order in which encode_relocation_lists writes the lists; the two must
    // change together.
    std::vector<uint32_t> *order[] = {&lists.list32, &lists.inverse32, &lists.list64};
    for (std::vector<uint32_t> *list : order) {
        while (cursor > 0 && words[cursor - 1] != 0)
            list->push_back(words[--cursor]);
        // Reaching the start without a zero word means a terminator is absent. An empty block
        // fails here on the first list.
        if (cursor == 0)
            fail("relocation lists end before their three terminating zero words");
        --cursor;  // the zero word
        // The words were collected from last to first, so reversing restores the ascending order.
        std::reverse(list->begin(), list->end());
    }
    // The third zero word must be the very first word of the block. In 5, 0, 0, 0 the cursor stops
    // at 1, and the block is rejected for one extra word.
    if (cursor != 0)
        fail("relocation lists have " + std::to_string(cursor) + " extra words before their first zero word");
    return lists;
}

}  // namespace tools
