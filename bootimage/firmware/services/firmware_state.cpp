// Image-wide firmware state: the system-table pointer the entries record, and,
// in host builds, the bridge record. The image's record lives with its 32-bit
// entries (entry/compat_entry.S), where the 32-bit entry path reads
// native_firmware.
#include "firmware/services/firmware_call.h"

#if defined(BOOT_HOSTED)
firmware_bridge_record firmware_bridge_state = {
    .firmware_gdtr = {},
    .firmware_idtr = {},
    .firmware_cs = 0,
    .firmware_ds = 0,
    .firmware_esp = 0,
    .image_handle = 0,
    .system_table = 0,
    .caller_boot_params = 0,
    .native_firmware = 1,
};
#endif

void *system_table_ptr;
