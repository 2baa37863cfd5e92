/*
 * Offsets in firmware_bridge_state, shared by the 32-bit entries (assembly)
 * and the record's C++ declaration, which asserts them. Only definitions the
 * assembler understands belong here.
 */
#pragma once

#define FB_GDTR			0
#define FB_IDTR			10
#define FB_CS			20
#define FB_DS			22
#define FB_ESP			24
#define FB_IMAGE_HANDLE		28
#define FB_SYSTEM_TABLE		32
#define FB_CALLER_BOOT_PARAMS	36
#define FB_NATIVE_FIRMWARE	40
#define FB_SIZE			41
