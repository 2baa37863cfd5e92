// What every benchmark reports of a figure over its rounds: the median, the
// minimum and the maximum.
#pragma once

#include <algorithm>
#include <vector>

namespace bench {

struct summary {
    double median, min, max;
};

// v: one value per round, at least one.
inline summary summarize(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

} // namespace bench
