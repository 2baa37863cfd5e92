/*
 * Derives the reach from the physical address width, passed as 0 when CPUID lacks the leaf for it,
 * and from whether five-level paging is on.
 */
#include "extract/setup_data_reach.h"

#include "boot/machine.h"

namespace {

constexpr u32 CPUID_EXTENDED_MAX = 0x80000000;
constexpr u32 CPUID_ADDRESS_SIZES = 0x80000008;
constexpr u64 CR4_LA57 = 1ull << 12;

}  // namespace

u64 setup_data_reach_end()
{
    unsigned bits = 0;
    if (machine_cpuid(CPUID_EXTENDED_MAX, 0).eax >= CPUID_ADDRESS_SIZES)
        bits = machine_cpuid(CPUID_ADDRESS_SIZES, 0).eax & 0xff;
    return setup_data_reach_end_for(bits, (machine_read_cr4() & CR4_LA57) != 0);
}
