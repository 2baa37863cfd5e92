// The published SEV words, in an object of their own: code that only reads them
// does not pull in the rest of the support. All lie in the initialised data, since
// they are written before the image moves itself and clears its zero-filled area.
#include "confidential/sev.h"

#define INITIALISED_DATA __attribute__((section(".data.confidential")))

extern "C" {
INITIALISED_DATA u64 memory_encryption_mask = 0;
INITIALISED_DATA u64 sev_status_word = 0;
INITIALISED_DATA u16 negotiated_ghcb_version = 0;
INITIALISED_DATA u64 encryption_probe_value = 0;
}
