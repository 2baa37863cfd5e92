// Hand-overs from the firmware to the kernel proper besides the kernel itself:
// the Secure Boot state, the memory-overwrite request, the TPM event log.
#pragma once

#include "boot/efi_protocols.h"

// One GetVariable call.
efi_status_t read_firmware_variable(const efi_char16_t *name, const efi_guid_t *vendor, u32 *attributes,
                                    u64 *size, void *data);
// efi_secureboot_mode_unknown, _disabled or _enabled.
efi_secureboot_mode query_secure_boot_state();
// Sets the memory-overwrite request when the firmware has the variable.
void request_memory_overwrite();
// Copies the TPM event log into the TPM_EVENT_LOG_TABLE_GUID table.
void install_measurement_log_table();

// The byte length of the crypto-agile event at `event`, measured against the
// log's first event (the Spec ID event); 0 when it cannot be sized.
u64 crypto_agile_event_length(const u8 *event, const u8 *first);
