// Small pieces shared by the module's benchmarks: their options and strict
// option numbers, the machine's processor count, the module file (the summary
// of the rounds: bench_summary.h).
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_summary.h"

namespace bench {

// A whole decimal number from least to most; false for anything else.
inline bool parse_number(const char *s, unsigned long long least, unsigned long long most,
                         unsigned long long *out)
{
    if (!s || !*s)
        return false;
    unsigned long long v = 0;
    for (const char *p = s; *p; p++)
        if (*p < '0' || *p > '9' || __builtin_mul_overflow(v, 10ull, &v) ||
            __builtin_add_overflow(v, (unsigned long long)(*p - '0'), &v))
            return false;
    if (v < least || v > most)
        return false;
    *out = v;
    return true;
}

// Reads "--NAME VALUE" options: take(name, value) says whether NAME is an
// option and VALUE (null when none follows) fits it. "--help" or "-h" prints
// the usage on standard output. Returns -1 when every option was taken, else
// the status to exit with: 0 after the help, 2 after a wrong argument, whose
// message the usage follows on standard error.
template <typename Take>
int read_options(int argc, char **argv, const char *program, const char *usage, Take take)
{
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (!take(a, value)) {
            if (a.rfind("--", 0) == 0 && std::strstr(usage, (a + " ").c_str()))
                std::fprintf(stderr, "%s: %s needs a value in the range below, not '%s'\n", program, a.c_str(),
                             value ? value : "");
            else
                std::fprintf(stderr, "%s: unknown argument '%s'\n", program, a.c_str());
            std::fputs(usage, stderr);
            return 2;
        }
        i++;
    }
    return -1;
}

inline std::string machine_line()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
    return "machine: " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " processor cores online, " +
           std::to_string(usable) + " usable by this process";
}

inline std::vector<unsigned char> read_module(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace bench
