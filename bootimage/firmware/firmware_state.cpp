// Image-wide firmware state: the bridge record (firmware calls are direct until
// a 32-bit entry says otherwise) and the system-table pointer the entries record.
#include "firmware/firmware_call.h"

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

void *system_table_ptr;
