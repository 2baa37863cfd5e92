// The host side of the extraction stage's unpacking, for the benchmark: built
// with the image's flags and linked with the stage's own objects, this file
// stands in for the machine seam and the console. In the host process nothing
// privileged may run, so the decoder environment finds SSE already usable and
// leaves FS alone: the process's own thread block has the stack-protector
// canary at FS:0x28 that the decoder library reads.
#include "boot/machine.h"
#include "boot/types.h"
#include "extract/console.h"
#include "extract/decoder_environment.h"
#include "extract/extract.h"
#include "lib/libc.h"
#include "unpack_blob.h"

UNPACK_BLOB_ENTRIES(unpack_blob)

extern "C" {
extern u8 unpack_blob_payload_area[];
extern u64 unpack_blob_payload_room, unpack_blob_arena_room;
extern u64 unpack_blob_kernel_memory_span, unpack_blob_kernel_code_span, unpack_blob_relocation_limit;
extern u32 unpack_blob_payload_size, unpack_blob_decoded_size;
}

namespace {

unpack_blob_report stop_report;
unpack_blob_report warn_report;

[[noreturn]] void stop(const char *message)
{
    stop_report(message);
    for (;;) {
    }
}

}  // namespace

extern "C" {

u64 machine_read_cr0() { return X86_CR0_MP; }
u64 machine_read_cr4() { return X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT; }
void machine_write_cr0(u64) {}
void machine_write_cr4(u64) {}
u64 machine_rdmsr(u32) { return 0; }
void machine_wrmsr(u32, u64) {}
u64 machine_rdtsc()
{
    u32 lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (static_cast<u64>(hi) << 32) | lo;
}

void report_warning(const char *message) { warn_report(message); }
void fatal_error_halt(const char *message) { stop(message); }

const char *unpack_blob_load(const unpack_blob_payload *p, unpack_blob_report on_stop, unpack_blob_report on_warn)
{
    stop_report = on_stop;
    warn_report = on_warn;
    if (p->size > unpack_blob_payload_room)
        return "the payload is larger than the unpacker's payload room";
    // The image sizes its arena as the decoder's allocations plus headers and
    // slack; the room here is fixed.
    if (p->decoder_memory + 0x20000 > unpack_blob_arena_room)
        return "the decoder needs more than the unpacker's arena room";
    memcpy(unpack_blob_payload_area, p->bytes, p->size);
    unpack_blob_payload_size = p->size;
    unpack_blob_decoded_size = p->decoded_size;
    unpack_blob_kernel_memory_span = p->kernel_memory_span;
    unpack_blob_kernel_code_span = p->kernel_code_span;
    unpack_blob_relocation_limit = p->relocation_limit;
    return nullptr;
}

u64 unpack_blob_run(u64 output, u64 virtual_base) { return unpack_and_relocate_kernel(output, virtual_base, stop); }

}  // extern "C"

void *phys_to_virt(u64 phys) { return reinterpret_cast<void *>(phys); }
