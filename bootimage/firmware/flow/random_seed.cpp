/*
 * Draws bytes from the firmware's RNG protocol, either straight into a caller's buffer or into a
 * configuration table for the kernel proper. The table path completes a new record before
 * registering it and touches a loader's earlier record only once that has succeeded, so a failure
 * leaves the earlier seed in place. Both paths need boot services.
 */
#include "boot/efi_protocols.h"
#include "firmware/flow/random.h"
#include "firmware/services/boot_services.h"
#include "firmware/services/console.h"
#include "firmware/services/helpers.h"
#include "lib/libc.h"

namespace {

constexpr u32 FRESH_SEED_BYTES = 32;
constexpr u32 CARRIED_SEED_LIMIT = 512;

void *locate_rng(efi_status_t *status)
{
    void *rng = nullptr;
    *status = firmware_locate_protocol(&EFI_RNG_PROTOCOL_GUID, &rng);
    return rng;
}

}  // namespace

efi_status_t firmware_random_bytes(u64 size, u8 *buffer)
{
    efi_status_t status;
    void *rng = locate_rng(&status);
    if (status != EFI_SUCCESS)
        return status;
    return firmware_get_rng(rng, nullptr, size, buffer);
}

efi_status_t install_random_seed_table()
{
    efi_status_t status;
    void *rng = locate_rng(&status);
    if (status != EFI_SUCCESS)
        return status;

    auto *previous = static_cast<orvek_efi_random_seed *>(find_config_table(RANDOM_SEED_TABLE_GUID));
    // An earlier record above the limit counts as nothing to carry: it is not copied, and not
    // wiped or freed later. With 32 carried bytes, size is 32 + 32 = 64.
    const u32 carried = previous && previous->size <= CARRIED_SEED_LIMIT ? previous->size : 0;
    const u32 size = FRESH_SEED_BYTES + carried;

    void *buffer = nullptr;
    status = firmware_allocate_pool(EFI_ACPI_RECLAIM_MEMORY, sizeof(orvek_efi_random_seed) + size, &buffer);
    if (status != EFI_SUCCESS) {
        firmware_log(FW_LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    } else {
        auto *seed = static_cast<orvek_efi_random_seed *>(buffer);
        u8 *bits = reinterpret_cast<u8 *>(seed + 1);
        status = firmware_get_rng(rng, &EFI_RNG_ALGORITHM_RAW, FRESH_SEED_BYTES, bits);
        // Only a missing raw algorithm leads to the default one; other errors go to the clean-up
        // below.
        if (status == EFI_UNSUPPORTED)
            status = firmware_get_rng(rng, nullptr, FRESH_SEED_BYTES, bits);
        if (status == EFI_SUCCESS) {
            seed->size = size;
            if (carried)
                memcpy(bits + FRESH_SEED_BYTES, previous + 1, carried);
            status = firmware_install_configuration_table(&RANDOM_SEED_TABLE_GUID, seed);
        }
        if (status == EFI_SUCCESS) {
            if (carried) {
                // The new record has replaced this one, so its seed bytes are erased before the
                // pool memory can be reused.
                memset(previous + 1, 0, carried);
                (void)firmware_free_pool(previous);
            }
            return EFI_SUCCESS;
        }
        memset(seed, 0, sizeof(orvek_efi_random_seed) + size);
        (void)firmware_free_pool(seed);
        firmware_log(FW_LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
    }
    if (previous)
        firmware_log(FW_LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
    return status;
}
