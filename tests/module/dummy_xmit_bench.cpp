// Benchmark of dummy_xmit through the simulated host (not a test): packets per
// second per thread for 1, 2, 4, 8 and 16 threads, each on its own simulated
// processor, sending to one device. The scaling ratio is the total rate over
// the one-thread rate; with per-processor counters and no lock it should grow
// with the thread count up to the machine's cores.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "host_sim.h"

int main(int argc, char **argv)
{
    const unsigned long per_thread = argc > 1 ? std::stoul(argv[1]) : 2000000;
    std::ifstream in(DUMMY_MODULE_FILE, std::ios::binary);
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    hostsim::reset();
    hostsim::set_module_certificate(DUMMY_SIGNING_CERT);
    std::string message;
    if (hostsim::load_module(file, "numdummies=1", &message) != 0) {
        std::fprintf(stderr, "dummy_xmit_bench: %s\n", message.c_str());
        return 1;
    }
    net_device *dev = hostsim::find_device("dummy0");
    std::printf("dummy_xmit, %lu packets of 64 bytes per thread (packet buffers made and released by the host)\n",
                per_thread);
    std::printf("%8s %16s %16s %10s\n", "threads", "pkts/s/thread", "pkts/s total", "scaling");
    double single = 0;
    for (int threads : {1, 2, 4, 8, 16}) {
        auto start = std::chrono::steady_clock::now();
        hostsim::run_on_cpus(threads, [&](int) {
            for (unsigned long i = 0; i < per_thread; i++)
                hostsim::transmit(dev, 64, false);
        });
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double total = double(per_thread) * threads / secs;
        if (threads == 1)
            single = total;
        std::printf("%8d %16.0f %16.0f %9.2fx\n", threads, total / threads, total, total / single);
    }
    rtnl_link_stats64 s = hostsim::get_stats(dev);
    std::printf("counted: %llu packets, %llu bytes\n", (unsigned long long)s.tx_packets,
                (unsigned long long)s.tx_bytes);
    hostsim::unload_module("dummy", &message);
    return 0;
}
