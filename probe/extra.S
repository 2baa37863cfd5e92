// Build-generated bulk that makes the probe as large as a real kernel proper:
// machine code in the code segment, or other data in the read-only data.
#ifdef PROBE_EXTRA_CODE
        .section .text.probe_extra, "ax"
#else
        .section .rodata.probe_extra, "a"
#endif
        .align  4096
        .globl  probe_extra_data
probe_extra_data:
        .incbin PROBE_EXTRA_FILE
        .globl  probe_extra_end
probe_extra_end:

        .section .note.GNU-stack, "", @progbits
