// Hosted stand-in for a stage's warning output (lib/report.h), for tests of the
// library's users that link no console: a warning is dropped, as the console
// does before it is set up.
#include "lib/report.h"

extern "C" void report_warning(const char *) {}
