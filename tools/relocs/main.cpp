// boot_relocs KERNEL.elf LISTS.bin
// Writes the relocation lists of a kernel proper linked with --emit-relocs.
#include <cstdio>
#include <cstring>

#include "relocation_lists.h"
#include "tool_support.h"

namespace {

int relocs_main(int argc, char **argv)
{
    if (argc != 3 || std::strncmp(argv[1], "-", 1) == 0) {
        std::fprintf(stderr, "usage: boot_relocs KERNEL.elf LISTS.bin\n");
        return 1;
    }
    const tools::elf::elf_file elf(tools::read_file(argv[1]), argv[1]);
    const tools::relocation_lists lists = tools::extract_relocation_lists(elf);
    tools::write_file(argv[2], tools::encode_relocation_lists(lists));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    return tools::run_tool("boot_relocs", relocs_main, argc, argv);
}
