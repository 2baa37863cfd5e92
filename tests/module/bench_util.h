// Small pieces shared by the module's benchmarks: summaries of the rounds,
// strict option numbers, the machine's processor count, the module file.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

struct summary {
    double median, min, max;
};

inline summary summarize(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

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
