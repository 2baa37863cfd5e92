// The module's sources linked with the simulated host and run under
// ThreadSanitizer: many processors transmit through the devices while statistics
// are read; the counts must be exact and the run free of data races.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host_sim.h"

namespace {

// Loads the linked module with two devices and puts it under load from several threads in two
// phases. First, eight processors send a fixed series of packets while a reader polls the byte
// counts, and the totals are then compared with sums worked out again from the same formula. Then
// links are created and deleted while four processors keep sending on dummy0. Unloading comes
// last, and nothing may stay allocated.
TEST(ModuleThreads, ProcessorsTransmitWhileStatisticsAreRead)
{
    hostsim::reset();
    std::string message;
    ASSERT_EQ(hostsim::load_linked_module("numdummies=2", &message), 0) << message;
    net_device *devs[2] = {hostsim::find_device("dummy0"), hostsim::find_device("dummy1")};
    ASSERT_TRUE(devs[0] && devs[1]);

    const int threads = 8;
    const u64 per_thread = 4000;
    // Lengths run from 60 to 1559 and depend only on the processor and the packet number, so the
    // expected sums can be recomputed later without shared counters. Processor 1 sends 77 bytes as
    // its packet 0.
    auto length = [](int cpu, u64 i) { return u32((cpu * 17 + i * 13) % 1500 + 60); };
    std::atomic<bool> done{false};
    std::thread reader([&] {
        hostsim::bind_this_thread_to_cpu(hostsim::NR_CPUS - 1);
        u64 last[2] = {};
        while (!done.load())
            for (int d = 0; d < 2; d++) {
                u64 now = hostsim::get_stats(devs[d]).tx_bytes;
                // A reading may lag behind the senders, but it must not fall below an earlier one
                // for the same device.
                EXPECT_GE(now, last[d]);
                last[d] = now;
            }
    });
    hostsim::run_on_cpus(threads, [&](int cpu) {
        for (u64 i = 0; i < per_thread; i++)
            hostsim::transmit(devs[i & 1], length(cpu, i), (i & 7) == 0);
    });
    done = true;
    reader.join();

    u64 packets[2] = {}, bytes[2] = {};
    for (int cpu = 1; cpu <= threads; cpu++)
        for (u64 i = 0; i < per_thread; i++) {
            packets[i & 1]++;
            bytes[i & 1] += length(cpu, i);
        }
    for (int d = 0; d < 2; d++) {
        rtnl_link_stats64 s = hostsim::get_stats(devs[d]);
        EXPECT_EQ(s.tx_packets, packets[d]);
        EXPECT_EQ(s.tx_bytes, bytes[d]);
        EXPECT_EQ(s.rx_packets, 0u);
        EXPECT_EQ(s.rx_bytes, 0u);
    }
    hostsim::xmit_tally t = hostsim::tally();
    // That is 8 times 4000, or 32000 packets, 16000 on each device.
    EXPECT_EQ(t.consumed, threads * per_thread);
    EXPECT_EQ(t.released_without_tstamp, 0u);
    EXPECT_EQ(t.tstamp_not_requested, 0u);

    // Links made and removed while other processors transmit on dummy0.
    std::atomic<bool> stop{false};
    std::thread admin([&] {
        hostsim::bind_this_thread_to_cpu(hostsim::NR_CPUS - 2);
        for (int i = 0; i < 50; i++) {
            std::string name;
            // The host picks the name and returns it, so only links made here are deleted and
            // dummy0 stays in place for the senders.
            ASSERT_EQ(hostsim::rtnl_newlink("dummy", nullptr, nullptr, 0, &name), 0);
            ASSERT_EQ(hostsim::rtnl_dellink(name.c_str()), 0);
        }
        stop = true;
    });
    hostsim::run_on_cpus(4, [&](int) {
        while (!stop.load())
            hostsim::transmit(devs[0], 64, false);
    });
    admin.join();

    ASSERT_EQ(hostsim::unload_module("dummy", &message), 0) << message;
    hostsim::live_counts c = hostsim::live();
    EXPECT_EQ(c.netdevs, 0u);
    EXPECT_EQ(c.percpu, 0u);
    EXPECT_EQ(c.kinds, 0u);
    EXPECT_EQ(c.skbs, 0u);
    EXPECT_TRUE(hostsim::violations().empty());
}

} // namespace
