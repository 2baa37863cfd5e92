// Hosted stand-in for the halt that abandons the stack after a failed
// encryption-bit check: the machine seam's halt, which the fake turns into an
// exception.
#include "boot/machine.h"
#include "confidential/sev.h"

extern "C" void sev_halt_at_top_of_memory() { machine_halt_forever(); }
