/*
 * Carries console output, key input and timer events to the firmware, choosing the 64-bit or
 * 32-bit tables anew on every call. firmware_has_con_in() must have returned true before the key
 * event or a key stroke is asked for, since those two follow con_in without a test. An event from
 * firmware_create_event can be armed with firmware_set_timer, waited on, perhaps beside the key
 * event, and is finally given back with firmware_close_event.
 */
#include "firmware/services/services.h"

namespace {

efi_boot_services_32_t *boot_services_32()
{
    return firmware_ptr32<efi_boot_services_32_t>(system_table_32()->boottime);
}

u32 event_word(efi_event_t event) { return firmware_word(event); }

// Inverse of event_word: the upper half becomes 0, so an event survives the trip in both
// directions.
efi_event_t event_from_word(u32 word)
{
    return reinterpret_cast<efi_event_t>(static_cast<uintptr_t>(word));
}

}  // namespace

efi_status_t firmware_output_string(const efi_char16_t *text)
{
    if (firmware_is_native()) {
        efi_simple_text_output_protocol_t *out = system_table_64()->con_out;
        if (!out)
            return EFI_UNSUPPORTED;
        return out->output_string(out, text);
    }
    const u32 out = system_table_32()->con_out;
    if (!out)
        return EFI_UNSUPPORTED;
    auto *proto = firmware_ptr32<efi_simple_text_output_protocol_32_t>(out);
    // The protocol's address serves twice: to find the function and as its first argument.
    return call_firmware_32(proto->output_string, out, firmware_word(text));
}

bool firmware_has_con_in()
{
    if (firmware_is_native())
        return system_table_64()->con_in != nullptr;
    return system_table_32()->con_in != 0;
}

// Reads a field and calls nothing. The event belongs to the console protocol, so callers do not
// close it.
efi_event_t firmware_wait_for_key_event()
{
    if (firmware_is_native())
        return system_table_64()->con_in->wait_for_key;
    return event_from_word(firmware_ptr32<efi_simple_text_input_protocol_32_t>(
                               system_table_32()->con_in)->wait_for_key);
}

// Does not block: with no key pending the firmware answers EFI_NOT_READY.
efi_status_t firmware_read_key_stroke(EFI_INPUT_KEY *key)
{
    if (firmware_is_native()) {
        efi_simple_text_input_protocol_t *in = system_table_64()->con_in;
        return in->read_key_stroke(in, key);
    }
    const u32 in = system_table_32()->con_in;
    auto *proto = firmware_ptr32<efi_simple_text_input_protocol_32_t>(in);
    return call_firmware_32(proto->read_key_stroke, in, firmware_word(key));
}

efi_status_t firmware_create_event(u32 type, efi_tpl_t notify_tpl, efi_event_t *event)
{
    if (firmware_is_native())
        return system_table_64()->boottime->create_event(type, notify_tpl, nullptr, nullptr,
                                                         event);
    // The firmware fills in a 32-bit handle: the upper half must already be 0.
    u64 handle = 0;
    // The two zero words are the null notify function and its null context.
    const efi_status_t status = call_firmware_32(boot_services_32()->slot[BS_CREATE_EVENT], type,
                                                 firmware_word(notify_tpl), 0, 0,
                                                 firmware_word(&handle));
    *event = event_from_word(static_cast<u32>(handle));
    // *event has been set even on failure, so the status decides whether it may be used.
    return status;
}

// The time counts units of 100 ns. Ten minutes are 6000000000 units, or 0x165a0bc00, sent to
// 32-bit firmware as 0x65a0bc00 and 0x1.
efi_status_t firmware_set_timer(efi_event_t event, efi_timer_delay_t type, u64 trigger_time)
{
    if (firmware_is_native())
        return system_table_64()->boottime->set_timer(event, type, trigger_time);
    return call_firmware_32(boot_services_32()->slot[BS_SET_TIMER], event_word(event), type,
                            low_word(trigger_time), high_word(trigger_time));
}

efi_status_t firmware_wait_for_event(u64 count, const efi_event_t *events, u64 *index)
{
    // Tested before the width so both kinds of firmware share one limit: 8 events pass, 9 are
    // refused and *index is left alone.
    if (count > FIRMWARE_WAIT_EVENTS)
        return EFI_INVALID_PARAMETER;
    if (firmware_is_native())
        return system_table_64()->boottime->wait_for_event(count, const_cast<efi_event_t *>(events),
                                                           index);
    // The caller's array has 8-byte entries while 32-bit firmware expects 4-byte ones, so the
    // events are repacked.
    u32 list[FIRMWARE_WAIT_EVENTS];
    for (u64 i = 0; i < count; i++)
        list[i] = event_word(events[i]);
    *index = 0;  // the firmware writes only the low half
    return call_firmware_32(boot_services_32()->slot[BS_WAIT_FOR_EVENT], firmware_word(count),
                            firmware_word(list), firmware_word(index));
}

efi_status_t firmware_close_event(efi_event_t event)
{
    if (firmware_is_native())
        return system_table_64()->boottime->close_event(event);
    return call_firmware_32(boot_services_32()->slot[BS_CLOSE_EVENT], event_word(event));
}
