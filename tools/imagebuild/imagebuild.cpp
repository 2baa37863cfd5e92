// The image assembler: turns the image's link output (an ELF64 linked at 0,
// file offset = address) into the boot image file, and fills the header fields
// that describe this build from the link's symbols.
//
//   imagebuild IMAGE.elf OUT.bin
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

void put_section(std::vector<uint8_t> &file, unsigned index, uint64_t vsize, uint64_t vaddr,
                 uint64_t raw_size, uint64_t raw_pointer)
{
    const uint64_t at = PE_SECTIONS + index * PE_SECTION_SIZE;
    put<uint32_t>(file, at + 8, vsize, "section virtual size");
    put<uint32_t>(file, at + 12, vaddr, "section address");
    put<uint32_t>(file, at + 16, raw_size, "section raw size");
    put<uint32_t>(file, at + 20, raw_pointer, "section raw pointer");
}

std::vector<uint8_t> assemble(const elf_file &elf)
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
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IMAGE.elf OUT.bin\n", argv[0]);
        return 2;
    }
    try {
        elf_file elf(tools::read_file(argv[1]), argv[1],
                     tools::elf::elf_kind::executable_or_position_independent);
        std::vector<uint8_t> file = assemble(elf);
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
        if (!out)
            throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "imagebuild: %s\n", e.what());
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
