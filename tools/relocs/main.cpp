// boot_relocs KERNEL.elf LISTS.bin
// Writes the relocation lists of a kernel proper linked with --emit-relocs.
#include "relocation_lists.h"
#include "tool_support.h"

namespace {

constexpr char usage[] =
    "usage: boot_relocs KERNEL.elf LISTS.bin\n"
    "Writes the relocation lists of KERNEL.elf, a kernel proper that meets the kernel\n"
    "contract (README.md) and is linked with --emit-relocs, to LISTS.bin. A kernel\n"
    "that breaks the contract is refused with the rule it breaks (exit code 1).\n";

int relocs_main(int argc, char **argv)
{
    // A status of zero or more is the exit code and ends the run here; only a negative one lets
    // the code go on to use argv[1] and argv[2] as file names.
    if (const int status = tools::check_operands("boot_relocs", usage, argc, argv, 2); status >= 0)
        return status;
    const tools::elf::elf_file elf(tools::read_file(argv[1]), argv[1]);
    const tools::relocation_lists lists = tools::extract_relocation_lists(elf);
    // Extraction and encoding both finish before write_file is called, so a kernel that is refused
    // writes nothing to LISTS.bin.
    tools::write_file(argv[2], tools::encode_relocation_lists(lists));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    return tools::run_tool("boot_relocs", relocs_main, argc, argv);
}
