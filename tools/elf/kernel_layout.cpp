#include "kernel_layout.h"

#include "tool_support.h"

namespace tools {

using namespace elf;

namespace {

uint64_t boundary(const elf_file &elf, const char *name, const char *alias = nullptr)
{
    auto sym = elf.find_symbol(name);
    if (!sym && alias) {
        sym = elf.find_symbol(alias);
        if (sym)
            name = alias;
    }
    if (!sym)
        fail(elf.path() + ": symbol " + name + (alias ? std::string(" (or ") + alias + ")" : std::string()) +
             " is missing; the kernel's linker script must define it");
    if (sym->st_value < kernel_link_virtual)
        fail(elf.path() + ": symbol " + name + " = " + hex(sym->st_value) +
             " lies below the kernel's link address " + hex(kernel_link_virtual));
    return sym->st_value - kernel_link_virtual;
}

}  // namespace

kernel_layout read_kernel_layout(const elf_file &elf)
{
    const std::string &path = elf.path();
    kernel_layout k;

    const uint64_t first = boundary(elf, kernel_first_byte_symbol);
    if (first != 0)
        fail(path + ": _text must be the kernel's first byte at " + hex(kernel_link_virtual) + ", found " +
             hex(kernel_link_virtual + first));
    k.kernel_code_span = boundary(elf, kernel_rodata_symbol, kernel_rodata_symbol_alias);
    k.relocation_limit = boundary(elf, kernel_bss_symbol);
    k.kernel_memory_span = boundary(elf, kernel_end_symbol);
    if (!(k.kernel_code_span <= k.relocation_limit && k.relocation_limit <= k.kernel_memory_span))
        fail(path + ": boundary symbols out of order; need _text <= __start_rodata <= __bss_start <= _end");
    // Relocation entries keep only the low 32 bits of an address in the top
    // 2 GiB, so the whole kernel must fit there.
    if (k.kernel_memory_span > 0x80000000ull - (kernel_link_virtual - 0xFFFFFFFF80000000ull))
        fail(path + ": kernel extends beyond the top 2 GiB of the address space");

    const uint64_t file_size = elf.bytes().size();
    uint64_t highest_destination = 0;
    for (const elf64_phdr &ph : elf.segments()) {
        if (ph.p_type == PT_DYNAMIC)
            fail(path + ": has a dynamic section; link the kernel as a static fixed-address executable");
        if (ph.p_type != PT_LOAD)
            continue;
        const std::string seg = "loadable segment at physical " + hex(ph.p_paddr);
        if (ph.p_align % kernel_segment_alignment != 0)
            fail(path + ": " + seg + " has alignment " + hex(ph.p_align) + ", not a multiple of 2 MiB");
        // An empty segment (a linker-script segment nothing was put in)
        // moves no byte; only its alignment is looked at by the image.
        if (ph.p_filesz == 0 && ph.p_memsz == 0)
            continue;
        if (ph.p_paddr < kernel_link_physical)
            fail(path + ": " + seg + " lies below the link address " + hex(kernel_link_physical));
        if (ph.p_vaddr - ph.p_paddr != kernel_virtual_minus_physical)
            fail(path + ": " + seg + " has virtual address " + hex(ph.p_vaddr) +
                 "; every loadable segment must sit at physical + " + hex(kernel_virtual_minus_physical));
        if (ph.p_filesz > ph.p_memsz)
            fail(path + ": " + seg + " has more file bytes than memory bytes");
        if (checked_add(ph.p_offset, ph.p_filesz, "segment end") > file_size)
            fail(path + ": " + seg + " extends beyond the end of the file");
        const uint64_t dest = ph.p_paddr - kernel_link_physical;
        const uint64_t mem_end = checked_add(dest, ph.p_memsz, "segment memory end");
        if (mem_end > k.kernel_memory_span)
            fail(path + ": " + seg + " ends at offset " + hex(mem_end) + ", beyond _end at offset " +
                 hex(k.kernel_memory_span));
        const uint64_t dest_end = dest + ph.p_filesz;
        if (dest_end > highest_destination)
            highest_destination = dest_end;
        k.loads.push_back(ph);
    }
    if (k.loads.empty())
        fail(path + ": has no loadable segment");

    // The image moves segments in table order inside the decoded file: a
    // segment's destination must not cover the bytes of a segment that is
    // still to be moved, nor the relocation lists after the file.
    for (size_t i = 0; i < k.loads.size(); i++) {
        const uint64_t d = k.loads[i].p_paddr - kernel_link_physical, dend = d + k.loads[i].p_filesz;
        for (size_t j = i + 1; j < k.loads.size(); j++) {
            const uint64_t s = k.loads[j].p_offset, send = s + k.loads[j].p_filesz;
            if (d < send && s < dend)
                fail(path + ": moving the loadable segment at physical " + hex(k.loads[i].p_paddr) +
                     " would overwrite the file bytes of the segment at physical " + hex(k.loads[j].p_paddr) +
                     " before it is moved");
        }
    }
    if (highest_destination > file_size)
        fail(path + ": loadable segments reach offset " + hex(highest_destination) +
             " once placed, beyond the end of the file (" + hex(file_size) +
             "), where the relocation lists are kept");

    const uint64_t entry = elf.header().e_entry;
    bool entry_inside = false;
    for (const elf64_phdr &ph : k.loads)
        if (entry >= ph.p_paddr && entry - ph.p_paddr < ph.p_filesz)
            entry_inside = true;
    if (!entry_inside)
        fail(path + ": entry point " + hex(entry) +
             " is not a physical address inside a loadable segment (the entry must be given at its physical address)");
    k.entry_offset = entry - kernel_link_physical;
    return k;
}

}  // namespace tools
