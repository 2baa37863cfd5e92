// Shared by the fake's source files: the ms_abi stubs of unimplemented services.
#pragma once

#include <type_traits>

#include "tests/fakes/uefi/fake_uefi.h"

namespace fake_uefi_detail {

enum table_kind : unsigned { BOOT_SERVICES, RUNTIME_SERVICES, CON_OUT, CON_IN };
const char *service_name(unsigned table, unsigned slot);

template <typename T>
uint64_t as_u64(T v)
{
    if constexpr (std::is_pointer_v<T>)
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
    else
        return static_cast<uint64_t>(v);
}

// A 64-bit table slot nobody implements: records the call (name and register
// arguments) and answers EFI_UNSUPPORTED, or nothing for services without a status.
template <unsigned Table, unsigned Slot, typename F>
struct unsupported_64;

template <unsigned Table, unsigned Slot, typename R, typename... A>
struct unsupported_64<Table, Slot, R(EFIAPI *)(A...)> {
    static R EFIAPI call(A... a)
    {
        const efi_status_t s = fake_uefi::current().unsupported(service_name(Table, Slot), {as_u64(a)...});
        if constexpr (!std::is_void_v<R>)
            return static_cast<R>(s);
    }
};

template <unsigned Table, unsigned Slot, typename R, typename... A>
struct unsupported_64<Table, Slot, R(EFIAPI *)(A..., ...)> {
    static R EFIAPI call(A... a, ...)
    {
        const efi_status_t s = fake_uefi::current().unsupported(service_name(Table, Slot), {as_u64(a)...});
        if constexpr (!std::is_void_v<R>)
            return static_cast<R>(s);
    }
};

}  // namespace fake_uefi_detail
