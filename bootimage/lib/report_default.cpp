#include "lib/report.h"

// Used only when nothing in the link provides a console: a warning is dropped.
extern "C" __attribute__((weak)) void report_warning(const char *) {}
