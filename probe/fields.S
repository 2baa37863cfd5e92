// The probe's relocated fields and the areas they point into.
//
// Each group holds fields of one relocation kind. The field values follow a rule
// (see probe.h) so that the probe can tell, for every field, what it must hold at
// the virtual base it runs at. The payload's relocation lists are made from the
// relocations that the link keeps for these fields.
#include "probe.h"

// Field i of group g points into area (i + g) % 4 at offset (i * 24 + g * 8) % 4096.
        .macro  target_of i, g
        .set    tsel, ((\i) + (\g)) % 4
        .set    toff, ((\i) * 24 + (\g) * 8) % PROBE_AREA_SIZE
        .endm

        .macro  fields64 count, g
        .set    fi, 0
        .rept   \count
        target_of fi, \g
        .if tsel == 0
        .quad   probe_area_text + toff
        .elseif tsel == 1
        .quad   probe_area_rodata + toff
        .elseif tsel == 2
        .quad   probe_area_data + toff
        .else
        .quad   probe_area_bss + toff
        .endif
        .set    fi, fi + 1
        .endr
        .endm

// Sign-extended 32-bit absolute fields: the low 32 bits of a top-2-GiB address.
        .macro  fields32s count, g
        .set    fi, 0
        .rept   \count
        target_of fi, \g
        .if tsel == 0
        .reloc  ., R_X86_64_32S, probe_area_text + toff
        .elseif tsel == 1
        .reloc  ., R_X86_64_32S, probe_area_rodata + toff
        .elseif tsel == 2
        .reloc  ., R_X86_64_32S, probe_area_data + toff
        .else
        .reloc  ., R_X86_64_32S, probe_area_bss + toff
        .endif
        .long   0
        .set    fi, fi + 1
        .endr
        .endm

// Inverse 32-bit fields: an absolute value minus the field's own address, so the
// field must go down by the delta when the kernel moves up.
        .macro  fieldsinv count, g
        .set    fi, 0
        .rept   \count
        .long   probe_fixed_anchor + (\g) * 0x1000 + fi * 8 - .
        .set    fi, fi + 1
        .endr
        .endm

        .macro  group name, kind, count, g
        .align  8
        .globl  \name
\name:
        fields\kind \count, \g
        .endm

        .section .text.probe_fields, "ax"
        group   probe_fields64_text, 64, PROBE_FIELDS_TEXT, 0
        group   probe_fields32s_text, 32s, PROBE_FIELDS_TEXT, 1
        group   probe_fieldsinv_text, inv, PROBE_FIELDS_TEXT, 2

        .section .data.probe_fields, "aw"
        group   probe_fields64_data, 64, PROBE_FIELDS_DATA, 3
        group   probe_fields32s_data, 32s, PROBE_FIELDS_DATA, 4
        group   probe_fieldsinv_data, inv, PROBE_FIELDS_DATA, 5

// The one field the probe reads before it knows anything else: the link address
// of _text, relocated by the delta like every 64-bit field.
        .align  8
        .globl  probe_anchor
probe_anchor:
        .quad   _text

// The areas the fields point into, one in each segment and one zero-initialised.
        .section .text.probe_area, "ax"
        .align  4096
        .globl  probe_area_text
probe_area_text:
        .fill   PROBE_AREA_SIZE, 1, 0xcc

        .section .rodata.probe_area, "a"
        .align  4096
        .globl  probe_area_rodata
probe_area_rodata:
        .fill   PROBE_AREA_SIZE, 1, 0x5a

        .section .data.probe_area, "aw"
        .align  4096
        .globl  probe_area_data
probe_area_data:
        .fill   PROBE_AREA_SIZE, 1, 0xa5

        .section .bss.probe_area, "aw", @nobits
        .align  4096
        .globl  probe_area_bss
probe_area_bss:
        .skip   PROBE_AREA_SIZE

// Segment hashes recorded by the build after the link (zero until then; the
// probe hashes this record as zeros).
        .section .data.probe_signature, "aw"
        .align  8
        .globl  probe_signature
probe_signature:
        .long   0                               // magic
        .long   0                               // segment count
        .fill   PROBE_SIGNATURE_SEGMENTS * 24, 1, 0
        .globl  probe_signature_end
probe_signature_end:

        .section .note.GNU-stack, "", @progbits
