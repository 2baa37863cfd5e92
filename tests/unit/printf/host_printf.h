/*
 * Lets tests call the host library's formatter under a separate name.
 */
#pragma once
#include <cstddef>

int host_snprintf(char *buf, size_t size, const char *fmt, ...);
