// Measurement of boot data into a TPM register through the firmware's TCG2
// protocol, with a tagged event in the firmware's log.
#pragma once

#include "boot/efi.h"

enum tagged_event_number : int {
    EVENT_INITRD = 0,
    EVENT_LOAD_OPTIONS = 1,
};

struct tagged_event_row {
    u32 pcr_index;
    u32 tagged_event_id;
    u32 length;  // the description with its NUL
    char description[52];
};

extern const tagged_event_row tagged_event_table[2];

// EFI_UNSUPPORTED without a TPM (silently); otherwise the failing call's status.
efi_status_t extend_pcr_with_buffer(u64 address, u64 size, int event);
