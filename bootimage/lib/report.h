// The boot side's warning output. Each stage defines it: the 64-bit stage in its
// early console (until the console is set up, and on the firmware path, a warning
// prints nothing), the real-mode stage in realmode/report.cpp.
#pragma once

extern "C" void report_warning(const char *message);
