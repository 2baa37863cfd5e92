// The host interface a network module links against: the records the host and
// the module share, the enumerators and flag bits they agree on, the exported
// functions and the small inline helpers a module compiles into itself.
//
// The layouts are pinned by static_assert; a module file built against one layout
// is refused by a host of another through the CRC of `module_layout` (symvers.h).
#pragma once

#include <host/types.h>

// ---------------------------------------------------------------------------
// Lists, locks, lock classes

struct list_head {
    list_head *next;
    list_head *prev;
};
static_assert(sizeof(list_head) == 16);

// The host's reader-writer semaphore; its contents belong to the host.
struct rw_semaphore {
    u64 opaque[8];
};
static_assert(sizeof(rw_semaphore) == 64);

// A lock-class key: only its address matters (lock checking tells classes apart
// by it); this host keeps nothing inside.
struct lock_class_key {};

// ---------------------------------------------------------------------------
// Per-processor counters

// Every processor keeps, at offset 0 of the block its GS base points at, the
// offset from a per-processor pointer to that processor's own copy.
inline constexpr unsigned long PER_CPU_OFFSET_GS_SLOT = 0;

// This processor's copy of a per-processor object. The offset never changes on a
// given processor, so the read needs no ordering of its own.
template <typename T>
inline T *this_cpu_ptr(T *ptr)
{
    unsigned long offset;
    asm("movq %%gs:%c1, %0" : "=r"(offset) : "i"(PER_CPU_OFFSET_GS_SLOT));
    return reinterpret_cast<T *>(reinterpret_cast<uptr>(ptr) + offset);
}

// A 64-bit statistics counter. Only its owning processor writes it, so an add
// needs no locked instruction: in a module it is one add to memory, which nothing
// on the same processor can split; readers on other processors see the old or the
// new value, never a torn one.
struct u64_stats_t {
    u64 v;
};
// On a 64-bit host the sequence counter that guards 64-bit counters is empty.
struct u64_stats_sync {};

inline void u64_stats_add(u64_stats_t *p, u64 value)
{
#if __STDC_HOSTED__
    // Hosted builds (the module's sources linked into a test program) use the
    // same single-writer update in a form a race detector can see.
    __atomic_store_n(&p->v, __atomic_load_n(&p->v, __ATOMIC_RELAXED) + value, __ATOMIC_RELAXED);
#else
    asm volatile("addq %1, %0" : "+m"(p->v) : "er"(value));
#endif
}
inline void u64_stats_inc(u64_stats_t *p) { u64_stats_add(p, 1); }
inline u64 u64_stats_read(const u64_stats_t *p) { return __atomic_load_n(&p->v, __ATOMIC_RELAXED); }
inline void u64_stats_update_begin(u64_stats_sync *) {}
inline void u64_stats_update_end(u64_stats_sync *) {}

struct alignas(16) pcpu_lstats {
    u64_stats_t packets;
    u64_stats_t bytes;
    [[no_unique_address]] u64_stats_sync syncp;
};
static_assert(sizeof(pcpu_lstats) == 16 && alignof(pcpu_lstats) == 16);
static_assert(__builtin_offsetof(pcpu_lstats, packets) == 0);
static_assert(__builtin_offsetof(pcpu_lstats, bytes) == 8);

// ---------------------------------------------------------------------------
// Netlink attributes

struct nlattr {
    u16 nla_len; // header included
    u16 nla_type;
};
static_assert(sizeof(nlattr) == 4);
inline constexpr int NLA_HDRLEN = 4;

inline int nla_len(const nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }
inline void *nla_data(const nlattr *nla)
{
    return reinterpret_cast<u8 *>(const_cast<nlattr *>(nla)) + NLA_HDRLEN;
}

// Link attributes the host knows of.
enum : int {
    IFLA_UNSPEC = 0,
    IFLA_ADDRESS = 1,
    IFLA_BROADCAST = 2,
    IFLA_IFNAME = 3,
    IFLA_MAX = IFLA_IFNAME,
};

struct netlink_ext_ack; // the host's error-report record; modules only pass it on
struct nla_policy;
struct net;

// ---------------------------------------------------------------------------
// Device flags, features and enumerators

inline constexpr u32 IFF_UP = 0x1;
inline constexpr u32 IFF_BROADCAST = 0x2;
inline constexpr u32 IFF_NOARP = 0x80;
inline constexpr u32 IFF_MULTICAST = 0x1000;

inline constexpr u64 IFF_LIVE_ADDR_CHANGE = 0x8000;
inline constexpr u64 IFF_NO_QUEUE = 0x80000;

typedef u64 netdev_features_t;

enum : int {
    NETIF_F_SG_BIT = 0,
    NETIF_F_HW_CSUM_BIT = 3,
    NETIF_F_HIGHDMA_BIT = 5,
    NETIF_F_FRAGLIST_BIT = 6,
    NETIF_F_LLTX_BIT = 12,
    NETIF_F_TSO_BIT = 16,
    NETIF_F_TSO_ECN_BIT = 18,
    NETIF_F_TSO_MANGLEID_BIT = 19,
    NETIF_F_TSO6_BIT = 20,
    NETIF_F_GSO_GRE_BIT = 22,
    NETIF_F_GSO_GRE_CSUM_BIT = 23,
    NETIF_F_GSO_IPXIP4_BIT = 24,
    NETIF_F_GSO_IPXIP6_BIT = 25,
    NETIF_F_GSO_UDP_TUNNEL_BIT = 26,
    NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT = 27,
    NETIF_F_GSO_SCTP_BIT = 30,
    NETIF_F_GSO_UDP_L4_BIT = 33,
    NETIF_F_GSO_FRAGLIST_BIT = 34,
};
constexpr netdev_features_t netif_f(int bit) { return netdev_features_t(1) << bit; }

// How a device got its address and its name.
enum : u8 {
    NET_ADDR_PERM = 0,
    NET_ADDR_RANDOM = 1,
    NET_ADDR_STOLEN = 2,
    NET_ADDR_SET = 3,
};
enum : u8 {
    NET_NAME_UNKNOWN = 0,
    NET_NAME_ENUM = 1,
    NET_NAME_USER = 3,
};

enum netdev_tx : int {
    NETDEV_TX_OK = 0x00,
    NETDEV_TX_BUSY = 0x10,
};
typedef netdev_tx netdev_tx_t;

inline constexpr int IFNAMSIZ = 16;
inline constexpr int ETH_ALEN = 6;
inline constexpr int MAX_ADDR_LEN = 32;

// ---------------------------------------------------------------------------
// Records

struct sk_buff;
struct net_device;
struct rtnl_link_stats64;
struct ethtool_drvinfo;
struct ethtool_ts_info;

struct net_device_ops {
    int (*ndo_init)(net_device *dev);
    void (*ndo_uninit)(net_device *dev);
    int (*ndo_open)(net_device *dev);
    int (*ndo_stop)(net_device *dev);
    netdev_tx_t (*ndo_start_xmit)(sk_buff *skb, net_device *dev);
    void (*ndo_change_rx_flags)(net_device *dev, int flags);
    void (*ndo_set_rx_mode)(net_device *dev);
    int (*ndo_set_mac_address)(net_device *dev, void *addr);
    int (*ndo_validate_addr)(net_device *dev);
    int (*ndo_change_mtu)(net_device *dev, int new_mtu);
    void (*ndo_get_stats64)(net_device *dev, rtnl_link_stats64 *stats);
    int (*ndo_change_carrier)(net_device *dev, bool new_carrier);
};
static_assert(sizeof(net_device_ops) == 96);
static_assert(__builtin_offsetof(net_device_ops, ndo_start_xmit) == 32);
static_assert(__builtin_offsetof(net_device_ops, ndo_change_carrier) == 88);

struct ethtool_ops {
    u32 cap_link_lanes_supported;
    u32 supported_coalesce_params;
    u32 supported_ring_params;
    u32 reserved_12;
    void (*get_drvinfo)(net_device *dev, ethtool_drvinfo *info);
    int (*get_regs_len)(net_device *dev);
    u32 (*get_link)(net_device *dev);
    int (*get_ts_info)(net_device *dev, ethtool_ts_info *info);
};
static_assert(sizeof(ethtool_ops) == 48);
static_assert(__builtin_offsetof(ethtool_ops, get_drvinfo) == 16);
static_assert(__builtin_offsetof(ethtool_ops, get_ts_info) == 40);

struct rtnl_link_ops {
    list_head list; // the host's list of link kinds
    const char *kind;
    unsigned long priv_size;
    void (*setup)(net_device *dev);
    u32 maxtype;
    u32 reserved_44;
    const nla_policy *policy;
    int (*validate)(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
    int (*newlink)(net *src_net, net_device *dev, nlattr *tb[], nlattr *data[],
                   netlink_ext_ack *extack);
    int (*changelink)(net_device *dev, nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
    void (*dellink)(net_device *dev, list_head *head);
};
static_assert(sizeof(rtnl_link_ops) == 88);
static_assert(__builtin_offsetof(rtnl_link_ops, kind) == 16);
static_assert(__builtin_offsetof(rtnl_link_ops, setup) == 32);
static_assert(__builtin_offsetof(rtnl_link_ops, validate) == 56);
static_assert(__builtin_offsetof(rtnl_link_ops, dellink) == 80);

struct net_device {
    char name[IFNAMSIZ];
    u64 state; // host-private link state bits
    u32 flags;
    u16 type;
    u16 hard_header_len;
    u64 priv_flags;
    const net_device_ops *netdev_ops;
    const ::ethtool_ops *ethtool_ops;
    const ::rtnl_link_ops *rtnl_link_ops;
    netdev_features_t features;
    netdev_features_t hw_features;
    netdev_features_t hw_enc_features;
    u32 mtu;
    u32 min_mtu;
    u32 max_mtu;
    u32 tx_queue_len;
    u8 addr_len;
    u8 addr_assign_type;
    u8 name_assign_type;
    u8 needs_free_netdev; // non-zero: the host frees the device after unregistering it
    u8 reg_state;         // host-private
    u8 reserved_109[3];
    u8 dev_addr[MAX_ADDR_LEN];
    u8 broadcast[MAX_ADDR_LEN];
    pcpu_lstats *lstats; // per-processor pointer (this_cpu_ptr)
    lock_class_key *qdisc_tx_busylock;
    int ifindex;
    u32 num_tx_queues;
    u32 num_rx_queues;
    u32 carrier_up_count;
    u32 carrier_down_count;
    u32 reserved_212;
    u64 host_private[4]; // the host's own bookkeeping
};
static_assert(sizeof(net_device) == 248);
static_assert(__builtin_offsetof(net_device, state) == 16);
static_assert(__builtin_offsetof(net_device, flags) == 24);
static_assert(__builtin_offsetof(net_device, priv_flags) == 32);
static_assert(__builtin_offsetof(net_device, netdev_ops) == 40);
static_assert(__builtin_offsetof(net_device, ethtool_ops) == 48);
static_assert(__builtin_offsetof(net_device, rtnl_link_ops) == 56);
static_assert(__builtin_offsetof(net_device, features) == 64);
static_assert(__builtin_offsetof(net_device, hw_features) == 72);
static_assert(__builtin_offsetof(net_device, hw_enc_features) == 80);
static_assert(__builtin_offsetof(net_device, mtu) == 88);
static_assert(__builtin_offsetof(net_device, min_mtu) == 92);
static_assert(__builtin_offsetof(net_device, max_mtu) == 96);
static_assert(__builtin_offsetof(net_device, addr_len) == 104);
static_assert(__builtin_offsetof(net_device, addr_assign_type) == 105);
static_assert(__builtin_offsetof(net_device, needs_free_netdev) == 107);
static_assert(__builtin_offsetof(net_device, dev_addr) == 112);
static_assert(__builtin_offsetof(net_device, broadcast) == 144);
static_assert(__builtin_offsetof(net_device, lstats) == 176);
static_assert(__builtin_offsetof(net_device, qdisc_tx_busylock) == 184);
static_assert(__builtin_offsetof(net_device, ifindex) == 192);
static_assert(__builtin_offsetof(net_device, host_private) == 216);

// Transmit-timestamp requests in skb_shared_info.tx_flags.
inline constexpr u8 SKBTX_HW_TSTAMP = 0x1;
inline constexpr u8 SKBTX_SW_TSTAMP = 0x2;

struct skb_shared_hwtstamps {
    u64 hwtstamp;
};

// Lies at head + end of every packet buffer.
struct skb_shared_info {
    u8 flags;
    u8 meta_len;
    u8 nr_frags;
    u8 tx_flags;
    u16 gso_size;
    u16 gso_segs;
    u32 gso_type;
    u32 tskey;
    skb_shared_hwtstamps hwtstamps;
    u32 dataref;
    u32 reserved_28;
};
static_assert(sizeof(skb_shared_info) == 32);
static_assert(__builtin_offsetof(skb_shared_info, tx_flags) == 3);

struct sk_buff {
    sk_buff *next;
    sk_buff *prev;
    void *sk; // the sending socket, where transmit timestamps are reported
    net_device *dev;
    u64 tstamp;
    u32 len;
    u32 data_len;
    u16 protocol;
    u16 reserved_50;
    u32 tail;
    u32 end; // offset of skb_shared_info from head
    u32 reserved_60;
    u8 *head;
    u8 *data;
    u32 truesize;
    u32 users;
    u64 host_private[2];
};
static_assert(sizeof(sk_buff) == 104);
static_assert(__builtin_offsetof(sk_buff, len) == 40);
static_assert(__builtin_offsetof(sk_buff, end) == 56);
static_assert(__builtin_offsetof(sk_buff, head) == 64);

inline skb_shared_info *skb_shinfo(const sk_buff *skb)
{
    return reinterpret_cast<skb_shared_info *>(skb->head + skb->end);
}

struct rtnl_link_stats64 {
    u64 rx_packets;
    u64 tx_packets;
    u64 rx_bytes;
    u64 tx_bytes;
    u64 rx_errors;
    u64 tx_errors;
    u64 rx_dropped;
    u64 tx_dropped;
    u64 multicast;
    u64 collisions;
    u64 rx_length_errors;
    u64 rx_over_errors;
    u64 rx_crc_errors;
    u64 rx_frame_errors;
    u64 rx_fifo_errors;
    u64 rx_missed_errors;
    u64 tx_aborted_errors;
    u64 tx_carrier_errors;
    u64 tx_fifo_errors;
    u64 tx_heartbeat_errors;
    u64 tx_window_errors;
    u64 rx_compressed;
    u64 tx_compressed;
    u64 rx_nohandler;
    u64 rx_otherhost_dropped;
};
static_assert(sizeof(rtnl_link_stats64) == 200);
static_assert(__builtin_offsetof(rtnl_link_stats64, tx_packets) == 8);
static_assert(__builtin_offsetof(rtnl_link_stats64, tx_bytes) == 24);

// The driver-information record of the device-settings interface.
struct ethtool_drvinfo {
    u32 cmd;
    char driver[32];
    char version[32];
    char fw_version[32];
    char bus_info[32];
    char erom_version[32];
    char reserved2[12];
    u32 n_priv_flags;
    u32 n_stats;
    u32 testinfo_len;
    u32 eedump_len;
    u32 regdump_len;
};
static_assert(sizeof(ethtool_drvinfo) == 196);
static_assert(__builtin_offsetof(ethtool_drvinfo, driver) == 4);

struct ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    s32 phc_index;
    u32 tx_types;
    u32 tx_reserved[3];
    u32 rx_filters;
    u32 rx_reserved[3];
};
static_assert(sizeof(ethtool_ts_info) == 44);

inline constexpr u32 SOF_TIMESTAMPING_TX_SOFTWARE = 1u << 1;
inline constexpr u32 SOF_TIMESTAMPING_RX_SOFTWARE = 1u << 3;
inline constexpr u32 SOF_TIMESTAMPING_SOFTWARE = 1u << 4;

// The address argument of ndo_set_mac_address: a family word, then the address.
struct sockaddr_hw {
    u16 sa_family;
    u8 sa_data[14];
};
static_assert(sizeof(sockaddr_hw) == 16);

// ---------------------------------------------------------------------------
// Modules and their parameters

struct kernel_param;

struct kernel_param_ops {
    u32 flags;
    u32 reserved_4;
    int (*set)(const char *val, const kernel_param *kp);
    int (*get)(char *buffer, const kernel_param *kp);
    void (*free)(void *arg);
};
static_assert(sizeof(kernel_param_ops) == 32);
static_assert(__builtin_offsetof(kernel_param_ops, set) == 8);

struct module;

struct kernel_param {
    const char *name;
    module *mod;
    const kernel_param_ops *ops;
    u16 perm;
    s8 level;
    u8 flags;
    u32 reserved_28;
    void *arg;
};
static_assert(sizeof(kernel_param) == 40);
static_assert(__builtin_offsetof(kernel_param, ops) == 16);
static_assert(__builtin_offsetof(kernel_param, perm) == 24);
static_assert(__builtin_offsetof(kernel_param, level) == 26);
static_assert(__builtin_offsetof(kernel_param, flags) == 27);
static_assert(__builtin_offsetof(kernel_param, arg) == 32);

inline constexpr int MODULE_NAME_LEN = 56;

// The module record every module file carries in ".gnu.linkonce.this_module".
// Only the members named here are the module's; the host owns the rest.
struct module {
    u32 state;
    u32 reserved_4;
    list_head list;
    char name[MODULE_NAME_LEN];
    u8 reserved_80[232];
    int (*init)(void);
    u8 reserved_320[504];
    void (*exit)(void);
    u8 reserved_832[64];
};
static_assert(sizeof(module) == 896);
static_assert(__builtin_offsetof(module, name) == 24);
static_assert(__builtin_offsetof(module, init) == 312);
static_assert(__builtin_offsetof(module, exit) == 824);

// ---------------------------------------------------------------------------
// Exported functions and data

extern "C" {
#define HOST_FUNCTION(result, name, params) result name params;
#define HOST_DATA(type, name) extern type name;
#include <host/exports.def>
#undef HOST_FUNCTION
#undef HOST_DATA
}

// ---------------------------------------------------------------------------
// Helpers a module compiles into itself

inline bool is_multicast_ether_addr(const u8 *addr) { return addr[0] & 0x01; }
inline bool is_zero_ether_addr(const u8 *addr)
{
    return (addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]) == 0;
}
inline bool is_valid_ether_addr(const u8 *addr)
{
    return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}

// A random unicast, locally administered address for the device.
inline void eth_hw_addr_random(net_device *dev)
{
    u8 addr[ETH_ALEN];
    get_random_bytes(addr, ETH_ALEN);
    addr[0] &= 0xfe; // unicast
    addr[0] |= 0x02; // locally administered
    dev_addr_mod(dev, 0, addr, ETH_ALEN);
    dev->addr_assign_type = NET_ADDR_RANDOM;
}

// The transmit-timestamp hooks every driver runs before it releases a packet.
inline void skb_tx_timestamp(sk_buff *skb)
{
    skb_clone_tx_timestamp(skb);
    if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
}

inline int cond_resched() { return __SCT__cond_resched(); }
