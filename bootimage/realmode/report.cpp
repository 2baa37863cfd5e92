// The real-mode stage's warning output for the routines it shares with the
// 64-bit stage (lib/report.h): the stage prints nothing for them. The one such
// warning, an overlapping memcpy, changes nothing for the boot, since the copy
// is done safely as a move.
#include "lib/report.h"

extern "C" void report_warning(const char *) {}
