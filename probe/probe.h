// Numbers shared by the probe kernel's assembly, its C++ code and its linker script.
//
// The probe is linked like a kernel proper: physical 0x1000000, virtual
// 0xFFFFFFFF81000000, one PT_LOAD segment per kind of contents, each 2 MiB aligned.
#pragma once

#define PROBE_LINK_PHYS 0x1000000
#define PROBE_LINK_VIRT 0xFFFFFFFF81000000
#define PROBE_LOAD_OFFSET 0xFFFFFFFF80000000
#define PROBE_SEGMENT_ALIGN 0x200000

// The absolute value that every inverse 32-bit field is measured from. It is a
// symbol of the linker script outside any section, so the link keeps it absolute
// and the relocation of a field against it is PC-relative to an absolute value.
#define PROBE_FIXED_ANCHOR 0x100000

// Relocated fields: six groups, one per relocation kind in the code segment and
// in the data segment. Field i of group g points into target area (i + g) % 4 at
// offset (i * 24 + g * 8) % 4096; an inverse field names the absolute value
// PROBE_FIXED_ANCHOR + g * 0x1000 + i * 8.
#define PROBE_FIELDS_TEXT 64
#define PROBE_FIELDS_DATA 256
#define PROBE_AREA_SIZE 4096

// isa-debug-exit codes; QEMU leaves with status (code << 1) | 1.
#define PROBE_EXIT_PORT 0xf4
#define PROBE_EXIT_PASS 0x10
#define PROBE_EXIT_FAIL 0x11

// Identity map built by the probe: 2 MiB pages up to this many GiB.
#define PROBE_IDENTITY_GIB 64

#define PROBE_SIGNATURE_MAGIC 0x47495350  // "PSIG"

// The entry's first instruction stores this word into the entry state; the
// entry check reads it, so a loader that jumps anywhere but the entry is seen.
// The instruction is this many bytes long (the assembler checks it), so a
// loader can be told to enter exactly one instruction past the entry.
#define PROBE_ENTRY_MARK 0x52544e45  // "ENTR"
#define PROBE_ENTRY_MARK_LENGTH 10
#define PROBE_SIGNATURE_SEGMENTS 4
