// A machine without memory encryption: no mask, no status bits, no GHCB. Each
// definition is weak so that the confidential-guest support's own takes its
// place when it is linked in.
#include "boot/machine.h"
#include "extract/confidential_calls.h"

extern "C" {
__attribute__((weak)) void halt_on_unhandled_snp_features() {}

// A VMM-communication exception means the guest is encrypted, and this image
// cannot serve it: stop rather than return into the same exception.
__attribute__((weak)) void do_vc_no_ghcb(struct pt_regs *, unsigned long) { machine_halt_forever(); }
__attribute__((weak)) void handle_vc(struct pt_regs *, unsigned long) { machine_halt_forever(); }
}
