// Benchmark of dummy_xmit through the simulated host (not a test).
//
// Each of 1, 2, 4, 8 and 16 threads runs on its own simulated processor and
// sends 64-byte packets to one device. Every thread keeps its own clock, and the
// packets of each batch are made before that clock starts, so what is timed is
// the module's transmit and the host's release of the packet. A second figure,
// labelled, times the host's packet allocation with them (a buffer made and
// freed per packet, as the command line's send does).
//
// Every round runs every variant, in an order rotated from round to round. The
// figures are the packets per second of one thread (the mean over the threads
// of a run) and the scaling efficiency: that rate over the one-thread rate of
// the same round and way. With per-processor counters and no lock it stays near
// 1 up to the machine's cores.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <latch>
#include <string>
#include <vector>

#include "bench_util.h"
#include "host_sim.h"

namespace {

constexpr u32 PACKET_LENGTH = 64;
const int thread_counts[] = {1, 2, 4, 8, 16};

struct options {
    unsigned long long rounds = 9;
    unsigned long long packets = 1000000; // per thread and round
    unsigned long long batch = 8192;
};

enum class way { made_ahead, allocating };

struct variant {
    way how;
    int threads;
};

using clock_type = std::chrono::steady_clock;

// One run: every thread's own time for its packets, in seconds.
std::vector<double> run(net_device *dev, const variant &v, unsigned long long packets, size_t batch_size,
                        size_t *refused)
{
    std::vector<double> secs(size_t(v.threads), 0);
    std::vector<size_t> not_taken(size_t(v.threads), 0);
    std::latch ready(v.threads);
    hostsim::run_on_cpus(v.threads, [&](int cpu) {
        size_t me = size_t(cpu - 1);
        if (v.how == way::made_ahead) {
            hostsim::packet_batch batch(batch_size, PACKET_LENGTH, false);
            ready.arrive_and_wait();
            double t = 0;
            for (unsigned long long left = packets; left > 0;) {
                size_t n = size_t(std::min<unsigned long long>(left, batch.size()));
                batch.prepare(dev, n);
                auto start = clock_type::now();
                not_taken[me] += batch.transmit(dev, n);
                t += std::chrono::duration<double>(clock_type::now() - start).count();
                left -= n;
            }
            secs[me] = t;
        } else {
            size_t mine = 0; // a local count: the threads' slots share cache lines
            ready.arrive_and_wait();
            auto start = clock_type::now();
            for (unsigned long long i = 0; i < packets; i++)
                mine += hostsim::transmit(dev, PACKET_LENGTH, false) != NETDEV_TX_OK;
            secs[me] = std::chrono::duration<double>(clock_type::now() - start).count();
            not_taken[me] = mine;
        }
    });
    for (size_t n : not_taken)
        *refused += n;
    return secs;
}

// The variant's figure: packets per second of one thread, in millions.
double mpps_per_thread(const std::vector<double> &secs, unsigned long long packets)
{
    double sum = 0;
    for (double s : secs)
        sum += double(packets) / s;
    return sum / double(secs.size()) / 1e6;
}

// Before timing: every variant counts and releases exactly what it sends, a
// part-filled last batch included.
bool check(net_device *dev, size_t batch_size)
{
    const unsigned long long packets = batch_size + batch_size / 3 + 1;
    for (way how : {way::made_ahead, way::allocating})
        for (int threads : thread_counts) {
            rtnl_link_stats64 before = hostsim::get_stats(dev);
            hostsim::xmit_tally tb = hostsim::tally();
            size_t refused = 0;
            run(dev, {how, threads}, packets, batch_size, &refused);
            rtnl_link_stats64 after = hostsim::get_stats(dev);
            hostsim::xmit_tally ta = hostsim::tally();
            const unsigned long long sent = packets * unsigned(threads);
            if (refused || after.tx_packets - before.tx_packets != sent ||
                after.tx_bytes - before.tx_bytes != sent * PACKET_LENGTH || ta.consumed - tb.consumed != sent ||
                ta.released_without_clone_hook != tb.released_without_clone_hook || hostsim::live().skbs != 0 ||
                !hostsim::violations().empty()) {
                std::fprintf(stderr,
                             "dummy_xmit_bench: %s, %d threads: sent %llu, counted %llu packets and %llu bytes, "
                             "released %llu, %zu refused, %zu still held\n",
                             how == way::made_ahead ? "made ahead" : "allocating", threads, sent,
                             (unsigned long long)(after.tx_packets - before.tx_packets),
                             (unsigned long long)(after.tx_bytes - before.tx_bytes),
                             (unsigned long long)(ta.consumed - tb.consumed), refused, hostsim::live().skbs);
                return false;
            }
        }
    return true;
}

const char *const usage_text = "usage: dummy_xmit_bench [--rounds N] [--packets N] [--batch N]\n"
                     "  --rounds N   rounds of every variant, at least 7 (default 9)\n"
                     "  --packets N  packets each thread sends in a round (default 1000000)\n"
                     "  --batch N    packets made ahead at a time, 1 to 1000000 (default 8192)\n";

} // namespace

int main(int argc, char **argv)
{
    options opt;
    const int status = bench::read_options(argc, argv, "dummy_xmit_bench", usage_text,
                                           [&](const std::string &a, const char *value) {
                                               if (a == "--rounds")
                                                   return bench::parse_number(value, 7, 1000, &opt.rounds);
                                               if (a == "--packets")
                                                   return bench::parse_number(value, 1, 1000000000000ull,
                                                                              &opt.packets);
                                               if (a == "--batch")
                                                   return bench::parse_number(value, 1, 1000000, &opt.batch);
                                               return false;
                                           });
    if (status >= 0)
        return status;

    hostsim::reset();
    hostsim::set_module_certificate(DUMMY_SIGNING_CERT);
    std::string message;
    if (hostsim::load_module(bench::read_module(DUMMY_MODULE_FILE), "numdummies=1", &message) != 0) {
        std::fprintf(stderr, "dummy_xmit_bench: %s\n", message.c_str());
        return 1;
    }
    net_device *dev = hostsim::find_device("dummy0");

    std::vector<variant> variants;
    for (way how : {way::made_ahead, way::allocating})
        for (int threads : thread_counts)
            variants.push_back({how, threads});

    std::printf("dummy_xmit_bench: %u-byte packets to one dummy device, %llu per thread in a round, "
                "%llu rounds of %zu variants in rotated order\n",
                PACKET_LENGTH, opt.packets, opt.rounds, variants.size());
    std::printf("%s\n", bench::machine_line().c_str());
    if (!check(dev, size_t(opt.batch)))
        return 1;
    std::printf("check: every variant counted and released exactly the packets it sent\n");

    // mpps[variant][round]
    std::vector<std::vector<double>> mpps(variants.size());
    size_t refused = 0;
    rtnl_link_stats64 before = hostsim::get_stats(dev);
    for (unsigned long long round = 0; round < opt.rounds; round++)
        for (size_t k = 0; k < variants.size(); k++) {
            size_t v = (k + size_t(round)) % variants.size();
            std::vector<double> secs = run(dev, variants[v], opt.packets, size_t(opt.batch), &refused);
            mpps[v].push_back(mpps_per_thread(secs, opt.packets));
        }
    rtnl_link_stats64 after = hostsim::get_stats(dev);
    unsigned long long expected = 0;
    for (const variant &v : variants)
        expected += opt.packets * unsigned(v.threads) * opt.rounds;
    if (refused || after.tx_packets - before.tx_packets != expected) {
        std::fprintf(stderr, "dummy_xmit_bench: the timed rounds counted %llu packets of %llu\n",
                     (unsigned long long)(after.tx_packets - before.tx_packets), expected);
        return 1;
    }

    for (way how : {way::made_ahead, way::allocating}) {
        std::printf("\n%s\n", how == way::made_ahead
                                  ? "transmit and release only (packets made before each thread's clock starts)"
                                  : "with the host's packet allocation (buffer made and freed per packet, "
                                    "inside the clock)");
        std::printf("%7s  %26s  %26s\n", "threads", "Mpps per thread", "scaling efficiency");
        std::printf("%7s  %8s %8s %8s  %8s %8s %8s\n", "", "median", "min", "max", "median", "min", "max");
        size_t one = 0;
        for (size_t v = 0; v < variants.size(); v++)
            if (variants[v].how == how && variants[v].threads == 1)
                one = v;
        for (size_t v = 0; v < variants.size(); v++) {
            if (variants[v].how != how)
                continue;
            std::vector<double> efficiency;
            for (size_t r = 0; r < mpps[v].size(); r++)
                efficiency.push_back(mpps[v][r] / mpps[one][r]);
            bench::summary m = bench::summarize(mpps[v]), e = bench::summarize(efficiency);
            std::printf("%7d  %8.2f %8.2f %8.2f  %8.3f %8.3f %8.3f\n", variants[v].threads, m.median, m.min, m.max,
                        e.median, e.min, e.max);
        }
    }
    std::printf("\nscaling efficiency: the per-thread rate over the one-thread rate of the same round\n");
    hostsim::unload_module("dummy", &message);
    return 0;
}
