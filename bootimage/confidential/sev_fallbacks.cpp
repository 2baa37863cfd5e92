// Weak stand-ins for what the SEV support calls in rooms that may not be linked:
// the firmware configuration-table view. Each reports absence.
#include "confidential/sev.h"

extern "C" {
__attribute__((weak)) int firmware_config_table_span(const struct boot_params *, u64 *, u32 *)
{
    return -22;
}
__attribute__((weak)) u64 search_config_table(const struct boot_params *, u64, u32, efi_guid_t)
{
    return 0;
}
}
