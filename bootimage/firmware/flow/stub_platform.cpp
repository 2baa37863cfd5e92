// The boot flow's platform steps in the image: the jump into the kernel proper
// and the clearing of the image's zero-initialised area.
#include "boot/boot_params.h"
#include "firmware/flow/stub.h"
#include "firmware/services/firmware_call.h"

extern "C" {
extern u8 bss_start[];
extern u8 bss_end[];
}

void clear_zero_initialised_area()
{
    // A plain loop: the area holds the variables the copy routines use.
    for (volatile u8 *p = bss_start; p < bss_end; p++)
        *p = 0;
}

void stub_enter_kernel(u64 entry, boot_params *bp)
{
    // The kernel proper's 64-bit entry takes the block in RSI, with interrupts
    // off; the firmware's identity-mapped tables stay in use.
    asm volatile("cli\n\t"
                 "jmp *%0"
                 :
                 : "r"(entry), "S"(bp)
                 : "memory");
    __builtin_unreachable();
}
