// Reads of little-endian values at physical addresses, through the identity map
// (host tests: the fake arena). Byte copies, since firmware and ACPI records are
// not aligned for us.
#pragma once

#include "boot/machine.h"
#include "boot/types.h"
#include "lib/libc.h"

template <typename T> inline T phys_read(u64 address)
{
    T value;
    memcpy(&value, phys_to_virt(address), sizeof(T));
    return value;
}

// a + b, or all ones when the sum does not fit: the end of a range that runs to
// the top of the address space.
inline u64 saturating_end(u64 a, u64 b)
{
    u64 end;
    return __builtin_add_overflow(a, b, &end) ? ~static_cast<u64>(0) : end;
}
