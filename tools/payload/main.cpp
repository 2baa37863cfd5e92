// boot_payload --kernel KERNEL.elf --relocs LISTS.bin --payload OUT.bin
//              --header OUT.h --ldscript OUT.ld
// Packs a kernel proper and its relocation lists into the image's payload and
// writes the payload's build constants as a C header and a linker-script
// fragment.
#include <cstring>
#include <string>

#include "payload_packer.h"
#include "tool_support.h"

namespace {

constexpr char usage[] =
    "usage: boot_payload --kernel KERNEL.elf --relocs LISTS.bin --payload OUT.bin\n"
    "                    --header OUT.h --ldscript OUT.ld\n"
    "Packs KERNEL.elf, a kernel proper that meets the kernel contract (README.md), and\n"
    "its relocation lists (written by boot_relocs) into the image's payload OUT.bin,\n"
    "and writes the payload's build constants as a C header and as linker-script\n"
    "symbols. A kernel that breaks the contract is refused with the rule it breaks\n"
    "(exit code 1) and no output is written.\n";

int payload_main(int argc, char **argv)
{
    if (tools::help_requested(argc, argv))
        return tools::print_help(usage);
    std::string kernel, relocs, payload, header, ldscript;
    // Ties each flag to the variable it fills, so parsing and the check for missing options work
    // from the same list. An empty string stands for "not given".
    const struct {
        const char *flag;
        std::string *value;
    } options[] = {{"--kernel", &kernel}, {"--relocs", &relocs}, {"--payload", &payload},
                   {"--header", &header}, {"--ldscript", &ldscript}};
    for (int i = 1; i < argc; i++) {
        bool known = false;
        for (const auto &o : options) {
            if (std::strcmp(argv[i], o.flag) != 0)
                continue;
            // The argument after a flag is taken as its value even if it looks like a flag: in
            // `--kernel --relocs x`, the kernel path becomes "--relocs" and "x" is then refused as
            // unknown.
            if (i + 1 >= argc)
                return tools::usage_error(usage, std::string("boot_payload: ") + o.flag + " needs a value");
            // Only a non-empty earlier value counts as a repeat. `--kernel ""` is accepted here
            // but reported as missing after the loop.
            if (!o.value->empty())
                return tools::usage_error(usage, std::string("boot_payload: ") + o.flag + " given twice");
            *o.value = argv[++i];
            known = true;
            break;
        }
        if (!known)
            return tools::usage_error(usage, std::string("boot_payload: unknown argument ") + argv[i]);
    }
    for (const auto &o : options)
        if (o.value->empty())
            return tools::usage_error(usage, std::string("boot_payload: missing ") + o.flag);

    // Packing finishes, with its trial decoding, before any output is written. The kernel's path
    // goes along with its bytes for use in error messages.
    const tools::packed_payload packed =
        tools::pack_payload(tools::read_file(kernel), kernel, tools::read_file(relocs));
    // The payload is binary; building the string from an iterator pair keeps its zero bytes, where
    // a C string would stop at the first. Header and linker script are rendered from the same
    // constants, so their values agree.
    tools::write_files({{payload, std::string(packed.payload.begin(), packed.payload.end())},
                        {header, tools::render_header(packed.constants)},
                        {ldscript, tools::render_ldscript(packed.constants)}});
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    return tools::run_tool("boot_payload", payload_main, argc, argv);
}
