// Weak stand-ins for what the SEV support calls in rooms that may not be linked:
// the single-page attribute changes and the firmware configuration-table view.
// Each reports failure (or absence), so an SEV guest without them ends through
// its callers' termination paths instead of running on unchanged mappings.
#include "confidential/sev.h"

extern "C" {
__attribute__((weak)) int mark_page_unencrypted(u64) { return -1; }
__attribute__((weak)) int mark_page_encrypted(u64) { return -1; }
__attribute__((weak)) int mark_page_not_present(u64) { return -1; }

__attribute__((weak)) int firmware_config_table_span(const struct boot_params *, u64 *, u32 *)
{
    return -22;
}
__attribute__((weak)) u64 search_config_table(const struct boot_params *, u64, u32, efi_guid_t)
{
    return 0;
}
}
