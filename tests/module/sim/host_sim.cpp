// The simulated host: its exported functions (the definitions of module/host's
// declarations) and the host-side operations a test or the command line drives.

#include "host_sim.h"
#include "name_numbers.h"

#include <asm/prctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace hostsim {
namespace {

// Each simulated processor's block; GS points at it. The first word is the
// per-processor offset (PER_CPU_OFFSET_GS_SLOT); the rest is the host's own
// per-processor bookkeeping, written only by the thread on that processor.
struct alignas(64) sim_cpu {
    // Distance from a per-processor pointer to this processor's copy of the data. set_up_percpu
    // fills it in once and per_cpu_ptr adds it.
    u64 this_cpu_off;
    int id;
    // Counted without a lock by the thread on this processor. A packet may be made on one
    // processor and released on another, so tally() and live() work with sums over all blocks.
    xmit_tally tally;
    u64 skbs_made; // packets this processor handed to a driver
};
// The GS base is the start of the block, so a GS-relative read of the slot finds the offset only
// while the member sits exactly there.
static_assert(__builtin_offsetof(sim_cpu, this_cpu_off) == PER_CPU_OFFSET_GS_SLOT);

// Per processor: room for the counters of a million devices (reserved, not
// committed, until used).
constexpr uptr PERCPU_REGION = uptr(16) << 20;
// Starting above zero keeps offset 0 free to mean "nothing found" in __alloc_percpu_gfp and null
// to mean failure. The value is also a multiple of 4096, the largest alignment accepted there.
constexpr uptr PERCPU_FIRST = 0x1000;     // per-processor pointers start here

sim_cpu cpus[NR_CPUS];
// True while a thread is bound to the processor. Binding claims it by compare-exchange, so two
// threads cannot both get the same block.
std::atomic<bool> cpu_taken[NR_CPUS];
// Index into cpus, or -1 while the thread has no processor.
thread_local int this_thread_cpu = -1;
// Gives the processor back when its thread ends.
struct cpu_release {
    ~cpu_release()
    {
        // A thread whose binding failed may get here still holding no processor, and -1 must not
        // be used as an index.
        if (this_thread_cpu >= 0)
            cpu_taken[this_thread_cpu] = false;
    }
};
thread_local cpu_release cpu_release_at_exit;
// Start of one mapping that holds NR_CPUS regions back to back. The copy of per-processor pointer
// p for processor c is at percpu_base + c * PERCPU_REGION + p.
u8 *percpu_base;
std::once_flag percpu_once;

// Set by alloc_netdev_mqs and cleared by free_netdev, which refuses a device that lacks it.
constexpr u64 NETDEV_MAGIC = 0x6e6574646576ull; // in net_device.host_private[0]
// Present from the making of a packet until consume_skb clears it; the packet functions below take
// its absence as a released packet.
constexpr u64 SKB_MAGIC = 0x736b62ull;           // in sk_buff.host_private[0]
// Bits of sk_buff.host_private[1], kept distinct so they can be combined. The two timestamp hooks
// set these and consume_skb judges the packet by them.
constexpr u64 SKB_CLONE_HOOK = 1, SKB_SW_TSTAMP = 2;
constexpr u64 SKB_IN_BATCH = 4; // its memory belongs to a packet_batch
// A mask for net_device.state. Because a set bit means no carrier, a freshly zeroed device starts
// with its carrier on.
constexpr u64 LINK_STATE_NOCARRIER = 1;
// Zero must stay the uninitialized state, since alloc_netdev_mqs only clears the memory.
// register_netdevice accepts no other state, so a device that was unregistered cannot be
// registered again.
constexpr u8 REG_UNINITIALIZED = 0, REG_REGISTERED = 1, REG_UNREGISTERED = 2;

struct fault {
    // Armed with 2, the first call lowers it to 1 and succeeds, the second lowers it to 0 and
    // fails, and later calls succeed again.
    int countdown = 0; // 0: none armed
    // The negative error to return; 0 stands for -ENOMEM.
    int err = 0;
    int calls = 0;
};

struct host_state {
    // The mutex is not recursive, so code that already holds it appends to events and violations
    // directly; calling event or host_violation there would deadlock.
    std::mutex m; // leaf lock: never held while module code runs
    // A device stays here from alloc_netdev_mqs to free_netdev, whether or not it is registered in
    // between.
    std::set<net_device *> allocated;
    // Registered devices in registration order (by ifindex), their names, and
    // for every name template used so far the numbers its names take.
    std::map<int, net_device *> registered;
    // Must match registered entry for entry, so add_registered and remove_registered change both
    // under one hold of the lock.
    std::unordered_map<std::string, net_device *> by_name;
    std::map<std::string, name_numbers> templates;
    // Borrowed pointers: the structures must stay readable until their kind is unregistered.
    std::vector<rtnl_link_ops *> kinds;
    // Maps the start of an area to its rounded size, which free_percpu needs to pick the right
    // free list.
    std::map<uptr, unsigned long> percpu_live;
    // Keyed by rounded size. Areas are not split or merged, so one is reused only for a request
    // that rounds to the same size.
    std::map<unsigned long, std::vector<uptr>> percpu_free; // by size
    // First offset not yet handed out. One counter serves all processors, because an area occupies
    // the same offset in each region.
    uptr percpu_next = PERCPU_FIRST;
    std::vector<std::string> events, violations, log;
    // Indexed by the integer value of a fault_point, which must therefore stay below 4.
    fault faults[4];
    // Only grows between resets, so an index is not reused and the order of registered is the
    // order of registration.
    int next_ifindex = 1;
    // When empty, get_random_bytes asks the system instead.
    std::function<void(u8 *, unsigned long)> random;
};
host_state st;

std::mutex rtnl_mutex;
std::shared_mutex pernet_lock;
// These two answer whether the calling thread is the holder, which the mutexes cannot tell; the
// atomics below answer whether some thread is, for live().
thread_local bool holds_rtnl;
thread_local bool holds_pernet;
std::atomic<bool> rtnl_taken, pernet_taken;

void event(const std::string &e)
{
    std::lock_guard g(st.m);
    st.events.push_back(e);
}

// Returns the injected error for this call, or 0.
int injected(fault_point p)
{
    std::lock_guard g(st.m);
    fault &f = st.faults[int(p)];
    // Counted before the test, so call_count includes the calls that were made to fail as well as
    // those made with nothing armed.
    f.calls++;
    if (f.countdown > 0 && --f.countdown == 0)
        return f.err ? f.err : -ENOMEM;
    return 0;
}

void require_rtnl(const char *who)
{
    // The breach is recorded and the caller carries on, so a test sees the violation and also the
    // call's normal result.
    if (!holds_rtnl)
        host_violation(std::string(who) + " called without the routing-netlink lock");
}

void require_both_locks(const char *who)
{
    require_rtnl(who);
    if (!holds_pernet)
        host_violation(std::string(who) + " called without pernet_ops_rwsem held for writing");
}

void set_up_percpu()
{
    // If the mapping fails, the exception leaves the flag unset and the next call tries again.
    // After a success further calls do nothing.
    std::call_once(percpu_once, [] {
        void *p = mmap(nullptr, PERCPU_REGION * NR_CPUS, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("cannot reserve per-processor memory");
        percpu_base = static_cast<u8 *>(p);
        for (int c = 0; c < NR_CPUS; c++) {
            // With the 16 MiB region, pointer 0x1000 on processor 2 resolves to percpu_base +
            // 0x2000000 + 0x1000.
            cpus[c].this_cpu_off = reinterpret_cast<uptr>(percpu_base) + uptr(c) * PERCPU_REGION;
            cpus[c].id = c;
        }
    });
}

template <typename T>
T *per_cpu_ptr(T *ptr, int cpu)
{
    // The arithmetic is done on integers because ptr is an offset and not the address of an
    // object. The processor number is not checked here.
    return reinterpret_cast<T *>(reinterpret_cast<uptr>(ptr) + cpus[cpu].this_cpu_off);
}

sim_cpu *this_cpu()
{
    if (this_thread_cpu < 0) {
        // There is no block to hand back and callers use the result at once, so the program stops
        // after recording the reason.
        host_violation("host function called on no processor");
        std::abort();
    }
    return &cpus[this_thread_cpu];
}

// The functions below are called with st.m held.

bool name_in_use(const char *name) { return st.by_name.count(name) != 0; }

// Turns a "name%d" template into the name with the lowest free number. A
// template seen for the first time gets its used-number bitmap from the names
// registered so far; from then on registration and unregistration keep it.
int resolve_name(net_device *dev)
{
    // Without a '%' the name is taken literally and has only to be non-empty and unused.
    if (!std::strchr(dev->name, '%')) {
        if (dev->name[0] == 0)
            return -EINVAL;
        return name_in_use(dev->name) ? -EEXIST : 0;
    }
    // The key is the template text, which dev->name still holds at this point; it is overwritten
    // at the end of the function.
    auto it = st.templates.find(dev->name);
    if (it == st.templates.end()) {
        // One byte of the name array is needed for the terminating zero, hence the limit of
        // IFNAMSIZ - 1.
        std::optional<name_numbers> numbers = name_numbers::from_template(dev->name, IFNAMSIZ - 1);
        if (!numbers)
            return -EINVAL;
        for (const auto &[name, d] : st.by_name)
            if (std::optional<u32> n = numbers->number_of(name))
                numbers->mark(*n);
        it = st.templates.emplace(dev->name, std::move(*numbers)).first;
    }
    // With eth0 and eth2 registered, "eth%d" yields 1 and the name eth1. The number is not marked
    // here but in add_registered, so a registration that fails later has nothing to undo.
    std::optional<u32> n = it->second.first_free();
    if (!n)
        return -ENFILE;
    std::string name = it->second.name_for(*n);
    // Replaces the template in place; the extra byte is the terminating zero.
    std::memcpy(dev->name, name.c_str(), name.size() + 1);
    return 0;
}

void add_registered(net_device *dev)
{
    // The index and the final name must already be set, since they become the keys under which the
    // device is found.
    st.registered.emplace(dev->ifindex, dev);
    st.by_name.emplace(dev->name, dev);
    // A literal name can use up a template's number too: registering "eth5" by name marks 5 in
    // "eth%d". That is why each known template is tried.
    for (auto &[tmpl, numbers] : st.templates)
        if (std::optional<u32> n = numbers.number_of(dev->name))
            numbers.mark(*n);
}

bool remove_registered(net_device *dev)
{
    auto it = st.registered.find(dev->ifindex);
    // The pointer is compared as well as the index, so a different device that carries the same
    // index does not remove the registered one.
    if (it == st.registered.end() || it->second != dev)
        return false;
    st.registered.erase(it);
    // Relies on the name being the same as at registration; it is also what gives the number back
    // to the templates.
    st.by_name.erase(dev->name);
    for (auto &[tmpl, numbers] : st.templates)
        if (std::optional<u32> n = numbers.number_of(dev->name))
            numbers.clear(*n);
    return true;
}

// The host's unregistration: the driver's uninit, then freeing when the driver
// asked the host to. Called with the routing-netlink lock held.
void unregister_netdevice(net_device *dev)
{
    {
        // The block ends the lock's hold before the driver's uninit runs, because that code may
        // call host functions that take the same lock.
        std::lock_guard g(st.m);
        if (!remove_registered(dev)) {
            st.violations.push_back("unregistering a device that is not registered");
            return;
        }
        st.events.push_back(std::string("unregister ") + dev->name);
    }
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
        dev->netdev_ops->ndo_uninit(dev);
    // Must come before free_netdev, which refuses a device still marked as registered.
    dev->reg_state = REG_UNREGISTERED;
    // The device may be gone after this, so callers must not touch it again. Without the flag its
    // memory stays allocated until someone calls free_netdev.
    if (dev->needs_free_netdev)
        free_netdev(dev);
}

std::vector<net_device *> devices_of(const rtnl_link_ops *ops)
{
    std::lock_guard g(st.m);
    // Returns a copy of the list, so __rtnl_link_unregister can walk it while unregister_netdevice
    // erases entries from st.registered.
    std::vector<net_device *> out;
    for (const auto &[ifindex, d] : st.registered)
        if (d->rtnl_link_ops == ops)
            out.push_back(d);
    return out;
}

rtnl_link_ops *find_kind(const char *kind)
{
    // Takes the state lock itself, so it cannot be called by code that holds it. The result stays
    // registered after the return only while the caller keeps the routing-netlink lock.
    std::lock_guard g(st.m);
    for (rtnl_link_ops *k : st.kinds)
        if (std::strcmp(k->kind, kind) == 0)
            return k;
    return nullptr;
}

void take_rtnl()
{
    // Both flags are set after locking and cleared before unlocking, so a thread leaving cannot
    // wipe out the mark of the next holder. No event is recorded here, so the host's own
    // operations do not show up as rtnl_lock calls.
    rtnl_mutex.lock();
    holds_rtnl = true;
    rtnl_taken = true;
}
void drop_rtnl()
{
    holds_rtnl = false;
    rtnl_taken = false;
    rtnl_mutex.unlock();
}

} // namespace

void host_log(const std::string &line)
{
    std::lock_guard g(st.m);
    st.log.push_back(line);
}

void host_violation(const std::string &line)
{
    std::lock_guard g(st.m);
    st.violations.push_back(line);
}

size_t host_records_within(uptr base, size_t size)
{
    // An empty range contains nothing.
    if (size == 0)
        return 0;
    auto within = [&](const void *p) {
        uptr a = reinterpret_cast<uptr>(p);
        // Comparing the distance from base avoids computing base + size, which could wrap. For
        // base 0x1000 and size 0x10, 0x100f is inside and 0x1010 is not.
        return a >= base && a - base < size;
    };
    std::lock_guard g(st.m);
    size_t n = 0;
    for (rtnl_link_ops *k : st.kinds)
        n += within(k);
    // A device counts once even when both of its tables lie in the range. A total above zero means
    // the host still refers to that memory.
    for (const auto &[ifindex, d] : st.registered)
        n += within(d->netdev_ops) || within(d->rtnl_link_ops);
    return n;
}

void reset()
{
    set_up_percpu();
    // A thread that already has a processor keeps it.
    if (this_thread_cpu < 0)
        bind_this_thread_to_cpu(0);
    std::lock_guard g(st.m);
    // Devices allocated before the reset are forgotten, so a later free_netdev of one is recorded
    // as a violation.
    st.allocated.clear();
    st.registered.clear();
    st.by_name.clear();
    st.templates.clear();
    st.kinds.clear();
    st.percpu_live.clear();
    st.percpu_free.clear();
    // Offsets are handed out from the start again, so per-processor pointers from before the reset
    // may name the same memory as new ones.
    st.percpu_next = PERCPU_FIRST;
    st.events.clear();
    st.violations.clear();
    st.log.clear();
    for (fault &f : st.faults)
        f = fault{};
    st.next_ifindex = 1;
    st.random = nullptr;
    // This writes the blocks of all processors, so no other thread may be sending or releasing
    // packets during a reset.
    for (sim_cpu &c : cpus) {
        c.tally = xmit_tally{};
        c.skbs_made = 0;
    }
}

void bind_this_thread_to_cpu(int cpu)
{
    set_up_percpu();
    if (cpu < 0 || cpu >= NR_CPUS)
        throw std::invalid_argument("no such processor");
    // Without this early return, the claim below would find the thread's own processor taken and
    // throw.
    if (this_thread_cpu == cpu)
        return;
    bool expected = false;
    // The new processor is claimed before the old one is released, so a thread refused here keeps
    // its existing binding.
    if (!cpu_taken[cpu].compare_exchange_strong(expected, true))
        throw std::logic_error("processor " + std::to_string(cpu) + " already has a thread");
    if (this_thread_cpu >= 0)
        cpu_taken[this_thread_cpu] = false;
    // The GS base belongs to the thread, so each one has to set it for itself before running code
    // that uses per-processor data.
    if (syscall(SYS_arch_prctl, ARCH_SET_GS, reinterpret_cast<unsigned long>(&cpus[cpu])) != 0)
        throw std::runtime_error("cannot set the GS base of a simulated processor");
    this_thread_cpu = cpu;
    (void)&cpu_release_at_exit; // constructed with the binding, run at thread exit
}

int current_cpu() { return this_thread_cpu; }

const void *per_cpu_address(const void *ptr, int cpu)
{
    return per_cpu_ptr(static_cast<const u8 *>(ptr), cpu);
}

void run_on_cpus(int count, const std::function<void(int cpu)> &fn)
{
    // The threads take processors 1 to count and leave 0 to the caller, so the highest count
    // allowed is NR_CPUS - 1.
    if (count < 1 || count >= NR_CPUS)
        throw std::invalid_argument("processor count out of range");
    std::vector<std::thread> threads;
    for (int c = 1; c <= count; c++)
        threads.emplace_back([c, &fn] {
            // An exception that leaves this function, such as the one for a processor already
            // taken, ends the whole program, as for any std::thread.
            bind_this_thread_to_cpu(c);
            fn(c);
        });
    // fn is captured by reference and must outlive the threads. Their thread-local destructors
    // have also run by the time join returns, so the processors are free for another round.
    for (std::thread &t : threads)
        t.join();
}

void fail_call(fault_point point, int nth, int err)
{
    std::lock_guard g(st.m);
    // Counted from now: 1 fails the next call, and 0 disarms the fault. The running total of calls
    // is left alone.
    st.faults[int(point)].countdown = nth;
    st.faults[int(point)].err = err;
}

int call_count(fault_point point)
{
    std::lock_guard g(st.m);
    return st.faults[int(point)].calls;
}

void set_random_source(std::function<void(u8 *, unsigned long)> source)
{
    std::lock_guard g(st.m);
    st.random = std::move(source);
}

int rtnl_newlink(const char *kind, const char *ifname, const u8 *address, int address_len,
                 std::string *created_name)
{
    if (ifname && std::strlen(ifname) >= size_t(IFNAMSIZ))
        return -EINVAL;
    if (address && (address_len < 0 || address_len > MAX_ADDR_LEN))
        return -EINVAL;
    // From here on the function leaves through out, where the lock is dropped.
    take_rtnl();
    int err = 0;
    net_device *dev = nullptr;
    rtnl_link_ops *ops = find_kind(kind);
    // The attribute table as the netlink parser hands it on.
    alignas(4) u8 addr_attr[NLA_HDRLEN + MAX_ADDR_LEN] = {};
    // Indexed by attribute type, with null for an absent attribute. It is declared ahead of the
    // first goto because C++ forbids jumping past an initialized variable.
    nlattr *tb[IFLA_MAX + 1] = {};
    if (!ops) {
        err = -EOPNOTSUPP;
        goto out;
    }
    if (address) {
        auto *nla = reinterpret_cast<nlattr *>(addr_attr);
        // The length covers the header and the payload: a 6-byte address gives 4 + 6 = 10.
        nla->nla_len = u16(NLA_HDRLEN + address_len);
        nla->nla_type = IFLA_ADDRESS;
        std::memcpy(addr_attr + NLA_HDRLEN, address, size_t(address_len));
        tb[IFLA_ADDRESS] = nla;
    }
    if (ops->validate) {
        // Runs before a device exists, so a refusal needs no cleanup.
        err = ops->validate(tb, nullptr, nullptr);
        if (err < 0)
            goto out;
    }
    // With no name given, the kind's name followed by "%d" is used as a template;
    // register_netdevice later turns it into the lowest free name. The temporary string lasts
    // until the call returns, and the name has been copied by then.
    dev = alloc_netdev_mqs(int(ops->priv_size), ifname ? ifname : (std::string(ops->kind) + "%d").c_str(),
                           ifname ? NET_NAME_USER : NET_NAME_ENUM, ops->setup, 1, 1);
    if (!dev) {
        err = -ENOMEM;
        goto out;
    }
    dev->rtnl_link_ops = ops;
    if (tb[IFLA_ADDRESS]) {
        // setup has already run and set addr_len. A shorter address is refused, while for a longer
        // one just the first addr_len bytes are used.
        if (nla_len(tb[IFLA_ADDRESS]) < dev->addr_len) {
            free_netdev(dev);
            err = -EINVAL;
            goto out;
        }
        dev_addr_mod(dev, 0, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
        dev->addr_assign_type = NET_ADDR_SET;
    }
    // A driver with its own newlink takes over the registration, so register_netdevice is called
    // here only in its absence.
    if (ops->newlink)
        err = ops->newlink(nullptr, dev, tb, nullptr, nullptr);
    else
        err = register_netdevice(dev);
    if (err < 0) {
        // A device that did not get registered still belongs to this function and is freed. One
        // that did is left alone, as free_netdev would refuse it.
        if (dev->reg_state != REG_REGISTERED)
            free_netdev(dev);
        goto out;
    }
    // Read while the lock is still held and after registration, so it is the resolved name and not
    // the template.
    if (created_name)
        *created_name = dev->name;
out:
    drop_rtnl();
    return err;
}

int rtnl_dellink(const char *ifname)
{
    take_rtnl();
    int err = 0;
    // Looked up under the routing-netlink lock, so the device is not unregistered by another
    // holder between the lookup and its use.
    net_device *dev = find_device(ifname);
    if (!dev) {
        err = -ENODEV;
    } else if (!dev->rtnl_link_ops) {
        err = -EOPNOTSUPP;
    } else if (dev->rtnl_link_ops->dellink) {
        // The driver's dellink does the whole removal; the host unregisters the device itself only
        // when there is none.
        dev->rtnl_link_ops->dellink(dev, nullptr);
    } else {
        unregister_netdevice(dev);
    }
    drop_rtnl();
    return err;
}

net_device *find_device(const char *ifname)
{
    std::lock_guard g(st.m);
    auto it = st.by_name.find(ifname);
    // The state lock ends with this function, so the pointer is good only as long as the device is
    // not unregistered and freed.
    return it == st.by_name.end() ? nullptr : it->second;
}

std::vector<std::string> device_names(const char *kind)
{
    std::lock_guard g(st.m);
    std::vector<std::string> out;
    for (const auto &[ifindex, d] : st.registered)
        if (!kind || (d->rtnl_link_ops && std::strcmp(d->rtnl_link_ops->kind, kind) == 0))
            out.emplace_back(d->name);
    return out;
}

bool kind_registered(const char *kind) { return find_kind(kind) != nullptr; }

netdev_tx_t transmit(net_device *dev, u32 len, bool want_sw_tstamp)
{
    // Packet buffer: data, then the shared info at an aligned offset.
    u32 end = (len + 63u) & ~63u;
    // One block holds the data and the shared info. The data length is rounded up to a multiple of
    // 64, so 60 and 64 bytes both put the shared info at offset 64, and 65 bytes at 128.
    auto *head = static_cast<u8 *>(std::malloc(size_t(end) + sizeof(skb_shared_info)));
    auto *skb = static_cast<sk_buff *>(std::calloc(1, sizeof(sk_buff)));
    if (!head || !skb)
        throw std::bad_alloc();
    // Only the shared info is cleared; the data bytes are left as malloc returned them.
    std::memset(head + end, 0, sizeof(skb_shared_info));
    skb->head = skb->data = head;
    // An offset from head, not a pointer. head and end must be set before skb_shinfo is used
    // below, because it finds the shared info through them.
    skb->end = end;
    skb->tail = len;
    skb->len = len;
    skb->users = 1;
    skb->dev = dev;
    skb->sk = &cpus[this_cpu()->id]; // the sender stands in for its socket
    skb->host_private[0] = SKB_MAGIC;
    skb_shinfo(skb)->tx_flags = want_sw_tstamp ? SKBTX_SW_TSTAMP : 0;
    skb_shinfo(skb)->dataref = 1;
    // Counted before the driver runs, since the driver may release the packet during the call.
    this_cpu()->skbs_made++;
    // The packet passes to the driver, so it must not be touched after this call.
    return dev->netdev_ops->ndo_start_xmit(skb, dev);
}

rtnl_link_stats64 get_stats(net_device *dev)
{
    // Cleared first, so a device without the hook reports zeros.
    rtnl_link_stats64 s{};
    if (dev->netdev_ops->ndo_get_stats64)
        dev->netdev_ops->ndo_get_stats64(dev, &s);
    return s;
}

int change_carrier(net_device *dev, bool on)
{
    if (!dev->netdev_ops->ndo_change_carrier)
        return -EOPNOTSUPP;
    take_rtnl();
    int err = dev->netdev_ops->ndo_change_carrier(dev, on);
    drop_rtnl();
    return err;
}

bool carrier_ok(const net_device *dev) { return !(dev->state & LINK_STATE_NOCARRIER); }

ethtool_drvinfo get_drvinfo(net_device *dev)
{
    ethtool_drvinfo info{};
    info.cmd = 3; // the device-settings interface's "get driver information"
    if (dev->ethtool_ops && dev->ethtool_ops->get_drvinfo)
        dev->ethtool_ops->get_drvinfo(dev, &info);
    return info;
}

int set_mac_address(net_device *dev, const u8 *address, int len)
{
    if (!dev->netdev_ops->ndo_set_mac_address)
        return -EOPNOTSUPP;
    // The buffer may be longer than the device's address, but not shorter, and the address must
    // fit the socket structure it is copied into.
    if (len < dev->addr_len || size_t(dev->addr_len) > sizeof(sockaddr_hw::sa_data))
        return -EINVAL;
    sockaddr_hw sa{};
    sa.sa_family = dev->type;
    std::memcpy(sa.sa_data, address, dev->addr_len);
    take_rtnl();
    int err = dev->netdev_ops->ndo_set_mac_address(dev, &sa);
    drop_rtnl();
    return err;
}

int set_mac_address(net_device *dev, const u8 *address) { return set_mac_address(dev, address, ETH_ALEN); }

int dev_open(net_device *dev)
{
    take_rtnl();
    int err = 0;
    // Opening a device that is already up succeeds without calling any hook.
    if (!(dev->flags & IFF_UP)) {
        const net_device_ops *ops = dev->netdev_ops;
        // The address is checked first, so the driver's open does not run for a device with an
        // address it would refuse.
        if (ops->ndo_validate_addr)
            err = ops->ndo_validate_addr(dev);
        if (!err && ops->ndo_open)
            err = ops->ndo_open(dev);
        if (!err) {
            // Set only after open succeeds, so a failed open leaves the device down; the
            // receive-mode hook already sees it as up.
            dev->flags |= IFF_UP;
            if (ops->ndo_set_rx_mode)
                ops->ndo_set_rx_mode(dev);
            event(std::string("up ") + dev->name);
        }
    }
    drop_rtnl();
    return err;
}

int dev_close(net_device *dev)
{
    take_rtnl();
    if (dev->flags & IFF_UP) {
        // The driver's stop runs while the device is still marked up, and its result is ignored.
        if (dev->netdev_ops->ndo_stop)
            dev->netdev_ops->ndo_stop(dev);
        dev->flags &= ~IFF_UP;
        event(std::string("down ") + dev->name);
    }
    drop_rtnl();
    return 0;
}

int dev_set_mtu(net_device *dev, int new_mtu, std::string *why)
{
    auto refuse = [&](const std::string &reason) {
        if (why)
            *why = reason;
        return -EINVAL;
    };
    // The sign is tested first because -1 converted to u32 is 4294967295, which would pass the
    // minimum.
    if (new_mtu < 0 || u32(new_mtu) < dev->min_mtu)
        return refuse("MTU " + std::to_string(new_mtu) + " is below the device's minimum " +
                      std::to_string(dev->min_mtu));
    // A maximum of 0 means no limit. With the values of ether_setup, 67 and 1501 are refused while
    // 68 and 1500 are accepted.
    if (dev->max_mtu > 0 && u32(new_mtu) > dev->max_mtu)
        return refuse("MTU " + std::to_string(new_mtu) + " is above the device's maximum " +
                      std::to_string(dev->max_mtu));
    if (u32(new_mtu) == dev->mtu)
        return 0;
    take_rtnl();
    int err = 0;
    // A driver with this hook has to store the new MTU itself.
    if (dev->netdev_ops->ndo_change_mtu)
        err = dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
    else
        dev->mtu = u32(new_mtu);
    drop_rtnl();
    return err;
}

u32 dev_get_flags(const net_device *dev)
{
    u32 flags = dev->flags;
    // These two flags are worked out on each call and not stored in the device, so they cannot go
    // stale when the carrier changes.
    if ((flags & IFF_UP) && carrier_ok(dev))
        flags |= IFF_RUNNING | IFF_LOWER_UP;
    return flags;
}

packet_batch::packet_batch(size_t count, u32 len, bool want_sw_tstamp)
    : count_(count), len_(len), head_stride_(0), tstamp_(want_sw_tstamp), skbs_(nullptr), heads_(nullptr)
{
    // Data, then the shared info at an aligned offset, as transmit makes them.
    u32 end = (len + 63u) & ~63u;
    // Rounded up to a multiple of 64, so each packet's data starts on a 64-byte boundary. For a
    // length of 60 it is the next multiple at or above 64 + sizeof(skb_shared_info).
    head_stride_ = u32((size_t(end) + sizeof(skb_shared_info) + 63) & ~size_t(63));
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding. The
    // second block needs none because the stride is one already.
    skbs_ = static_cast<sk_buff *>(std::aligned_alloc(64, (count * sizeof(sk_buff) + 63) & ~size_t(63)));
    heads_ = static_cast<u8 *>(std::aligned_alloc(64, count * head_stride_));
    // A batch of zero packets may legitimately get null pointers, so only a non-empty one treats
    // them as failure.
    if (count && (!skbs_ || !heads_)) {
        // The destructor does not run when a constructor throws, so whichever block was obtained
        // is freed here.
        std::free(skbs_);
        std::free(heads_);
        throw std::bad_alloc();
    }
}

packet_batch::~packet_batch()
{
    // consume_skb leaves batch packets in place, so this is where their memory goes; the batch
    // must outlive the driver's use of them.
    std::free(skbs_);
    std::free(heads_);
}

void packet_batch::prepare(net_device *dev, size_t n)
{
    if (n > count_)
        throw std::invalid_argument("more packets than the batch holds");
    sim_cpu *cpu = this_cpu();
    u32 end = (len_ + 63u) & ~63u;
    for (size_t i = 0; i < n; i++) {
        sk_buff *skb = &skbs_[i];
        u8 *head = heads_ + i * head_stride_;
        // Everything in the packet is rebuilt, which lets the same batch be prepared again once
        // its packets have been released.
        std::memset(skb, 0, sizeof *skb);
        std::memset(head + end, 0, sizeof(skb_shared_info));
        skb->head = skb->data = head;
        skb->end = end;
        skb->tail = len_;
        skb->len = len_;
        skb->users = 1;
        skb->dev = dev;
        skb->sk = cpu;
        skb->host_private[0] = SKB_MAGIC;
        skb->host_private[1] = SKB_IN_BATCH;
        skb_shinfo(skb)->tx_flags = tstamp_ ? SKBTX_SW_TSTAMP : 0;
        skb_shinfo(skb)->dataref = 1;
    }
    // Packets count as made when prepared, not when sent, so prepared packets that have not been
    // released show up in live().
    cpu->skbs_made += n;
}

size_t packet_batch::transmit(net_device *dev, size_t n)
{
    if (n > count_)
        throw std::invalid_argument("more packets than the batch holds");
    // Fetched once, so the loop does little besides the calls into the driver.
    netdev_tx_t (*xmit)(sk_buff *, net_device *) = dev->netdev_ops->ndo_start_xmit;
    size_t refused = 0;
    // The first n packets must have been prepared since their last release, or the packet
    // functions record violations. A refused packet is counted but not released here.
    for (size_t i = 0; i < n; i++)
        refused += xmit(&skbs_[i], dev) != NETDEV_TX_OK;
    return refused;
}

live_counts live()
{
    std::lock_guard g(st.m);
    live_counts c;
    c.netdevs = st.allocated.size();
    c.registered = st.registered.size();
    c.percpu = st.percpu_live.size();
    u64 made = 0, released = 0;
    for (const sim_cpu &cpu : cpus) {
        made += cpu.skbs_made;
        released += cpu.tally.consumed;
    }
    // Only the totals are subtracted, because a single processor may have released more packets
    // than it made. The counters are read without synchronization, so threads that send packets
    // should have finished first.
    c.skbs = size_t(made - released);
    c.kinds = st.kinds.size();
    c.rtnl_held = rtnl_taken;
    c.pernet_held = pernet_taken;
    return c;
}

xmit_tally tally()
{
    xmit_tally t;
    // Needs the sending threads to have finished, like the packet count in live().
    for (const sim_cpu &c : cpus) {
        t.consumed += c.tally.consumed;
        t.clone_hooks += c.tally.clone_hooks;
        t.sw_tstamps += c.tally.sw_tstamps;
        t.released_without_tstamp += c.tally.released_without_tstamp;
        t.tstamp_not_requested += c.tally.tstamp_not_requested;
        t.released_without_clone_hook += c.tally.released_without_clone_hook;
    }
    return t;
}

std::vector<std::string> events()
{
    std::lock_guard g(st.m);
    return st.events;
}
std::vector<std::string> violations()
{
    std::lock_guard g(st.m);
    return st.violations;
}
std::vector<std::string> messages()
{
    std::lock_guard g(st.m);
    return st.log;
}
void clear_events()
{
    std::lock_guard g(st.m);
    st.events.clear();
}

int parse_module_args(const char *modname, const std::string &args, param_range params,
                      std::string *message, unknown_parameters unknown)
{
    size_t i = 0;
    while (i < args.size()) {
        // isspace is defined only for unsigned char values and EOF, so a plain char that may be
        // negative is converted first.
        while (i < args.size() && std::isspace(static_cast<unsigned char>(args[i])))
            i++;
        if (i == args.size())
            break;
        size_t j = i;
        while (j < args.size() && !std::isspace(static_cast<unsigned char>(args[j])))
            j++;
        std::string word = args.substr(i, j - i);
        i = j;
        size_t eq = word.find('=');
        // For a word without '=', eq is npos and the name is the entire word.
        std::string name = word.substr(0, eq);
        const kernel_param *kp = nullptr;
        for (const kernel_param *p = params.begin; p < params.end; p++)
            if (name == p->name)
                kp = p;
        // Parameters set by earlier words keep their new values when a later word fails.
        if (!kp && unknown == unknown_parameters::refuse) {
            std::string known;
            for (const kernel_param *p = params.begin; p < params.end; p++)
                known += (known.empty() ? "" : ", ") + std::string(p->name);
            *message = std::string(modname) + ": unknown parameter '" + name + "' (" +
                       (known.empty() ? "it takes none" : "it takes " + known) + ")";
            return -ENOENT;
        }
        if (!kp) {
            host_log(std::string(modname) + ": unknown parameter '" + name + "' ignored");
            continue;
        }
        if (eq == std::string::npos) {
            *message = std::string(modname) + ": parameter '" + name + "' needs a value";
            return -EINVAL;
        }
        // The split is at the first '=', so "a=b=c" gives the value "b=c". "a=" gives an empty
        // value, which param_set_int refuses.
        std::string value = word.substr(eq + 1);
        int err = kp->ops->set(value.c_str(), kp);
        if (err < 0) {
            *message = std::string(modname) + ": '" + value + "' invalid for parameter '" + name + "'";
            // The range text is true only for int parameters, so the operations table is compared
            // as well as the error.
            if (err == -ERANGE && kp->ops == &param_ops_int)
                *message += ": out of range for an int (-2147483648 to 2147483647)";
            return err;
        }
    }
    return 0;
}

} // namespace hostsim

using namespace hostsim;

// ---------------------------------------------------------------------------
// The exported functions and data.

rw_semaphore pernet_ops_rwsem;

extern "C" {

void down_write(rw_semaphore *sem)
{
    // This is the one semaphore the host models.
    if (sem != &pernet_ops_rwsem) {
        host_violation("down_write on an unknown semaphore");
        return;
    }
    pernet_lock.lock();
    holds_pernet = true;
    pernet_taken = true;
    event("down_write pernet_ops_rwsem");
}

void up_write(rw_semaphore *sem)
{
    if (sem != &pernet_ops_rwsem || !holds_pernet) {
        host_violation("up_write of a semaphore this thread does not hold");
        return;
    }
    // Recorded before the lock is released, so another thread's down_write cannot appear ahead of
    // it in the events.
    event("up_write pernet_ops_rwsem");
    holds_pernet = false;
    pernet_taken = false;
    pernet_lock.unlock();
}

void rtnl_lock(void)
{
    take_rtnl();
    event("rtnl_lock");
}

void rtnl_unlock(void)
{
    // Unlocking a std::mutex that the thread does not own is undefined, so the call is recorded
    // and dropped.
    if (!holds_rtnl) {
        host_violation("rtnl_unlock without the lock");
        return;
    }
    event("rtnl_unlock");
    drop_rtnl();
}

int __rtnl_link_register(rtnl_link_ops *ops)
{
    require_both_locks("__rtnl_link_register");
    if (int err = injected(fault_point::rtnl_link_register))
        return err;
    if (!ops->kind || (ops->setup == nullptr && ops->newlink == nullptr))
        return -EINVAL;
    // find_kind takes the state lock, so it has to run before the guard below. The routing-netlink
    // lock keeps another registration from slipping in between.
    if (find_kind(ops->kind))
        return -EEXIST;
    std::lock_guard g(st.m);
    st.kinds.push_back(ops);
    st.events.push_back(std::string("register kind ") + ops->kind);
    return 0;
}

void __rtnl_link_unregister(rtnl_link_ops *ops)
{
    require_both_locks("__rtnl_link_unregister");
    // Devices go before their kind. They are unregistered directly, without the driver's dellink.
    for (net_device *dev : devices_of(ops))
        unregister_netdevice(dev);
    std::lock_guard g(st.m);
    auto it = std::find(st.kinds.begin(), st.kinds.end(), ops);
    if (it == st.kinds.end()) {
        st.violations.push_back("unregistering a link kind that is not registered");
        return;
    }
    st.kinds.erase(it);
    st.events.push_back(std::string("unregister kind ") + ops->kind);
}

void rtnl_link_unregister(rtnl_link_ops *ops)
{
    // The semaphore is taken before the routing-netlink lock and released after it; taking the two
    // in the opposite order elsewhere could deadlock.
    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
}

net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs)
{
    if (sizeof_priv < 0 || txqs < 1 || rxqs < 1 || !setup || std::strlen(name) >= size_t(IFNAMSIZ))
        return nullptr;
    // The injected error code is lost here, as the caller sees only null.
    if (injected(fault_point::alloc_netdev))
        return nullptr;
    // The driver's private area shares the device's block, and the sum is rounded up because
    // aligned_alloc needs a multiple of 64.
    size_t size = (sizeof(net_device) + size_t(sizeof_priv) + 63) & ~size_t(63);
    auto *dev = static_cast<net_device *>(std::aligned_alloc(64, size));
    if (!dev)
        return nullptr;
    std::memset(dev, 0, size);
    std::memcpy(dev->name, name, std::strlen(name) + 1);
    dev->name_assign_type = name_assign_type;
    dev->num_tx_queues = txqs;
    dev->num_rx_queues = rxqs;
    dev->host_private[0] = NETDEV_MAGIC;
    {
        // Released before setup runs, so the driver's code is free to call host functions that
        // take the lock.
        std::lock_guard g(st.m);
        st.allocated.insert(dev);
    }
    // Runs last, on a zeroed device with its name and queue counts in place, so the driver's
    // values are not overwritten.
    setup(dev);
    return dev;
}

int register_netdevice(net_device *dev)
{
    require_rtnl("register_netdevice");
    if (int err = injected(fault_point::register_netdevice))
        return err;
    if (dev->reg_state != REG_UNINITIALIZED)
        return -EINVAL;
    {
        // Held only for the name: ndo_init below is driver code and must run without it.
        std::lock_guard g(st.m);
        if (int err = resolve_name(dev))
            return err;
    }
    if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
        int err = dev->netdev_ops->ndo_init(dev);
        if (err) {
            // The driver's init failed: the name is given back, nothing registered.
            return err < 0 ? err : -EIO;
        }
    }
    std::unique_lock g(st.m);
    // The lock was released during ndo_init, so the name may have been taken since it was
    // resolved.
    if (name_in_use(dev->name)) {
        // Unlocked early because the driver's uninit, which undoes the successful init, must not
        // run under the state lock.
        g.unlock();
        if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
            dev->netdev_ops->ndo_uninit(dev);
        return -EEXIST;
    }
    // Set before add_registered, which uses it as a key. On the failure paths above, the device
    // still belongs to the caller.
    dev->ifindex = st.next_ifindex++;
    dev->reg_state = REG_REGISTERED;
    add_registered(dev);
    st.events.push_back(std::string("register ") + dev->name);
    return 0;
}

void free_netdev(net_device *dev)
{
    if (!dev)
        return;
    std::lock_guard g(st.m);
    // Membership is tested first, so memory behind an unknown pointer is not read.
    if (!st.allocated.count(dev) || dev->host_private[0] != NETDEV_MAGIC) {
        st.violations.push_back("free_netdev of a device the host did not allocate");
        return;
    }
    if (dev->reg_state == REG_REGISTERED) {
        st.violations.push_back(std::string("free_netdev of registered device ") + dev->name);
        return;
    }
    st.allocated.erase(dev);
    dev->host_private[0] = 0;
    std::free(dev);
}

int __SCT__cond_resched(void)
{
    std::this_thread::yield();
    event("cond_resched");
    return 0;
}

void ether_setup(net_device *dev)
{
    dev->type = 1; // Ethernet
    dev->hard_header_len = 14;
    dev->mtu = 1500;
    dev->min_mtu = 68;
    dev->max_mtu = 1500;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    // This replaces the flags, so a driver that wants others has to change them after calling
    // ether_setup.
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    std::memset(dev->broadcast, 0xFF, ETH_ALEN);
}

void get_random_bytes(void *buf, unsigned long len)
{
    std::function<void(u8 *, unsigned long)> source;
    {
        std::lock_guard g(st.m);
        // The source is copied and then called outside the lock, as it may itself call functions
        // that take it.
        source = st.random;
    }
    if (source) {
        source(static_cast<u8 *>(buf), len);
        return;
    }
    auto *p = static_cast<u8 *>(buf);
    while (len > 0) {
        // getrandom may deliver fewer bytes than asked for, so the loop continues with the
        // remainder.
        ssize_t n = getrandom(p, len, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            // The function cannot report failure, and returning would leave part of the buffer
            // unfilled.
            std::abort();
        }
        p += n;
        len -= size_t(n);
    }
}

void dev_addr_mod(net_device *dev, unsigned int offset, const void *addr, unsigned long len)
{
    unsigned long end;
    // Catches a sum that wraps as well as one past the array. With a 32-byte maximum, offset 30
    // and length 6 end at 36 and nothing is written.
    if (__builtin_add_overflow(offset, len, &end) || end > unsigned(MAX_ADDR_LEN)) {
        host_violation("dev_addr_mod beyond the device address");
        return;
    }
    std::memcpy(dev->dev_addr + offset, addr, len);
}

int eth_mac_addr(net_device *dev, void *p)
{
    const auto *sa = static_cast<const sockaddr_hw *>(p);
    // A device that is up may change its address only if it declares that it supports this.
    if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && (dev->flags & IFF_UP))
        return -EBUSY;
    if (!is_valid_ether_addr(sa->sa_data))
        return -EADDRNOTAVAIL;
    dev_addr_mod(dev, 0, sa->sa_data, ETH_ALEN);
    dev->addr_assign_type = NET_ADDR_SET;
    return 0;
}

int eth_validate_addr(net_device *dev)
{
    return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

int ethtool_op_get_ts_info(net_device *dev, ethtool_ts_info *info)
{
    info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE |
                            SOF_TIMESTAMPING_SOFTWARE;
    // -1 tells the caller that there is no hardware clock.
    info->phc_index = -1;
    return 0;
}

void *__alloc_percpu_gfp(unsigned long size, unsigned long align, gfp_t gfp)
{
    set_up_percpu();
    // The alignment must be a power of two: 8 & 7 is 0, while 12 & 11 is 8 and is refused.
    if (size == 0 || size > PERCPU_REGION / 4 || align == 0 || (align & (align - 1)) || align > 4096)
        return nullptr;
    if (injected(fault_point::alloc_percpu))
        return nullptr;
    uptr off = 0;
    {
        std::lock_guard g(st.m);
        // A size of 20 with alignment 8 becomes 27 & ~7 = 24.
        unsigned long rounded = (size + align - 1) & ~(align - 1);
        // The most recently freed area that fits: taken from the back, so that
        // re-creating many devices costs constant time each.
        auto &free_list = st.percpu_free[rounded];
        // Areas of equal rounded size may have been made with a smaller alignment: one at 0x1008
        // suits alignment 8 but not 16, so the offset is checked.
        for (auto it = free_list.rbegin(); it != free_list.rend(); ++it)
            if ((*it & (align - 1)) == 0) {
                off = *it;
                // A reverse iterator's base points one element further on, so it is advanced first
                // to make erase hit the chosen entry.
                free_list.erase(std::next(it).base());
                break;
            }
        if (!off) {
            uptr start = (st.percpu_next + align - 1) & ~(align - 1);
            // Refused before percpu_next moves, so a smaller request can still succeed.
            if (start + rounded > PERCPU_REGION)
                return nullptr;
            off = start;
            st.percpu_next = start + rounded;
        }
        st.percpu_live[off] = rounded;
    }
    // Clears the area in each region, since a reused one holds old counts. The lock is no longer
    // needed because the area already belongs to this caller.
    for (int c = 0; c < NR_CPUS; c++)
        std::memset(per_cpu_ptr(reinterpret_cast<u8 *>(off), c), 0, size);
    return reinterpret_cast<void *>(off);
}

void free_percpu(void *ptr)
{
    if (!ptr)
        return;
    std::lock_guard g(st.m);
    // Only the exact pointer that was handed out matches; one into the middle of an area is a
    // violation.
    auto it = st.percpu_live.find(reinterpret_cast<uptr>(ptr));
    if (it == st.percpu_live.end()) {
        st.violations.push_back("free_percpu of an area the host did not allocate");
        return;
    }
    st.percpu_free[it->second].push_back(it->first);
    st.percpu_live.erase(it);
}

void skb_clone_tx_timestamp(sk_buff *skb)
{
    if (skb->host_private[0] != SKB_MAGIC) {
        host_violation("transmit-timestamp hook on a released packet");
        return;
    }
    skb->host_private[1] |= SKB_CLONE_HOOK;
    this_cpu()->tally.clone_hooks++;
}

void skb_tstamp_tx(sk_buff *orig_skb, skb_shared_hwtstamps *hwtstamps)
{
    if (orig_skb->host_private[0] != SKB_MAGIC) {
        host_violation("transmit timestamp on a released packet");
        return;
    }
    // A hardware timestamp leaves the packet unmarked and uncounted.
    if (hwtstamps)
        return; // no hardware clock here
    orig_skb->host_private[1] |= SKB_SW_TSTAMP;
    // A fixed non-zero mark, not a time.
    orig_skb->tstamp = 1;
    this_cpu()->tally.sw_tstamps++;
}

void consume_skb(sk_buff *skb)
{
    if (!skb)
        return;
    if (skb->host_private[0] != SKB_MAGIC) {
        host_violation("consume_skb of a packet already released");
        return;
    }
    xmit_tally &t = this_cpu()->tally;
    // Both facts are read before anything is freed. A mismatch in either direction is counted, and
    // a packet with neither request nor stamp is in order.
    bool requested = skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP;
    bool stamped = skb->host_private[1] & SKB_SW_TSTAMP;
    if (requested && !stamped)
        t.released_without_tstamp++;
    if (!requested && stamped)
        t.tstamp_not_requested++;
    if (!(skb->host_private[1] & SKB_CLONE_HOOK))
        t.released_without_clone_hook++;
    t.consumed++;
    // Cleared for batch packets too, whose memory stays, so releasing one twice is noticed.
    skb->host_private[0] = 0;
    if (skb->host_private[1] & SKB_IN_BATCH)
        return;
    // This also frees the shared info, which lies in the same block. It comes first because the
    // pointer is stored in the packet.
    std::free(skb->head);
    std::free(skb);
}

void dev_lstats_read(net_device *dev, u64 *packets, u64 *bytes)
{
    u64 p = 0, b = 0;
    for (int c = 0; c < NR_CPUS; c++) {
        // dev->lstats is a per-processor pointer and has to be turned into an address for each
        // processor. Others may be counting meanwhile, so the totals are not one instant's
        // snapshot.
        const pcpu_lstats *ls = per_cpu_ptr(dev->lstats, c);
        p += u64_stats_read(&ls->packets);
        b += u64_stats_read(&ls->bytes);
    }
    *packets = p;
    *bytes = b;
}

void netif_carrier_on(net_device *dev)
{
    // Only a real change is counted and recorded, so repeated calls leave no trace.
    if (dev->state & LINK_STATE_NOCARRIER) {
        dev->state &= ~LINK_STATE_NOCARRIER;
        dev->carrier_up_count++;
        event(std::string("carrier on ") + dev->name);
    }
}

void netif_carrier_off(net_device *dev)
{
    if (!(dev->state & LINK_STATE_NOCARRIER)) {
        dev->state |= LINK_STATE_NOCARRIER;
        dev->carrier_down_count++;
        event(std::string("carrier off ") + dev->name);
    }
}

long strscpy(char *dest, const char *src, unsigned long count)
{
    // There is no room even for the terminating zero, so dest is not written.
    if (count == 0)
        return -E2BIG;
    unsigned long n = 0;
    while (n < count - 1 && src[n]) {
        dest[n] = src[n];
        n++;
    }
    dest[n] = 0;
    // With count 4, "abc" is copied whole and returns 3, while "abcdef" leaves "abc" and returns
    // -E2BIG.
    return src[n] ? -E2BIG : long(n);
}

static int param_set_int(const char *val, const kernel_param *kp)
{
    if (!val || !*val)
        return -EINVAL;
    // strtol sets errno on overflow but does not clear it on success.
    errno = 0;
    char *end = nullptr;
    // Base 0 follows the prefix: "0x10" is 16 and "010" is 8.
    long v = std::strtol(val, &end, 0);
    if (*end == '\n')
        end++;
    if (end == val || *end != 0)
        return -EINVAL;
    // A long is wider than an int here, so 3000000000 parses without an error and has to be
    // refused by the comparison.
    if (errno == ERANGE || v < -2147483648L || v > 2147483647L)
        return -ERANGE;
    *static_cast<int *>(kp->arg) = int(v);
    return 0;
}

static int param_get_int(char *buffer, const kernel_param *kp)
{
    // Returns the number of characters written. The longest text, -2147483648 with its newline,
    // needs 13 bytes including the terminating zero.
    return std::sprintf(buffer, "%d\n", *static_cast<const int *>(kp->arg));
}

// parse_module_args also compares against this object's address to recognize an int parameter.
const kernel_param_ops param_ops_int = {0, 0, param_set_int, param_get_int, nullptr};

} // extern "C"
