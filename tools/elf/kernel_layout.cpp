#include "kernel_layout.h"

#include "kernel_contract.h"
#include "tool_support.h"

namespace tools {

using namespace elf;

namespace {

using contract::refuse;

// The boundary symbols give the build constants as offsets into the kernel,
// so they must move with it: a symbol defined outside every output section
// with a plain number is absolute (SHN_ABS), and a reference to it from the
// kernel would be kept at that number wherever the kernel runs.
uint64_t boundary(const elf_file &elf, const char *name, const char *alias = nullptr)
{
    auto sym = elf.find_symbol(name);
    if (!sym && alias) {
        sym = elf.find_symbol(alias);
        if (sym)
            name = alias;
    }
    const std::string &path = elf.path();
    if (!sym)
        refuse(path, contract::boundary_symbols,
               "symbol " + std::string(name) + (alias ? std::string(" (or ") + alias + ")" : std::string()) +
                   " is missing; the kernel's linker script must define it");
    const uint16_t shndx = sym->st_shndx;
    if (shndx == SHN_ABS)
        refuse(path, contract::boundary_symbols,
               "symbol " + std::string(name) +
                   " is absolute (SHN_ABS); define it inside an output section or from `.' between them, "
                   "so that it is relative to a section and moves with the kernel");
    if (shndx >= SHN_LORESERVE || shndx >= elf.sections().size())
        refuse(path, contract::boundary_symbols,
               "symbol " + std::string(name) + " has the section index " + hex(shndx) +
                   ", not a section of the file");
    if (!(elf.sections()[shndx].sh_flags & SHF_ALLOC))
        refuse(path, contract::boundary_symbols,
               "symbol " + std::string(name) + " is defined in " + printable(elf.section_name(shndx)) +
                   ", a section that is not loaded");
    if (sym->st_value < kernel_link_virtual)
        refuse(path, contract::boundary_symbols,
               "symbol " + std::string(name) + " = " + hex(sym->st_value) +
                   " lies below the kernel's link address " + hex(kernel_link_virtual));
    return sym->st_value - kernel_link_virtual;
}

// The kernel proper is a static executable: nothing of a dynamic link may be
// left, since no dynamic linker runs before it and the image applies only the
// relocation lists.
void check_static_link(const elf_file &elf)
{
    const std::string &path = elf.path();
    const auto &sections = elf.sections();
    const char *const advice = "; link the kernel -static -no-pie against no shared object";
    for (size_t i = 0; i < sections.size(); i++)
        if (sections[i].sh_type == SHT_DYNAMIC || elf.section_name(i) == ".dynamic")
            refuse(path, contract::static_link,
                   "has a dynamic section (" + printable(elf.section_name(i)) + ")" + advice);
    for (const elf64_phdr &ph : elf.segments())
        if (ph.p_type == PT_DYNAMIC)
            refuse(path, contract::static_link, std::string("has a dynamic segment (PT_DYNAMIC)") + advice);
    for (size_t i = 0; i < sections.size(); i++)
        if (elf.section_name(i) == ".interp")
            refuse(path, contract::static_link,
                   "has a program-interpreter section (.interp)" + std::string(advice));
    for (const elf64_phdr &ph : elf.segments())
        if (ph.p_type == PT_INTERP)
            refuse(path, contract::static_link, std::string("asks for a program interpreter (PT_INTERP)") + advice);
    for (size_t i = 0; i < sections.size(); i++) {
        const elf64_shdr &sh = sections[i];
        if (sh.sh_type == SHT_DYNSYM)
            refuse(path, contract::static_link,
                   "has a dynamic symbol table (" + printable(elf.section_name(i)) + ")" + advice);
        // Relocations the loaded image carries are for a dynamic linker (or,
        // in a static link, for indirect functions resolved at start-up).
        if ((sh.sh_type == SHT_RELA || sh.sh_type == SHT_REL) && (sh.sh_flags & SHF_ALLOC) && sh.sh_size != 0)
            refuse(path, contract::static_link,
                   "has dynamic relocations (" + printable(elf.section_name(i)) +
                       "), which nothing applies before the kernel runs; link the kernel -static -no-pie "
                       "against no shared object and without indirect functions (ifunc)");
    }
}

// The boundary symbols and the symbols the kept relocations name come from
// the symbol table; without it, say that it is gone rather than that the
// first symbol looked for is missing.
void check_symbol_table(const elf_file &elf)
{
    if (elf.symbols().empty())
        refuse(elf.path(), contract::symbol_table,
               "has no symbol table (.symtab): the kernel was stripped; keep its symbol table (no strip, "
               "no -s), the boundary symbols and the relocations are read from it");
}

// The relocation lists come from the relocations the link kept. A file with
// no relocation section at all was linked without --emit-relocs: the fields
// the image must adjust when it moves the kernel cannot be found in it.
void check_relocations_kept(const elf_file &elf)
{
    for (const elf64_shdr &sh : elf.sections())
        if ((sh.sh_type == SHT_RELA || sh.sh_type == SHT_REL) && !(sh.sh_flags & SHF_ALLOC))
            return;
    refuse(elf.path(), contract::relocations_kept,
           "has no relocation section: it was linked without --emit-relocs, so the fields to adjust when "
           "the kernel moves are unknown; link it with -Wl,--emit-relocs");
}

}  // namespace

kernel_layout read_kernel_layout(const elf_file &elf)
{
    const std::string &path = elf.path();
    kernel_layout k;

    check_static_link(elf);
    check_symbol_table(elf);
    check_relocations_kept(elf);

    const uint64_t first = boundary(elf, kernel_first_byte_symbol);
    if (first != 0)
        refuse(path, contract::boundary_symbols,
               "_text must be the kernel's first byte at " + hex(kernel_link_virtual) + ", found " +
                   hex(kernel_link_virtual + first));
    k.kernel_code_span = boundary(elf, kernel_rodata_symbol, kernel_rodata_symbol_alias);
    k.relocation_limit = boundary(elf, kernel_bss_symbol);
    k.kernel_memory_span = boundary(elf, kernel_end_symbol);
    if (!(k.kernel_code_span <= k.relocation_limit && k.relocation_limit <= k.kernel_memory_span))
        refuse(path, contract::boundary_symbols,
               "boundary symbols out of order; need _text <= __start_rodata <= __bss_start <= _end");
    // Relocation entries keep only the low 32 bits of an address in the top
    // 2 GiB, so the whole kernel must fit there.
    if (k.kernel_memory_span > 0x80000000ull - (kernel_link_virtual - 0xFFFFFFFF80000000ull))
        refuse(path, contract::link_addresses, "kernel extends beyond the top 2 GiB of the address space");

    const uint64_t file_size = elf.bytes().size();
    uint64_t highest_destination = 0;
    for (const elf64_phdr &ph : elf.segments()) {
        if (ph.p_type != PT_LOAD)
            continue;
        const std::string seg = "loadable segment at physical " + hex(ph.p_paddr);
        if (ph.p_align % kernel_segment_alignment != 0)
            refuse(path, contract::segment_alignment,
                   seg + " has alignment " + hex(ph.p_align) + ", not a multiple of 2 MiB");
        // An empty segment (a linker-script segment nothing was put in)
        // moves no byte; only its alignment is looked at by the image.
        if (ph.p_filesz == 0 && ph.p_memsz == 0)
            continue;
        if (ph.p_paddr < kernel_link_physical)
            refuse(path, contract::link_addresses,
                   seg + " lies below the link address " + hex(kernel_link_physical));
        if (ph.p_vaddr - ph.p_paddr != kernel_virtual_minus_physical)
            refuse(path, contract::link_addresses,
                   seg + " has virtual address " + hex(ph.p_vaddr) +
                       "; every loadable segment must sit at physical + " + hex(kernel_virtual_minus_physical));
        if (ph.p_filesz > ph.p_memsz)
            fail(path + ": " + seg + " has more file bytes than memory bytes");
        if (checked_add(ph.p_offset, ph.p_filesz, "segment end") > file_size)
            fail(path + ": " + seg + " extends beyond the end of the file");
        const uint64_t dest = ph.p_paddr - kernel_link_physical;
        const uint64_t mem_end = checked_add(dest, ph.p_memsz, "segment memory end");
        if (mem_end > k.kernel_memory_span)
            refuse(path, contract::boundary_symbols,
                   seg + " ends at offset " + hex(mem_end) + ", beyond _end at offset " + hex(k.kernel_memory_span));
        const uint64_t dest_end = dest + ph.p_filesz;
        if (dest_end > highest_destination)
            highest_destination = dest_end;
        k.loads.push_back(ph);
    }
    if (k.loads.empty())
        refuse(path, contract::entry_point, "has no loadable segment to hold its entry point");

    // The image moves segments in table order inside the decoded file: a
    // segment's destination must not cover the bytes of a segment that is
    // still to be moved, nor the relocation lists after the file.
    for (size_t i = 0; i < k.loads.size(); i++) {
        const uint64_t d = k.loads[i].p_paddr - kernel_link_physical, dend = d + k.loads[i].p_filesz;
        for (size_t j = i + 1; j < k.loads.size(); j++) {
            const uint64_t s = k.loads[j].p_offset, send = s + k.loads[j].p_filesz;
            if (d < send && s < dend)
                refuse(path, contract::segment_placement,
                       "moving the loadable segment at physical " + hex(k.loads[i].p_paddr) +
                           " would overwrite the file bytes of the segment at physical " + hex(k.loads[j].p_paddr) +
                           " before it is moved");
        }
    }
    if (highest_destination > file_size)
        refuse(path, contract::segment_placement,
               "loadable segments reach offset " + hex(highest_destination) + " once placed, beyond the end of the file (" +
                   hex(file_size) + "), where the relocation lists are kept");

    const uint64_t entry = elf.header().e_entry;
    bool entry_inside = false;
    for (const elf64_phdr &ph : k.loads)
        if (entry >= ph.p_paddr && entry - ph.p_paddr < ph.p_filesz)
            entry_inside = true;
    if (!entry_inside)
        refuse(path, contract::entry_point,
               "entry point " + hex(entry) +
                   " is not a physical address inside a loadable segment (the entry must be given at its physical "
                   "address)");
    k.entry_offset = entry - kernel_link_physical;
    return k;
}

}  // namespace tools
