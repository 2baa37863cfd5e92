// A large zero-initialised area that makes the kernel's memory reach far past
// its decoded bytes: nothing of it is in the file, and the probe clears it
// before anything else.
        .section .bss.probe_bss, "aw", @nobits
        .align  4096
        .globl  probe_bss_area
probe_bss_area:
        .space  PROBE_BSS_MIB << 20
        .globl  probe_bss_end
probe_bss_end:

        .section .note.GNU-stack, "", @progbits
