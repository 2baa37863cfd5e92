// The image assembler: turns the image's link output (an ELF64 linked at 0,
// file offset = address) into the boot image file, and fills the header fields
// that describe this build from the link's symbols.
//
//   imagebuild IMAGE.elf REALMODE_LAYOUT OUT.bin
//
// REALMODE_LAYOUT holds the facts of the real-mode stage's own link ("key=value"
// lines: end, bss_end, heap_size, heap_end_ptr), which the image carries as a
// flat file; heap_end_ptr comes from there.
//
// It refuses a link whose loaded part carries any relocation other than
// R_X86_64_RELATIVE: the image applies only those to itself.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf_file.h"
#include "tool_support.h"

using tools::elf::elf_file;

namespace {

constexpr uint64_t SECTOR = 512;
constexpr uint64_t PAGE = 0x1000;
constexpr uint64_t PE_OPTIONAL = 0x58;
constexpr uint64_t PE_SECTIONS = 0xf8;
constexpr uint64_t PE_SECTION_SIZE = 40;

uint64_t align_up(uint64_t v, uint64_t a)
{
    return (v + a - 1) / a * a;
}

void need(bool ok, const std::string &what)
{
    if (!ok)
        throw std::runtime_error(what);
}

template <typename T>
void put(std::vector<uint8_t> &file, uint64_t offset, uint64_t value, const char *field)
{
    need(value <= static_cast<uint64_t>(static_cast<T>(~T(0))),
         std::string(field) + " does not fit its field");
    need(offset + sizeof(T) <= file.size(), std::string(field) + " lies outside the file");
    T v = static_cast<T>(value);
    std::memcpy(file.data() + offset, &v, sizeof v);
}

uint32_t get_u32(const std::vector<uint8_t> &file, uint64_t offset)
{
    need(offset + 4 <= file.size(), "offset outside the file");
    uint32_t v;
    std::memcpy(&v, file.data() + offset, sizeof v);
    return v;
}

void put_section(std::vector<uint8_t> &file, unsigned index, uint64_t vsize, uint64_t vaddr,
                 uint64_t raw_size, uint64_t raw_pointer)
{
    const uint64_t at = PE_SECTIONS + index * PE_SECTION_SIZE;
    put<uint32_t>(file, at + 8, vsize, "section virtual size");
    put<uint32_t>(file, at + 12, vaddr, "section address");
    put<uint32_t>(file, at + 16, raw_size, "section raw size");
    put<uint32_t>(file, at + 20, raw_pointer, "section raw pointer");
}

// The real-mode stage's link, as its layout facts tell it.
struct realmode_layout {
    uint64_t end = 0, bss_end = 0, heap_size = 0, heap_end_ptr = 0;
};

realmode_layout read_realmode_layout(const std::string &path)
{
    std::ifstream in(path);
    need(static_cast<bool>(in), "cannot read " + path);
    realmode_layout l;
    bool seen[4] = {};
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const char *keys[] = {"end", "bss_end", "heap_size", "heap_end_ptr"};
        uint64_t *values[] = {&l.end, &l.bss_end, &l.heap_size, &l.heap_end_ptr};
        for (unsigned i = 0; i < 4; i++) {
            if (key != keys[i])
                continue;
            size_t used = 0;
            try {
                *values[i] = std::stoull(line.substr(eq + 1), &used, 0);
            } catch (const std::exception &) {
                used = 0;
            }
            need(used && used == line.size() - eq - 1, path + ": bad value for " + key);
            seen[i] = true;
        }
    }
    for (unsigned i = 0; i < 4; i++)
        need(seen[i], path + " lacks a real-mode layout fact");
    return l;
}

std::vector<uint8_t> assemble(const elf_file &elf, const realmode_layout &realmode)
{
    namespace E = tools::elf;
    constexpr uint32_t R_X86_64_RELATIVE = 8;
    for (const auto &r : elf.loaded_relocations())
        need(r.type == R_X86_64_RELATIVE,
             "the image's link carries a relocation of type " + std::to_string(r.type) +
                 " in " + tools::printable(r.section) + " at " + std::to_string(r.offset) +
                 "; only R_X86_64_RELATIVE is allowed");
    need(!elf.find_section(".interp"), "the image's link asks for a program interpreter");
    need(!elf.find_section(".plt") && !elf.find_section(".rela.plt"),
         "the image's link has a procedure linkage table");

    const uint64_t file_start = elf.symbol_value("image_file_start");
    const uint64_t compat = elf.symbol_value("compat_table_start");
    const uint64_t compat_end = elf.symbol_value("compat_table_end");
    const uint64_t head = elf.symbol_value("_head");
    const uint64_t data_start = elf.symbol_value("data_start");
    const uint64_t data_file_end = elf.symbol_value("data_file_end");
    const uint64_t bss_start = elf.symbol_value("bss_start");
    const uint64_t image_end = elf.symbol_value("image_end");
    const uint64_t payload_start = elf.symbol_value("payload_start");
    const uint64_t payload_end = elf.symbol_value("payload_end");
    need(payload_end - payload_start == elf.symbol_value("__payload_size"),
         "the payload in the link is not the one its constants describe");
    const uint64_t decoded_size = elf.symbol_value("__decoded_size");
    const uint64_t kernel_memory_span = elf.symbol_value("__kernel_memory_span");
    const uint64_t margin = elf.symbol_value("__payload_inplace_margin");

    need(file_start == 0, "the image must be linked at 0");
    need(head % PAGE == 0 && compat % PAGE == 0 && compat_end == compat + PAGE,
         "the protected-mode image and the .compat page must be page-aligned");
    need(compat >= 0x2000 && head == compat_end, "the .compat page must lie right before _head");
    need(elf.symbol_value("boot_entry_32") == head, "boot_entry_32 must be the first byte of _head");
    need(elf.symbol_value("boot_entry_64") == head + 0x200, "boot_entry_64 must lie 0x200 after _head");
    const uint64_t handover32 = elf.symbol_value("compat_handover_entry");
    need(elf.symbol_value("handover_entry_64_place") == handover32 + 0x200,
         "the 64-bit handover entry must lie 0x200 after the 32-bit one");
    need(data_start % PAGE == 0 && bss_start % PAGE == 0 && image_end % PAGE == 0,
         "data, zero-initialised area and footprint must be page-aligned");
    need(head < payload_start && payload_start <= payload_end && payload_end <= data_start &&
             data_start <= data_file_end && data_file_end <= bss_start && bss_start < image_end,
         "sections out of order");
    need(elf.symbol_value("boot_gdt_register64") == data_start,
         "the descriptor-table register image must open the initialised data");

    const uint64_t file_size = align_up(data_file_end, SECTOR);
    need(file_size <= bss_start, "initialised data overruns the zero-initialised area");
    std::vector<uint8_t> file(file_size, 0);

    for (size_t i = 0; i < elf.sections().size(); i++) {
        const E::elf64_shdr &s = elf.sections()[i];
        if (!(s.sh_flags & E::SHF_ALLOC) || s.sh_type == E::SHT_NOBITS || s.sh_size == 0)
            continue;
        uint64_t end;
        need(!__builtin_add_overflow(s.sh_addr, s.sh_size, &end) && end <= file_size,
             "section " + tools::printable(elf.section_name(i)) + " lies outside the file");
        std::memcpy(file.data() + s.sh_addr, elf.bytes().data() + s.sh_offset, s.sh_size);
    }

    // Boot protocol.
    const uint64_t footprint = image_end - head;
    const uint64_t setup_sects = head / SECTOR - 1;
    put<uint8_t>(file, 0x1f1, setup_sects, "setup_sects");
    put<uint32_t>(file, 0x1f4, (file_size - head) / 16, "syssize");
    const uint64_t release = elf.symbol_value("image_release_text");
    need(release >= 0x200 && release < head, "the release text must lie in the real-mode part");
    put<uint16_t>(file, 0x20e, release - 0x200, "kernel_version");
    // The real-mode heap's end for loaders that keep the image's value: the
    // stage's data end plus its heap, below the 1 KiB of stack the stage puts
    // above it, in its one segment. The stage in the file must be the one the
    // facts describe: its signature ends where they say.
    // The stage may share its last page with the .compat table, in the hole its
    // link leaves for it (image.ld checks the table lies there); it never runs
    // into the protected-mode image.
    need(realmode.end >= 0x26c + 4 && realmode.end <= compat_end,
         "the real-mode stage runs into the protected-mode image");
    need(get_u32(file, realmode.end - 4) == 0x5a5aaa55,
         "the real-mode stage in the image is not the one its layout facts describe");
    need(realmode.bss_end >= realmode.end, "the real-mode stage's data end before its code");
    need(realmode.heap_end_ptr == realmode.bss_end + realmode.heap_size,
         "heap_end_ptr is not the real-mode data end plus the heap");
    need(realmode.heap_end_ptr % 2 == 0 && realmode.heap_end_ptr + 0x400 <= 0x10000,
         "the real-mode heap and stack do not fit the stage's segment");
    put<uint16_t>(file, 0x224, realmode.heap_end_ptr, "heap_end_ptr");
    put<uint32_t>(file, 0x248, payload_start - head, "payload_offset");
    put<uint32_t>(file, 0x24c, payload_end - payload_start, "payload_length");

    // The window from the output address holds the decoded kernel, its
    // zero-initialised memory and, at its top, the moved image. Decoding runs
    // upward toward the moved payload; its end must stay the in-place margin
    // ahead of the decoded data's end, so the code after the payload is never
    // reached; the decoded data may overwrite payload bytes the decoder has
    // already consumed.
    uint64_t in_place;
    need(!__builtin_add_overflow(decoded_size, margin, &in_place) &&
             !__builtin_add_overflow(in_place, footprint, &in_place),
         "decoded size out of range");
    need(in_place > payload_end - head, "payload larger than its decoded data");
    in_place -= payload_end - head;
    // The moved image also stays above the kernel's whole memory: the kernel
    // proper is entered on the page tables and descriptor table of the moved
    // image, and clearing its zero-initialised area must not reach them.
    uint64_t above_kernel;
    need(!__builtin_add_overflow(kernel_memory_span, footprint, &above_kernel),
         "kernel memory span out of range");
    uint64_t init_size = std::max({above_kernel, in_place, footprint});
    init_size = align_up(init_size, PAGE);
    put<uint32_t>(file, 0x260, init_size, "init_size");
    put<uint32_t>(file, 0x264, handover32 - head, "handover_offset");
    put<uint32_t>(file, 0x268, elf.symbol_value("kernel_info") - head, "kernel_info_offset");

    // PE32+ optional header.
    put<uint32_t>(file, PE_OPTIONAL + 4, data_start - head, "SizeOfCode");
    put<uint32_t>(file, PE_OPTIONAL + 8, image_end - data_start, "SizeOfInitializedData");
    put<uint32_t>(file, PE_OPTIONAL + 16, elf.symbol_value("firmware_image_entry"), "AddressOfEntryPoint");
    put<uint32_t>(file, PE_OPTIONAL + 20, head, "BaseOfCode");
    put<uint32_t>(file, PE_OPTIONAL + 56, image_end, "SizeOfImage");

    put_section(file, 0, compat - PAGE, PAGE, compat - PAGE, PAGE);
    put_section(file, 1, PAGE, compat, PAGE, compat);
    put_section(file, 2, data_start - head, head, data_start - head, head);
    put_section(file, 3, image_end - data_start, data_start, file_size - data_start, data_start);

    put<uint32_t>(file, compat + 4, elf.symbol_value("compat_image_entry"), "compat entry address");
    return file;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s IMAGE.elf REALMODE_LAYOUT OUT.bin\n", argv[0]);
        return 2;
    }
    const char *out_path = argv[3];
    try {
        elf_file elf(tools::read_file(argv[1]), argv[1],
                     tools::elf::elf_kind::executable_or_position_independent);
        std::vector<uint8_t> file = assemble(elf, read_realmode_layout(argv[2]));
        std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
        if (!out)
            throw std::runtime_error(std::string("cannot write ") + out_path);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "imagebuild: %s\n", e.what());
        std::remove(out_path);
        return 1;
    }
    return 0;
}
