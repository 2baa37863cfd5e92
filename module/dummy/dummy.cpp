// dummy: a network pseudo-device that counts every packet handed to it and drops
// it. Registers the link kind "dummy" and creates `numdummies` devices at load.
//
// The module keeps no state of its own besides its parameter and its static
// records; everything else lives in the host's devices.

#include <host/host.h>
#include <host/module_info.h>

extern "C" {

static int numdummies asm("numdummies") = 1;

// The transmit busy locks of all dummy devices form one lock class of their own.
static lock_class_key qdisc_tx_busylock_key asm("qdisc_tx_busylock_key");

// There is no address filter to program.
static void set_multicast_list(net_device *dev) {}

static void dummy_get_stats64(net_device *dev, rtnl_link_stats64 *stats)
{
    dev_lstats_read(dev, &stats->tx_packets, &stats->tx_bytes);
}

// Runs on any processor at once: each one adds to its own counters only, so the
// path takes no lock and uses no locked instruction.
static netdev_tx_t dummy_xmit(sk_buff *skb, net_device *dev)
{
    pcpu_lstats *lstats = this_cpu_ptr(dev->lstats);

    u64_stats_update_begin(&lstats->syncp);
    u64_stats_add(&lstats->bytes, skb->len);
    u64_stats_inc(&lstats->packets);
    u64_stats_update_end(&lstats->syncp);

    skb_tx_timestamp(skb);
    consume_skb(skb);
    return NETDEV_TX_OK;
}

static int dummy_dev_init(net_device *dev)
{
    dev->lstats = static_cast<pcpu_lstats *>(
        __alloc_percpu_gfp(sizeof(pcpu_lstats), alignof(pcpu_lstats), GFP_KERNEL));
    if (!dev->lstats)
        return -ENOMEM;
    dev->qdisc_tx_busylock = &qdisc_tx_busylock_key;
    return 0;
}

static void dummy_dev_uninit(net_device *dev)
{
    free_percpu(dev->lstats);
}

static int dummy_change_carrier(net_device *dev, bool new_carrier)
{
    if (new_carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

static const net_device_ops dummy_netdev_ops asm("dummy_netdev_ops") = {
    .ndo_init = dummy_dev_init,
    .ndo_uninit = dummy_dev_uninit,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

static void dummy_get_drvinfo(net_device *dev, ethtool_drvinfo *info)
{
    strscpy(info->driver, "dummy", sizeof("dummy"));
}

static const ethtool_ops dummy_ethtool_ops asm("dummy_ethtool_ops") = {
    .get_drvinfo = dummy_get_drvinfo,
    .get_ts_info = ethtool_op_get_ts_info,
};

// Run by the host for every new device of the kind, at load and for links
// created later.
// The offloads of a device that drops everything cost nothing: scatter-gather and
// fragment lists, generic checksums, high memory, lock-free transmit, and the
// segmentation offloads of TCP, GRE, IP-in-IP, UDP tunnels, SCTP, UDP and
// fragment lists.
static void dummy_setup(net_device *dev)
{
    constexpr netdev_features_t dummy_features =
        netif_f(NETIF_F_SG_BIT) | netif_f(NETIF_F_FRAGLIST_BIT) | netif_f(NETIF_F_HW_CSUM_BIT) |
        netif_f(NETIF_F_HIGHDMA_BIT) | netif_f(NETIF_F_LLTX_BIT) | netif_f(NETIF_F_TSO_BIT) |
        netif_f(NETIF_F_TSO_ECN_BIT) | netif_f(NETIF_F_TSO_MANGLEID_BIT) |
        netif_f(NETIF_F_TSO6_BIT) | netif_f(NETIF_F_GSO_GRE_BIT) |
        netif_f(NETIF_F_GSO_GRE_CSUM_BIT) | netif_f(NETIF_F_GSO_IPXIP4_BIT) |
        netif_f(NETIF_F_GSO_IPXIP6_BIT) | netif_f(NETIF_F_GSO_UDP_TUNNEL_BIT) |
        netif_f(NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT) | netif_f(NETIF_F_GSO_SCTP_BIT) |
        netif_f(NETIF_F_GSO_UDP_L4_BIT) | netif_f(NETIF_F_GSO_FRAGLIST_BIT);
    static_assert(dummy_features == 0x64FDD1069);

    ether_setup(dev);

    dev->flags |= IFF_NOARP;
    dev->flags &= ~IFF_MULTICAST;
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;

    dev->netdev_ops = &dummy_netdev_ops;
    dev->needs_free_netdev = 1;

    dev->features |= dummy_features;
    dev->hw_features |= dev->features;
    dev->hw_enc_features |= dev->features;

    dev->ethtool_ops = &dummy_ethtool_ops;
    eth_hw_addr_random(dev);

    dev->min_mtu = 0;
    dev->max_mtu = 0;
}

static int dummy_validate(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack)
{
    if (tb[IFLA_ADDRESS]) {
        if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
            return -EINVAL;
        if (!is_valid_ether_addr(static_cast<const u8 *>(nla_data(tb[IFLA_ADDRESS]))))
            return -EADDRNOTAVAIL;
    }
    return 0;
}

static rtnl_link_ops dummy_link_ops asm("dummy_link_ops") = {
    .kind = "dummy",
    .setup = dummy_setup,
    .validate = dummy_validate,
};

static int dummy_init_module(void)
{
    int err = 0;

    down_write(&pernet_ops_rwsem);
    rtnl_lock();
    err = __rtnl_link_register(&dummy_link_ops);
    if (err < 0)
        goto out;

    for (int i = 0; i < numdummies && !err; i++) {
        net_device *dev = alloc_netdev_mqs(0, "dummy%d", NET_NAME_ENUM, dummy_setup, 1, 1);
        if (!dev) {
            err = -ENOMEM;
        } else {
            dev->rtnl_link_ops = &dummy_link_ops;
            err = register_netdevice(dev);
            if (err < 0)
                free_netdev(dev);
            else
                err = 0;
        }
        cond_resched();
    }
    if (err < 0)
        __rtnl_link_unregister(&dummy_link_ops);

out:
    rtnl_unlock();
    up_write(&pernet_ops_rwsem);
    return err;
}

static void dummy_cleanup_module(void)
{
    rtnl_link_unregister(&dummy_link_ops);
}

// The host calls a module's entry and exit by these names.
int init_module(void) __attribute__((alias("dummy_init_module")));
void cleanup_module(void) __attribute__((alias("dummy_cleanup_module")));

} // extern "C"

MODULE_INFO_STRING(alias, "alias=rtnl-link-dummy");
MODULE_INFO_STRING(license, "license=GPL");
MODULE_PARAM_INT(numdummies, 0, "Number of dummy pseudo devices");
