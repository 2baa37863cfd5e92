// The host C library's formatter, reached from a file that does not see the
// image's renamed one.
#include <cstdarg>
#include <cstdio>

#include "tests/unit/printf/host_printf.h"

int host_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsnprintf(buf, size, fmt, args);
#pragma GCC diagnostic pop
    va_end(args);
    return n;
}
