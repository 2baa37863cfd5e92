// boot_payload --kernel KERNEL.elf --relocs LISTS.bin --payload OUT.bin
//              --header OUT.h --ldscript OUT.ld
// Packs a kernel proper and its relocation lists into the image's payload and
// writes the payload's build constants as a C header and a linker-script
// fragment.
#include <cstdio>
#include <cstring>
#include <string>

#include "payload_packer.h"
#include "tool_support.h"

namespace {

int payload_main(int argc, char **argv)
{
    std::string kernel, relocs, payload, header, ldscript;
    const struct {
        const char *flag;
        std::string *value;
    } options[] = {{"--kernel", &kernel}, {"--relocs", &relocs}, {"--payload", &payload},
                   {"--header", &header}, {"--ldscript", &ldscript}};
    for (int i = 1; i < argc; i++) {
        bool known = false;
        for (const auto &o : options) {
            if (std::strcmp(argv[i], o.flag) == 0 && i + 1 < argc) {
                *o.value = argv[++i];
                known = true;
                break;
            }
        }
        if (!known)
            tools::fail(std::string("unknown or incomplete option ") + argv[i]);
    }
    for (const auto &o : options)
        if (o.value->empty()) {
            std::fprintf(stderr, "usage: boot_payload --kernel KERNEL.elf --relocs LISTS.bin --payload OUT.bin "
                                 "--header OUT.h --ldscript OUT.ld\n");
            return 1;
        }

    const tools::packed_payload packed =
        tools::pack_payload(tools::read_file(kernel), kernel, tools::read_file(relocs));
    tools::write_file(payload, packed.payload);
    tools::write_file(header, tools::render_header(packed.constants));
    tools::write_file(ldscript, tools::render_ldscript(packed.constants));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    return tools::run_tool("boot_payload", payload_main, argc, argv);
}
