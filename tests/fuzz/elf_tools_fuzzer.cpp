// The payload tools' ELF reader, kernel-contract checks and relocation lists
// on mutated kernels. A file is refused with the tools' error (tool_error,
// never another exception) or read; lists extracted from a kernel hold only
// fields the image can patch: each entry ascending in its list, its field
// inside a loadable segment's file bytes and below __bss_start, no two fields
// overlapping; the lists survive their encoding, and a block decoded from any
// words encodes back to the same words.
//
// Kernels are kept compact in the corpus: their file bytes packed, without the
// 2 MiB alignment of the linked file. A kernel's file must reach as far as its
// segments once placed (the lists follow it there), so the input is padded
// with zeros to that length before the tools read it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "elf_file.h"
#include "kernel_layout.h"
#include "relocation_lists.h"
#include "tool_support.h"
#include "fuzz_support.h"

namespace {

using namespace tools;

struct field {
    uint64_t offset;  // from the kernel's first byte
    unsigned width;
};

void check_lists(const elf::elf_file &file, const kernel_layout &k, const relocation_lists &lists)
{
    std::vector<field> fields;
    const std::vector<uint32_t> *all[3] = {&lists.list32, &lists.inverse32, &lists.list64};
    for (int l = 0; l < 3; l++) {
        const auto &list = *all[l];
        const unsigned width = l == 2 ? 8 : 4;
        for (size_t i = 0; i < list.size(); i++) {
            FUZZ_CHECK(i == 0 || list[i - 1] < list[i], "list %d not ascending at %zu", l, i);
            // Where the image patches it: the sign-extended entry is the field's
            // link-time address, which lies in the top 2 GiB.
            const uint64_t vaddr = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(list[i])));
            FUZZ_CHECK(vaddr >= kernel_link_virtual, "entry %#x does not name an address of the kernel", list[i]);
            const uint64_t offset = vaddr - kernel_link_virtual;
            FUZZ_CHECK(offset + width <= k.relocation_limit, "field at %#llx reaches past __bss_start at %#llx",
                       (unsigned long long)offset, (unsigned long long)k.relocation_limit);
            bool loaded = false;
            for (const elf::elf64_phdr &ph : k.loads)
                loaded = loaded || (vaddr >= ph.p_vaddr && vaddr - ph.p_vaddr + width <= ph.p_filesz);
            FUZZ_CHECK(loaded, "field at %#llx is not in a loadable segment's file bytes", (unsigned long long)offset);
            fields.push_back({offset, width});
        }
    }
    std::sort(fields.begin(), fields.end(), [](const field &a, const field &b) { return a.offset < b.offset; });
    for (size_t i = 1; i < fields.size(); i++)
        FUZZ_CHECK(fields[i - 1].offset + fields[i - 1].width <= fields[i].offset, "fields at %#llx and %#llx overlap",
                   (unsigned long long)fields[i - 1].offset, (unsigned long long)fields[i].offset);

    const relocation_lists back = decode_relocation_lists(encode_relocation_lists(lists));
    FUZZ_CHECK(back.list32 == lists.list32 && back.inverse32 == lists.inverse32 && back.list64 == lists.list64,
               "the lists do not survive their encoding");
    (void)file;
}

// A block of words decoded and encoded again gives the same words.
void check_block(const std::vector<uint8_t> &block)
{
    relocation_lists lists;
    try {
        lists = decode_relocation_lists(block);
    } catch (const tool_error &) {
        return;
    }
    FUZZ_CHECK(encode_relocation_lists(lists) == block, "a decoded block of %zu bytes encodes differently",
               block.size());
}

// The length the placed segments reach (offset from the link address plus
// file bytes), up to 1 MiB; 0 when the headers cannot say or it is longer.
size_t placed_end(const uint8_t *data, size_t size)
{
    if (size < 64)
        return 0;
    uint64_t phoff;
    uint16_t phentsize, phnum;
    std::memcpy(&phoff, data + 0x20, 8);
    std::memcpy(&phentsize, data + 0x36, 2);
    std::memcpy(&phnum, data + 0x38, 2);
    if (phentsize != sizeof(elf::elf64_phdr) || phoff > size || phnum > (size - phoff) / phentsize)
        return 0;
    uint64_t end = 0;
    for (unsigned i = 0; i < phnum; i++) {
        elf::elf64_phdr ph;
        std::memcpy(&ph, data + phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type != elf::PT_LOAD || ph.p_paddr < kernel_link_physical)
            continue;
        const uint64_t dest = ph.p_paddr - kernel_link_physical;
        if (dest < (1u << 20) && ph.p_filesz < (1u << 20) && dest + ph.p_filesz > end)
            end = dest + ph.p_filesz;
    }
    return end <= (1u << 20) ? static_cast<size_t>(end) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size)
        return 0;
    // The last words of the input as a list block (none to 64 of them).
    const size_t words = data[size - 1] % 65;
    if (size >= words * 4)
        check_block(std::vector<uint8_t>(data + size - words * 4, data + size));

    std::vector<uint8_t> bytes(data, data + size);
    const size_t end = placed_end(data, size);
    if (end > bytes.size())
        bytes.resize(end, 0);
    try {
        const elf::elf_file file(std::move(bytes), "kernel.elf");
        const kernel_layout k = read_kernel_layout(file);
        FUZZ_CHECK(k.kernel_code_span <= k.relocation_limit && k.relocation_limit <= k.kernel_memory_span,
                   "boundaries out of order were accepted");
        const relocation_lists lists = extract_relocation_lists(file);
        check_lists(file, k, lists);
    } catch (const tool_error &) {
    }
    return 0;
}
