// Firmware services in either call form (see firmware_call.h): each wrapper
// picks the direct 64-bit call or the 32-bit bridge by native_firmware, and
// converts arguments and results between the two layouts. Events and handles are
// carried as efi_event_t either way; on 32-bit firmware they hold a 32-bit value.
#pragma once

#include "firmware/services/firmware_call.h"

// OutputString of con_out. A system table without con_out takes no output.
efi_status_t firmware_output_string(const efi_char16_t *text);

// con_in of the system table.
bool firmware_has_con_in();
efi_event_t firmware_wait_for_key_event();
efi_status_t firmware_read_key_stroke(EFI_INPUT_KEY *key);

// Boot services. An event created here has no notify function.
efi_status_t firmware_create_event(u32 type, efi_tpl_t notify_tpl, efi_event_t *event);
efi_status_t firmware_set_timer(efi_event_t event, efi_timer_delay_t type, u64 trigger_time);
// At most FIRMWARE_WAIT_EVENTS events; more give EFI_INVALID_PARAMETER.
constexpr u64 FIRMWARE_WAIT_EVENTS = 8;
efi_status_t firmware_wait_for_event(u64 count, const efi_event_t *events, u64 *index);
efi_status_t firmware_close_event(efi_event_t event);
