// Firmware may hand out memory that is not executable (or keep it so). Code that
// the firmware path placed is made executable through the memory-attribute
// protocol when the firmware has one (the range also becomes read-only), else by
// removing the write and execute protection of the system-memory parts of the
// range through the DXE services.
#include "firmware/flow/code_protection.h"

#include "boot/efi_device_protocols.h"
#include "firmware/flow/stub.h"
#include "firmware/services/console.h"
#include "firmware/services/device_calls.h"

namespace {

constexpr u64 PAGE_SIZE = 0x1000;
constexpr u64 PROTECTION_ATTRIBUTES = EFI_MEMORY_RO | EFI_MEMORY_XP;

// Takes the protections away from the system memory of [start, end); pieces are
// clipped to the page-rounded range.
void unprotect_with_dxe_services(u64 start, u64 end, u64 rounded_start, u64 rounded_end)
{
    u64 cursor = start;
    while (cursor < end) {
        efi_gcd_memory_space_descriptor_t descriptor;
        if (firmware_get_memory_space_descriptor(dxe_services_ptr, cursor, &descriptor) != EFI_SUCCESS)
            return;
        u64 descriptor_end;
        // A descriptor that does not reach past the cursor (empty, or wrapping
        // around) would make the walk go on for ever.
        if (__builtin_add_overflow(descriptor.base_address, descriptor.length, &descriptor_end) ||
            descriptor_end <= cursor)
            return;
        cursor = descriptor_end;
        if (descriptor.gcd_memory_type != EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY ||
            !(descriptor.attributes & PROTECTION_ATTRIBUTES))
            continue;
        const u64 from = descriptor.base_address > rounded_start ? descriptor.base_address : rounded_start;
        const u64 to = descriptor_end < rounded_end ? descriptor_end : rounded_end;
        const efi_status_t status = firmware_set_memory_space_attributes(dxe_services_ptr, from, to - from,
                                                                         EFI_MEMORY_WB);
        if (status != EFI_SUCCESS) {
            firmware_log(FW_LOG_WARNING "WARNING: Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                         from, to, status);
            return;
        }
    }
}

}  // namespace

efi_status_t protect_code_range(u64 start, u64 size)
{
    const u64 rounded_start = start & ~(PAGE_SIZE - 1);
    const u64 end = start + size;
    const u64 rounded_end = (end + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    const u64 rounded_length = rounded_end - rounded_start;

    if (memory_attribute_ptr) {
        efi_status_t status =
            firmware_set_memory_attributes(memory_attribute_ptr, rounded_start, rounded_length, EFI_MEMORY_RO);
        if (status != EFI_SUCCESS) {
            firmware_log(FW_LOG_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
            return status;
        }
        status = firmware_clear_memory_attributes(memory_attribute_ptr, rounded_start, rounded_length,
                                                  EFI_MEMORY_XP);
        if (status != EFI_SUCCESS) {
            firmware_log(FW_LOG_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
            return status;
        }
        return EFI_SUCCESS;
    }
    if (dxe_services_ptr)
        unprotect_with_dxe_services(start, end, rounded_start, rounded_end);
    return EFI_SUCCESS;
}
