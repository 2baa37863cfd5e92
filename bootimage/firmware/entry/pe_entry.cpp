#include "boot/efi_protocols.h"
#include "firmware/flow/load_options.h"
#include "firmware/flow/stub.h"
#include "firmware/services/boot_services.h"
#include "firmware/services/console.h"
#include "firmware/services/helpers.h"
#include "lib/libc.h"

#if !defined(BOOT_HOSTED)
#include "boot/image.h"
#else
inline void apply_image_relocations() {}
inline void run_image_constructors() {}
#endif

namespace {

constexpr u8 LOADER_TYPE_FIRMWARE_STUB = 0x21;
constexpr u16 ROOT_READ_ONLY = 1;
constexpr u16 VIDEO_MODE_NORMAL = 0xffff;
constexpr u32 INITRD_ADDRESS_MAX = 0x7fffffff;
constexpr u64 BOOT_PARAMS_SIZE = 4096;

}  // namespace

efi_status_t EFIAPI firmware_image_entry(efi_handle_t handle, void *system_table)
{
    // The firmware's loader placed the file where it found room: addresses
    // stored in the image's data follow first.
    apply_image_relocations();
    // After a 32-bit firmware entry the area is as the entry path left it
    // (the firmware's loader zero-filled it); the constructors run either way.
    if (firmware_is_native())
        clear_zero_initialised_area();
    run_image_constructors();

    system_table_ptr = system_table;
    if (!system_table || static_cast<efi_table_hdr_t *>(system_table)->signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return EFI_INVALID_PARAMETER;  // no Exit through a table that is none

    efi_status_t status = firmware_handle_protocol(handle, &LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_ptr);
    if (status != EFI_SUCCESS) {
        firmware_log(FW_LOG_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
        exit_to_firmware(handle, status);
    }

    u64 block_address = 0;
    status = allocate_pages_below(BOOT_PARAMS_SIZE, &block_address, ~0ull);
    if (status != EFI_SUCCESS)
        exit_to_firmware(handle, status);
    auto *bp = reinterpret_cast<boot_params *>(static_cast<uintptr_t>(block_address));
    memset(bp, 0, BOOT_PARAMS_SIZE);
    bp->hdr.type_of_loader = LOADER_TYPE_FIRMWARE_STUB;
    bp->hdr.root_flags = ROOT_READ_ONLY;
    bp->hdr.vid_mode = VIDEO_MODE_NORMAL;
    bp->hdr.initrd_addr_max = INITRD_ADDRESS_MAX;

    int cmdline_size = 0;
    char *cmdline = load_options_to_command_line(loaded_image_ptr, &cmdline_size);
    if (!cmdline) {
        free_pages_for_size(BOOT_PARAMS_SIZE, block_address);
        exit_to_firmware(handle, EFI_OUT_OF_RESOURCES);
    }
    const u64 cmdline_address = reinterpret_cast<uintptr_t>(cmdline);
    bp->hdr.cmd_line_ptr = static_cast<u32>(cmdline_address);
    bp->ext_cmd_line_ptr = static_cast<u32>(cmdline_address >> 32);

    return efi_stub_entry(handle, system_table, bp);
}

efi_status_t handover_entry_64(efi_handle_t handle, void *system_table, boot_params *bp)
{
    apply_image_relocations();
    clear_zero_initialised_area();
    run_image_constructors();
    return efi_stub_entry(handle, system_table, bp);
}
