// Benchmark of loading and unloading the module with many devices (not a test):
// numdummies of 10000, 30000 and 100000 by default. Each round loads and unloads
// every count, in an order rotated from round to round. The host names the
// devices from "dummy%d" through a used-number bitmap, so the cost per device
// should not grow with the count: the ratio per round is the time per device
// over that of the smallest count in the same round.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "host_sim.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a round cannot distort a result.
double since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

const char *const usage_text = "usage: dummy_load_bench [--rounds N] [--devices N[,N...]]\n"
                     "  --rounds N           rounds of every count, at least 7 (default 7)\n"
                     "  --devices N[,N...]   numdummies of each variant, 1 to 1000000 "
                     "(default 10000,30000,100000)\n";

// Replaces the whole list, so the defaults are gone once the option is read. After a failure *out
// may hold the numbers before the bad one, which does no harm as the caller then exits.
bool parse_counts(const char *s, std::vector<unsigned long long> *out)
{
    if (!s)
        return false;
    out->clear();
    std::string list = s;
    size_t start = 0;
    // The test is <= so that a trailing comma is noticed. For "10," the second pass starts at 3,
    // the length of the text, takes an empty part and parse_number refuses it.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string part = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        unsigned long long n;
        if (!bench::parse_number(part.c_str(), 1, 1000000, &n))
            return false;
        out->push_back(n);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return !out->empty();
}

// Loads with numdummies=count; the load and unload times, or false with a message.
bool load_and_unload(const std::vector<unsigned char> &file, unsigned long long count, double *load_secs,
                     double *unload_secs, bool check)
{
    // The timed part includes building the parameter string but not reading the module file, which
    // the caller does once for all loads.
    std::string message;
    auto start = clock_type::now();
    int err = hostsim::load_module(file, "numdummies=" + std::to_string(count), &message);
    *load_secs = since(start);
    if (err) {
        std::fprintf(stderr, "dummy_load_bench: numdummies=%llu: %s\n", count, message.c_str());
        return false;
    }
    // Skipped in the timed rounds. It runs between the two timings, so the name listing would not
    // count in either figure, though it could still disturb the caches.
    if (check) {
        std::vector<std::string> names = hostsim::device_names("dummy");
        // The size is compared first. As count is at least 1, an empty list already differs there
        // and front() and back() are not reached.
        if (names.size() != count || names.front() != "dummy0" || names.back() != "dummy" + std::to_string(count - 1)) {
            std::fprintf(stderr, "dummy_load_bench: numdummies=%llu made %zu devices, %s to %s\n", count,
                         names.size(), names.empty() ? "-" : names.front().c_str(),
                         names.empty() ? "-" : names.back().c_str());
            return false;
        }
    }
    start = clock_type::now();
    err = hostsim::unload_module("dummy", &message);
    *unload_secs = since(start);
    if (err) {
        std::fprintf(stderr, "dummy_load_bench: unload after numdummies=%llu: %s\n", count, message.c_str());
        return false;
    }
    // Taken after the unload, when no device, registration, counter area or link kind should be
    // left.
    hostsim::live_counts live = hostsim::live();
    if (check && (live.netdevs || live.registered || live.percpu || live.kinds || !hostsim::violations().empty())) {
        std::fprintf(stderr, "dummy_load_bench: numdummies=%llu left %zu devices, %zu counter areas\n", count,
                     live.netdevs, live.percpu);
        return false;
    }
    // The host's event log would grow by every registration; it is not measured.
    hostsim::clear_events();
    return true;
}

} // namespace

// Runs one checked pass over the counts, then the timed rounds, then prints two tables: absolute
// times, and time per device with its ratio to the smallest count. The first failure ends the
// program with status 1 and no tables.
int main(int argc, char **argv)
{
    unsigned long long rounds = 7;
    std::vector<unsigned long long> counts = {10000, 30000, 100000};
    const int status = bench::read_options(argc, argv, "dummy_load_bench", usage_text,
                                           [&](const std::string &a, const char *value) {
                                               if (a == "--rounds")
                                                   return bench::parse_number(value, 7, 1000, &rounds);
                                               if (a == "--devices")
                                                   return parse_counts(value, &counts);
                                               return false;
                                           });
    // read_options gives -1 when all options were taken, so zero and above are exit statuses.
    if (status >= 0)
        return status;

    hostsim::reset();
    hostsim::set_module_certificate(DUMMY_SIGNING_CERT);
    const std::vector<unsigned char> file = bench::read_module(DUMMY_MODULE_FILE);
    std::printf("dummy_load_bench: load and unload with numdummies of");
    for (unsigned long long c : counts)
        std::printf(" %llu", c);
    std::printf(", %llu rounds in rotated order\n%s\n", rounds, bench::machine_line().c_str());

    // Before timing: each count makes exactly its devices, named in order, and
    // the unload leaves nothing.
    double load_secs, unload_secs;
    // This pass also works as a warm-up, since its times are overwritten and not stored.
    for (unsigned long long c : counts)
        if (!load_and_unload(file, c, &load_secs, &unload_secs, true))
            return 1;
    std::printf("check: every count made dummy0 to dummy<count-1> and its unload left nothing\n");

    std::vector<std::vector<double>> load(counts.size()), unload(counts.size());
    for (unsigned long long round = 0; round < rounds; round++)
        for (size_t k = 0; k < counts.size(); k++) {
            // Shifts the starting point by one each round so that no count always runs first. With
            // three counts, round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1.
            size_t v = (k + size_t(round)) % counts.size();
            if (!load_and_unload(file, counts[v], &load_secs, &unload_secs, false))
                return 1;
            // Stored under the variant v, not the position k. Element r of every vector therefore
            // belongs to round r, which the ratios below depend on.
            load[v].push_back(load_secs);
            unload[v].push_back(unload_secs);
        }

    size_t smallest = 0;
    // The strict comparison keeps the first of equal counts. The search is needed because
    // --devices accepts any order.
    for (size_t v = 0; v < counts.size(); v++)
        if (counts[v] < counts[smallest])
            smallest = v;
    std::printf("\n%8s  %26s  %26s\n", "devices", "load, ms", "unload, ms");
    std::printf("%8s  %8s %8s %8s  %8s %8s %8s\n", "", "median", "min", "max", "median", "min", "max");
    for (size_t v = 0; v < counts.size(); v++) {
        bench::summary l = bench::summarize(load[v]), u = bench::summarize(unload[v]);
        std::printf("%8llu  %8.1f %8.1f %8.1f  %8.1f %8.1f %8.1f\n", counts[v], l.median * 1e3, l.min * 1e3,
                    l.max * 1e3, u.median * 1e3, u.min * 1e3, u.max * 1e3);
    }
    std::printf("\n%8s  %26s  %26s\n", "devices", "load per device", "unload per device");
    std::printf("%8s  %8s %8s %9s %8s %8s %9s\n", "", "us", "x smallest", "", "us", "x smallest", "");
    std::printf("%8s  %8s %8s %9s %8s %8s %9s\n", "", "median", "median", "min/max", "median", "median",
                "min/max");
    for (size_t v = 0; v < counts.size(); v++) {
        std::vector<double> lr, ur;
        for (size_t r = 0; r < load[v].size(); r++) {
            // Both sides are divided by their device count and come from the same round, so a slow
            // spell of the machine largely cancels out. If 10000 devices take 20 ms and 30000 take
            // 60 ms, both cost 2 us each and the ratio is 1. The smallest count gets 1 in each
            // round.
            lr.push_back(load[v][r] / double(counts[v]) / (load[smallest][r] / double(counts[smallest])));
            ur.push_back(unload[v][r] / double(counts[v]) / (unload[smallest][r] / double(counts[smallest])));
        }
        bench::summary l = bench::summarize(load[v]), u = bench::summarize(unload[v]);
        // The median is taken over the ratios of the rounds, so it can differ from the quotient of
        // the two medians printed beside it.
        bench::summary ls = bench::summarize(lr), us = bench::summarize(ur);
        // Seconds become microseconds per device: a median of 0.02 s for 10000 devices prints as
        // 2.00.
        std::printf("%8llu  %8.2f %8.2f %4.2f/%4.2f %8.2f %8.2f %4.2f/%4.2f\n", counts[v],
                    l.median * 1e6 / double(counts[v]), ls.median, ls.min, ls.max,
                    u.median * 1e6 / double(counts[v]), us.median, us.min, us.max);
    }
    std::printf("\nx smallest: the time per device over that of %llu devices in the same round\n",
                counts[smallest]);
    return 0;
}
