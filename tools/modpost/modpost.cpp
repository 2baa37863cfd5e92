// modpost: writes the part of a module that the module build adds to the
// module's own object: the remaining ".modinfo" strings (dependencies, build
// facts, name, version magic), the module record, one "__versions" entry per host
// symbol the object imports, and the host's notes.
//
//   modpost --name NAME --release RELEASE --output OUT.cpp OBJECT.o
//
// Every import must be a symbol the host exports (module/host/include/host/
// exports.def); anything else stops the build here rather than at load time.

#include <elf.h>

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <host/module_format.h>
#include <host/symvers.h>

#include "tool_support.h"

namespace {

constexpr char usage[] =
    "usage: modpost --name NAME --release RELEASE --output OUT.cpp OBJECT.o\n"
    "Writes OUT.cpp, the part of the module NAME that the module build adds to its\n"
    "object OBJECT.o: the remaining module information, the module record, the\n"
    "version CRC of every host symbol it imports and the notes of host RELEASE.\n";

[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "modpost: %s\n", message.c_str());
    std::exit(1);
}

bool in_bounds(u64 offset, u64 size, u64 limit)
{
    u64 end;
    return !__builtin_add_overflow(offset, size, &end) && end <= limit;
}

// The global symbols an ELF64 relocatable object leaves undefined, in symbol
// table order.
std::vector<std::string> undefined_symbols(const std::vector<u8> &file, const std::string &path)
{
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0)
        fail(path + ": not an ELF file");
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_type != ET_REL || eh.e_machine != EM_X86_64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr))
        fail(path + ": not an x86-64 relocatable object");
    u64 table_size = u64(eh.e_shnum) * sizeof(Elf64_Shdr);
    if (!in_bounds(eh.e_shoff, table_size, file.size()))
        fail(path + ": section headers outside the file");
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    std::memcpy(sh.data(), file.data() + eh.e_shoff, table_size);

    std::vector<std::string> names;
    for (const Elf64_Shdr &s : sh) {
        if (s.sh_type != SHT_SYMTAB)
            continue;
        if (s.sh_entsize != sizeof(Elf64_Sym) || !in_bounds(s.sh_offset, s.sh_size, file.size()) ||
            s.sh_link >= sh.size())
            fail(path + ": malformed symbol table");
        const Elf64_Shdr &str = sh[s.sh_link];
        if (!in_bounds(str.sh_offset, str.sh_size, file.size()) || str.sh_size == 0 ||
            file[str.sh_offset + str.sh_size - 1] != 0)
            fail(path + ": malformed string table");
        for (u64 off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, file.data() + s.sh_offset + off, sizeof sym);
            if (sym.st_shndx != SHN_UNDEF || sym.st_name == 0 || ELF64_ST_BIND(sym.st_info) == STB_LOCAL)
                continue;
            if (sym.st_name >= str.sh_size)
                fail(path + ": symbol name outside the string table");
            names.emplace_back(reinterpret_cast<const char *>(file.data() + str.sh_offset + sym.st_name));
        }
    }
    return names;
}

// The release goes into C string literals and an assembler string: keep it to
// characters that need no escaping.
bool plain_text(const std::string &s)
{
    if (s.empty() || s.size() > 64)
        return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._+-~", c)))
            return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (tools::help_requested(argc, argv))
        return tools::print_help(usage);
    std::string name, release, output, object;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--name" || a == "--release" || a == "--output") && i + 1 < argc) {
            (a == "--name" ? name : a == "--release" ? release : output) = argv[++i];
        } else if (!a.empty() && a[0] != '-' && object.empty()) {
            object = a;
        } else {
            return tools::usage_error(usage, "modpost: unexpected argument " + a);
        }
    }
    if (name.empty() || release.empty() || output.empty() || object.empty())
        return tools::usage_error(usage);
    if (!plain_text(name) || name.size() >= MODULE_NAME_LEN)
        fail("module name \"" + name + "\" is not a plain name of fewer than 56 characters");
    if (!plain_text(release))
        fail("host release \"" + release + "\" must be 1-64 letters, digits or ._+-~");

    std::ifstream in(object, std::ios::binary);
    if (!in)
        fail("cannot read " + object);
    std::vector<u8> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::vector<std::string> imports;
    bool undefined = false;
    for (const std::string &sym : undefined_symbols(file, object)) {
        if (sym == "__this_module")
            continue; // written below
        u64 crc;
        if (!host_symbol_crc(sym.c_str(), &crc)) {
            std::fprintf(stderr, "modpost: ERROR: \"%s\" [%s] undefined!\n", tools::printable(sym).c_str(),
                         name.c_str());
            undefined = true;
            continue;
        }
        if (sym.size() >= MODULE_NAME_LEN)
            fail("symbol name too long for __versions: " + tools::printable(sym));
        imports.push_back(sym);
    }
    if (undefined)
        return 1;

    std::string out;
    out += "// Written by modpost for the module \"" + name + "\"; do not edit.\n";
    out += "#include <host/module_format.h>\n#include <host/module_info.h>\n\n";
    out += "extern \"C\" int init_module(void);\nextern \"C\" void cleanup_module(void);\n\n";
    out += "MODULE_INFO_STRING(depends, \"depends=\");\n";
    out += "MODULE_INFO_STRING(retpoline, \"retpoline=Y\");\n";
    out += "MODULE_INFO_STRING(intree, \"intree=Y\");\n";
    out += "MODULE_INFO_STRING(name, \"name=" + name + "\");\n";
    out += "MODULE_INFO_STRING(vermagic, \"vermagic=" + release + "\" HOST_VERMAGIC_SUFFIX);\n\n";
    out += "extern \"C\" {\nmodule __this_module\n"
           "    __attribute__((section(\".gnu.linkonce.this_module\"), aligned(64))) = {\n"
           "    .name = \"" + name + "\",\n    .init = init_module,\n    .exit = cleanup_module,\n};\n}\n\n";
    out += "static const modversion_info module_versions[] asm(\"____versions\")\n"
           "    __attribute__((section(\"__versions\"), used, aligned(8))) = {\n";
    char line[160];
    u64 layout_crc = 0;
    host_symbol_crc("module_layout", &layout_crc);
    std::snprintf(line, sizeof line, "    {0x%08llx, \"module_layout\"},\n", (unsigned long long)layout_crc);
    out += line;
    for (const std::string &sym : imports) {
        u64 crc = 0;
        host_symbol_crc(sym.c_str(), &crc);
        std::snprintf(line, sizeof line, "    {0x%08llx, \"%s\"},\n", (unsigned long long)crc, sym.c_str());
        out += line;
    }
    out += "};\n\n";
    // Notes: owner name (with its NUL) and value are each padded to 4 bytes.
    out += "asm(\".pushsection .note.Orvek, \\\"a\\\", @note\\n\"\n"
           "    \".balign 4\\n\"\n"
           "    \".long 6, 4, " + std::to_string(HOST_NOTE_FLAGS) + "\\n\"\n"
           "    \".asciz \\\"Orvek\\\"\\n.balign 4\\n.long 0\\n\"\n"
           "    \".long 6, " + std::to_string(release.size() + 1) + ", " +
           std::to_string(HOST_NOTE_RELEASE) + "\\n\"\n"
           "    \".asciz \\\"Orvek\\\"\\n.balign 4\\n\"\n"
           "    \".asciz \\\"" + release + "\\\"\\n.balign 4\\n\"\n"
           "    \".popsection\");\n";
    static_assert(sizeof(HOST_NOTE_OWNER) == 6);

    std::ofstream o(output, std::ios::binary | std::ios::trunc);
    o << out;
    if (!o.flush())
        fail("cannot write " + output);
    return 0;
}
