// Build-generated bulk data that makes the probe as large as a real kernel proper.
        .section .rodata.probe_extra, "a"
        .align  4096
        .globl  probe_extra_data
probe_extra_data:
        .incbin PROBE_EXTRA_FILE
        .globl  probe_extra_end
probe_extra_end:

        .section .note.GNU-stack, "", @progbits
