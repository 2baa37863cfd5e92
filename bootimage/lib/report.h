// The boot side's warning output. The early console provides the real one; until
// it is set up (and on the firmware path) a warning prints nothing.
#pragma once

extern "C" void report_warning(const char *message);
