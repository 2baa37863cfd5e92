#include "extract/boot_memory.h"

#include "extract/console.h"
#include "extract/exceptions.h"
#include "extract/extract.h"
#include "lib/libc.h"
#include "lib/memory_table.h"
#include "lib/printf.h"

const char *boot_memory_refusal(char *buffer, size_t size, u64 output, u64 bytes)
{
    snprintf(buffer, size, "Not enough memory to boot: 0x%llx bytes of RAM are needed from 0x%llx.",
             static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(output));
    return buffer;
}

extern "C" void check_boot_memory(struct boot_params *bp, u64 output)
{
    const u64 bytes = bp->hdr.init_size;
    u64 end;
    if (__builtin_add_overflow(output, bytes, &end))
        end = ~static_cast<u64>(0);
    if (memory_table_verdict(bp->e820_table, bp->e820_entries, output, end) != MEMORY_SHORT)
        return;

    // Nothing has cleared the zero-initialised data of the running image: the
    // console must start from its load state. In an encrypted guest the port
    // accesses need the early exception table.
    clear_variables_above_boot_stack();
    install_early_idt();
    current_boot_params = bp;
    early_console_init(bp);
    char text[96];
    fatal_error_halt(boot_memory_refusal(text, sizeof(text), output, bytes));
}

#if !defined(BOOT_HOSTED)
extern "C" u8 boot_stack_top[], bss_end[];

void clear_variables_above_boot_stack()
{
    memset(boot_stack_top, 0, static_cast<size_t>(bss_end - boot_stack_top));
}
#endif
