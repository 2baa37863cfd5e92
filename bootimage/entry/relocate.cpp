// The image's own relocation pass and the run of its libraries' constructors.
//
// The image is one position-independent link whose only dynamic relocations
// are R_X86_64_RELATIVE (the build refuses anything else): pointer tables of
// the decoder library and its constructor list. The image is linked at 0, so
// the run-time address of image_file_start is the base every entry is
// relative to.
#include "boot/image.h"

bool apply_relative_relocations(const image_rela *begin, const image_rela *end, u64 base)
{
    for (const image_rela *r = begin; r != end; ++r) {
        if ((r->r_info & 0xffffffffu) != IMAGE_RELOC_RELATIVE)
            return false;
        *reinterpret_cast<u64 *>(base + r->r_offset) = base + static_cast<u64>(r->r_addend);
    }
    return true;
}

#if !defined(BOOT_HOSTED)
extern "C" void apply_image_relocations()
{
    const u64 base = reinterpret_cast<u64>(image_file_start);
    // The build check guarantees every entry is RELATIVE; nothing else could
    // be done this early about one that is not.
    (void)apply_relative_relocations(image_rela_start, image_rela_end, base);
}

extern "C" void run_image_constructors()
{
    for (const image_constructor *c = image_init_array_start; c != image_init_array_end; ++c)
        (*c)();
}
#endif
