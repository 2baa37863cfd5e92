// How the firmware path reaches the firmware. On 64-bit firmware every service
// is a direct call through the 64-bit tables. On 32-bit firmware the image runs
// in 64-bit mode anyway and every service goes through call_32bit_firmware with
// the tables' 32-bit layouts: a pointer, handle, event or UINTN becomes one
// 32-bit word (everything handed to such firmware lies below 4 GiB), a 64-bit
// value becomes two words, low word first.
#pragma once

#include "boot/efi.h"
#include "boot/machine.h"
#include "firmware/entry/bridge_layout.h"

// The firmware's state saved by the 32-bit entries, read by the bridge for every
// call. It lives in the image's initialised data: the entries clear the
// zero-initialised area after it may have been written. The image defines it
// with the entries (entry/compat_entry.S); host builds in firmware_state.cpp.
struct BOOT_PACKED firmware_bridge_record {
    descriptor_table_register firmware_gdtr;
    descriptor_table_register firmware_idtr;
    u16 firmware_cs;
    u16 firmware_ds;
    u32 firmware_esp;
    u32 image_handle;
    u32 system_table;
    u32 caller_boot_params;
    u8 native_firmware;  // 1: direct 64-bit calls; 0: through call_32bit_firmware
};
static_assert(offsetof(firmware_bridge_record, firmware_gdtr) == FB_GDTR);
static_assert(offsetof(firmware_bridge_record, firmware_idtr) == FB_IDTR);
static_assert(offsetof(firmware_bridge_record, firmware_cs) == FB_CS);
static_assert(offsetof(firmware_bridge_record, firmware_ds) == FB_DS);
static_assert(offsetof(firmware_bridge_record, firmware_esp) == FB_ESP);
static_assert(offsetof(firmware_bridge_record, image_handle) == FB_IMAGE_HANDLE);
static_assert(offsetof(firmware_bridge_record, system_table) == FB_SYSTEM_TABLE);
static_assert(offsetof(firmware_bridge_record, caller_boot_params) == FB_CALLER_BOOT_PARAMS);
static_assert(offsetof(firmware_bridge_record, native_firmware) == FB_NATIVE_FIRMWARE);
static_assert(sizeof(firmware_bridge_record) == FB_SIZE);

extern "C" {
extern firmware_bridge_record firmware_bridge_state;
// The firmware system table: efi_system_table_64_t, or efi_system_table_32_t
// when the firmware is 32-bit.
extern void *system_table_ptr;

// Calls a 32-bit firmware function (an address from a 32-bit table) with up to
// eight 32-bit argument words and returns its status widened to 64 bits (bit 31
// moves to bit 63). The image's bridge switches the processor to 32-bit mode
// around the call; host tests link a fake that runs the fake firmware.
efi_status_t call_32bit_firmware(u32 function, ...);
}

inline bool firmware_is_native() { return firmware_bridge_state.native_firmware != 0; }

inline efi_system_table_64_t *system_table_64()
{
    return static_cast<efi_system_table_64_t *>(system_table_ptr);
}
inline efi_system_table_32_t *system_table_32()
{
    return static_cast<efi_system_table_32_t *>(system_table_ptr);
}

// A 32-bit firmware address as something to read through.
template <typename T>
inline T *firmware_ptr32(u32 address)
{
    return reinterpret_cast<T *>(static_cast<uintptr_t>(address));
}
// A pointer, handle or UINTN as one argument word for 32-bit firmware.
inline u32 firmware_word(const void *p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
inline u32 firmware_word(u64 v) { return static_cast<u32>(v); }
inline u32 low_word(u64 v) { return static_cast<u32>(v); }
inline u32 high_word(u64 v) { return static_cast<u32>(v >> 32); }
// A 64-bit status handed to 32-bit firmware.
inline u32 narrow_status(efi_status_t s) { return static_cast<u32>(s) | static_cast<u32>(s >> 32); }

// call_32bit_firmware with exactly eight words: the unused ones are 0, so the
// bridge always finds a whole argument array.
template <typename... Words>
inline efi_status_t call_firmware_32(u32 function, Words... words)
{
    static_assert(sizeof...(Words) <= 8, "32-bit firmware calls take at most eight words");
    const u32 w[8] = {static_cast<u32>(words)...};
    return call_32bit_firmware(function, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
}
