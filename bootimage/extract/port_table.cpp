// The port-access slots of the boot-protocol path. The early console fills them;
// the firmware path leaves them empty, so readers there fall back to direct
// port instructions.
#include "extract/console.h"

extern "C" {
port_access_ops io_port_access_table;
}
