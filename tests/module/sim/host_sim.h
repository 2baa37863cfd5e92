// A simulated host for network modules: it plays the kernel proper that loads a
// module file, exports the functions the module links against, and drives what
// that host drives (link creation and deletion, transmit on many processors,
// statistics, carrier, driver information, unload).
//
// Simulated processors are threads: a thread bound to processor c has its GS base
// on that processor's block, whose first word is the per-processor offset the
// host interface reads (this_cpu_ptr).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <host/host.h>

namespace hostsim {

inline constexpr int NR_CPUS = 64;

// Flags the host reports beside the device's own (dev_get_flags).
inline constexpr u32 IFF_RUNNING = 0x40;
inline constexpr u32 IFF_LOWER_UP = 0x10000;

// Forgets every device, kind, fault, log and setting of the previous run and
// binds the calling thread to processor 0. Memory still held by a previous run
// is reported in live() before a reset, never silently freed.
void reset();

// Processors.
void bind_this_thread_to_cpu(int cpu);
int current_cpu(); // -1 when the thread is on no processor
// Runs fn(cpu) on `count` threads bound to the distinct processors 1..count and
// waits for them.
void run_on_cpus(int count, const std::function<void(int cpu)> &fn);
// Processor cpu's copy of a per-processor object.
const void *per_cpu_address(const void *ptr, int cpu);

// Fault injection: the nth call (1-based) from now on of a host function fails
// with err (alloc_netdev and alloc_percpu fail with a null result).
enum class fault_point { alloc_netdev, register_netdevice, alloc_percpu, rtnl_link_register };
void fail_call(fault_point point, int nth, int err = -ENOMEM);
int call_count(fault_point point);

// Random bytes come from getrandom() unless a test supplies its own source.
void set_random_source(std::function<void(u8 *buf, unsigned long len)> source);

// The host's link interface, as an administrator reaches it.
int rtnl_newlink(const char *kind, const char *ifname, const u8 *address, int address_len,
                 std::string *created_name);
int rtnl_dellink(const char *ifname);
net_device *find_device(const char *ifname);
std::vector<std::string> device_names(const char *kind = nullptr);
bool kind_registered(const char *kind);

// Device operations as the host performs them. transmit must run on a processor;
// it makes a packet buffer of len bytes and hands it to the device.
netdev_tx_t transmit(net_device *dev, u32 len, bool want_sw_tstamp);
rtnl_link_stats64 get_stats(net_device *dev);
int change_carrier(net_device *dev, bool on);
bool carrier_ok(const net_device *dev);
ethtool_drvinfo get_drvinfo(net_device *dev);
// The address change of the link interface: at least addr_len bytes (-EINVAL
// otherwise), of which addr_len are used, through ndo_set_mac_address.
int set_mac_address(net_device *dev, const u8 *address, int len);
int set_mac_address(net_device *dev, const u8 *address); // ETH_ALEN bytes
// Bringing the link up: ndo_validate_addr first (its refusal keeps the device
// down), then ndo_open, then IFF_UP and the receive filter (ndo_set_rx_mode).
// Nothing happens to a device that is already up.
int dev_open(net_device *dev);
// Taking it down: ndo_stop, then IFF_UP cleared. Nothing for a device that is down.
int dev_close(net_device *dev);
// An MTU within the device's bounds (min_mtu, and max_mtu unless it is 0, which
// sets no upper bound), through ndo_change_mtu when the driver has one. A
// refusal says why in *why.
int dev_set_mtu(net_device *dev, int new_mtu, std::string *why = nullptr);
// The flags the link interface reports: the device's own, with IFF_RUNNING and
// IFF_LOWER_UP while it is up and has a carrier.
u32 dev_get_flags(const net_device *dev);

// Packets made ahead of time on the processor that will send them, for measuring
// the transmit path without the host's packet allocation in it. The host's
// release (consume_skb) checks and counts such a packet as any other, but leaves
// its memory to the batch, which makes it ready again for the next send.
class packet_batch {
public:
    packet_batch(size_t count, u32 len, bool want_sw_tstamp);
    ~packet_batch();
    packet_batch(const packet_batch &) = delete;
    packet_batch &operator=(const packet_batch &) = delete;

    size_t size() const { return count_; }
    // Makes the first n packets ready to send. On the sending processor.
    void prepare(net_device *dev, size_t n);
    // Hands the first n prepared packets to the device's transmit handler;
    // returns how many it did not take (anything but NETDEV_TX_OK).
    size_t transmit(net_device *dev, size_t n);

private:
    size_t count_;
    u32 len_, head_stride_;
    bool tstamp_;
    sk_buff *skbs_;
    u8 *heads_;
};

// Accounting.
struct live_counts {
    size_t netdevs = 0;  // allocated and not freed
    size_t registered = 0;
    size_t percpu = 0;   // per-processor areas not freed
    size_t skbs = 0;     // packets not released
    size_t kinds = 0;    // link kinds registered
    bool rtnl_held = false;
    bool pernet_held = false;
};
live_counts live();

// What the packet hooks saw, summed over all processors. Read it when no
// processor is transmitting.
struct xmit_tally {
    u64 consumed = 0;
    u64 clone_hooks = 0;
    u64 sw_tstamps = 0;                // timestamps recorded on a live packet
    u64 released_without_tstamp = 0;   // asked for a timestamp, released without one
    u64 tstamp_not_requested = 0;      // got a timestamp it did not ask for
    u64 released_without_clone_hook = 0;
};
xmit_tally tally();

std::vector<std::string> events();     // locks, registrations, carrier changes
std::vector<std::string> violations(); // broken host rules (locks not held, double frees...)
std::vector<std::string> messages();   // the host's log
void clear_events();

// The module loader.
void set_module_certificate(const std::string &pem_path);
void set_host_release(const std::string &release); // default: the build's release
std::string host_vermagic();
// What the parameter parser does with a parameter the module does not declare:
// warn in the host's log and go on (the module loader's way), or refuse the load
// with -ENOENT and a message naming it.
enum class unknown_parameters { ignore, refuse };
int load_module(const std::vector<unsigned char> &file, const std::string &args, std::string *message,
                unknown_parameters unknown = unknown_parameters::ignore);
int unload_module(const char *name, std::string *message);
size_t loaded_modules();
size_t module_bytes_mapped();
// Start and size of the loaded module's core image (0 when not loaded).
std::pair<const unsigned char *, size_t> module_image(const char *name);

#ifdef HOSTSIM_LINKED_MODULE
// The module's sources linked into this program instead of loaded from a file:
// same records, same parameters, same init and exit.
int load_linked_module(const std::string &args, std::string *message);
#endif

// Loader internals shared with the linked-module form.
struct param_range {
    const kernel_param *begin;
    const kernel_param *end;
};
int parse_module_args(const char *modname, const std::string &args, param_range params,
                      std::string *message, unknown_parameters unknown = unknown_parameters::ignore);
void host_log(const std::string &line);
// Link kinds and devices whose operation records lie in [base, base + size).
size_t host_records_within(uptr base, size_t size);
void host_violation(const std::string &line);

} // namespace hostsim
