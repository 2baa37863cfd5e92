// The built module file loaded into the simulated host: load and unload, device
// creation and its failures, the devices' settings, address validation, transmit
// and its counters, carrier, driver information.

#include <algorithm>
#include <climits>
#include <atomic>
#include <cstring>
#include <thread>

#include "module_fixture.h"

namespace {

using hostsim::fault_point;

// rfind with position 0 can match only at the start, so this is a prefix test: "register dummy"
// does not count "unregister dummy0", and "unregister dummy" does not count "unregister kind
// dummy".
int count_events(const std::string &prefix)
{
    int n = 0;
    for (const std::string &e : hostsim::events())
        n += e.rfind(prefix, 0) == 0;
    return n;
}

// The module's load takes pernet_ops_rwsem, then the routing-netlink lock, and
// gives them back in the reverse order.
void expect_load_lock_order()
{
    std::vector<std::string> ev = hostsim::events();
    // Needed before the indexing from the end, which would wrap around on a short list. A failed
    // ASSERT leaves just this helper, and the calling test goes on.
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev[0], "down_write pernet_ops_rwsem");
    EXPECT_EQ(ev[1], "rtnl_lock");
    EXPECT_EQ(ev[ev.size() - 2], "rtnl_unlock");
    EXPECT_EQ(ev[ev.size() - 1], "up_write pernet_ops_rwsem");
    // A single rtnl_lock means that the kind and all devices are made under one hold of the lock,
    // with no release in between.
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "rtnl_lock"), 1);
}

// Tests of this suite start with nothing loaded and choose the parameters themselves.
class ModuleLoad : public ModuleTest {};

// Each row goes through a full load and unload. A negative count is a valid int that makes no
// device, and 0x2 shows that the hexadecimal form is understood.
TEST_F(ModuleLoad, NumdummiesCreatesThatManyDevicesNamedByTheHost)
{
    struct {
        const char *args;
        std::vector<std::string> devices;
    } cases[] = {
        {"", {"dummy0"}}, // the default is one device
        {"numdummies=0", {}},
        {"numdummies=1", {"dummy0"}},
        {"numdummies=3", {"dummy0", "dummy1", "dummy2"}},
        {"numdummies=-1", {}},
        {"numdummies=0x2", {"dummy0", "dummy1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        // Starts the row with fresh events and call counts, so the numbers below belong to this
        // load alone.
        hostsim::reset();
        std::string message;
        ASSERT_EQ(load(c.args, &message), 0) << message;
        EXPECT_TRUE(hostsim::kind_registered("dummy"));
        EXPECT_EQ(hostsim::device_names("dummy"), c.devices);
        EXPECT_EQ(hostsim::call_count(fault_point::alloc_netdev), int(c.devices.size()));
        EXPECT_EQ(count_events("cond_resched"), int(c.devices.size()));
        // Has to run before the unload, whose own events would follow and displace the two
        // releases expected at the end of the list.
        expect_load_lock_order();
        ASSERT_EQ(hostsim::unload_module("dummy", &message), 0) << message;
        EXPECT_FALSE(hostsim::kind_registered("dummy"));
        expect_nothing_left();
    }
}

// Three fault points times three positions give nine loads of three devices, each failing at a
// different place. The outcome must be the same every time: the injected or derived error, and a
// host with nothing left in it.
TEST_F(ModuleLoad, FailureAtTheKthDeviceUndoesEverything)
{
    struct {
        fault_point point;
        int err; // injected
        int expected;
    } points[] = {
        {fault_point::alloc_netdev, 0, -ENOMEM},
        {fault_point::register_netdevice, -EBUSY, -EBUSY},
        {fault_point::alloc_percpu, 0, -ENOMEM}, // the device's init fails, so does its registration
    };
    for (const auto &p : points)
        for (int k = 1; k <= 3; k++) {
            SCOPED_TRACE("fault point " + std::to_string(int(p.point)) + ", device " + std::to_string(k));
            hostsim::reset();
            // With k = 2, dummy0 is registered, dummy1 fails and a third is never tried. That
            // gives one "register dummy", one "unregister dummy" and two scheduling points.
            hostsim::fail_call(p.point, k, p.err);
            std::string message;
            EXPECT_EQ(load("numdummies=3", &message), p.expected);
            EXPECT_NE(message.find("initialisation failed with error " + std::to_string(p.expected)),
                      std::string::npos)
                << message;
            expect_nothing_left();
            EXPECT_FALSE(hostsim::kind_registered("dummy"));
            // Devices made before the failure were registered, then removed with the kind.
            EXPECT_EQ(count_events("register dummy"), k - 1);
            EXPECT_EQ(count_events("unregister dummy"), k - 1);
            EXPECT_EQ(count_events("unregister kind dummy"), 1);
            // A scheduling point after every attempt, the failed one included.
            EXPECT_EQ(count_events("cond_resched"), k);
            expect_load_lock_order();
            std::vector<std::string> ev = hostsim::events();
            ASSERT_GE(ev.size(), 3u);
            // The two lock releases are the last events, so third from the end means that the kind
            // is removed while both locks are still held.
            EXPECT_EQ(ev[ev.size() - 3], "unregister kind dummy");
        }
}

TEST_F(ModuleLoad, RefusedKindRegistrationCreatesNothing)
{
    // The kind is registered before any device is made, so a refusal here leaves no device and no
    // kind to undo, yet both locks must still be given back.
    hostsim::fail_call(fault_point::rtnl_link_register, 1, -EEXIST);
    std::string message;
    EXPECT_EQ(load("numdummies=3", &message), -EEXIST);
    EXPECT_EQ(hostsim::call_count(fault_point::alloc_netdev), 0);
    EXPECT_EQ(count_events("unregister kind"), 0);
    EXPECT_EQ(count_events("cond_resched"), 0);
    expect_load_lock_order();
    expect_nothing_left();
}

// The refused second load must not disturb the first: its one default device is still there
// afterwards, and TearDown unloads it.
TEST_F(ModuleLoad, AlreadyLoadedIsRefused)
{
    ASSERT_EQ(load(), 0);
    std::string message;
    EXPECT_EQ(load("", &message), -EEXIST);
    EXPECT_NE(message.find("already loaded"), std::string::npos);
    EXPECT_EQ(hostsim::device_names("dummy").size(), 1u);
}

// Malformed text gives -EINVAL and a well-formed number outside the int range gives -ERANGE. The
// messages are matched as substrings, so a row may quote just the part that matters.
TEST_F(ModuleLoad, ParameterValuesAreParsedAsSignedInt)
{
    struct {
        const char *args;
        int err;
        const char *message;
    } cases[] = {
        {"numdummies=abc", -EINVAL, "'abc' invalid for parameter 'numdummies'"},
        {"numdummies=", -EINVAL, "invalid for parameter 'numdummies'"},
        {"numdummies=2x", -EINVAL, "invalid for parameter"},
        {"numdummies=4294967297", -ERANGE, "'4294967297' invalid for parameter 'numdummies': out of range for an int"},
        {"numdummies=-2147483649", -ERANGE, "out of range for an int (-2147483648 to 2147483647)"},
        {"numdummies", -EINVAL, "needs a value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        std::string message;
        EXPECT_EQ(load(c.args, &message), c.err);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        expect_nothing_left();
    }
    // Unknown parameters are reported and ignored.
    ASSERT_EQ(load("colour=blue numdummies=2"), 0);
    EXPECT_EQ(hostsim::device_names("dummy").size(), 2u);
    // The load above succeeded, so its message argument isn't where the ignored parameter is
    // reported; the host's log is searched for the exact line.
    auto log = hostsim::messages();
    EXPECT_NE(std::find(log.begin(), log.end(), "dummy: unknown parameter 'colour' ignored"), log.end());
}

// Passing unknown_parameters::refuse turns what the default mode merely logs into -ENOENT. The
// fixture's load has no such argument, so the host is called directly.
TEST_F(ModuleLoad, StrictParsingRefusesUnknownParametersBeforeInit)
{
    struct {
        const char *args;
        int err;
        const char *message;
    } cases[] = {
        {"bogus=1", -ENOENT, "dummy: unknown parameter 'bogus' (it takes numdummies)"},
        {"numdummies=2 bogus", -ENOENT, "unknown parameter 'bogus'"},
        {"numdummies=99999999999", -ERANGE, "out of range for an int"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        std::string message;
        EXPECT_EQ(hostsim::load_module(module_file(), c.args, &message, hostsim::unknown_parameters::refuse), c.err);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_EQ(hostsim::call_count(fault_point::alloc_netdev), 0) << "init never ran";
        expect_nothing_left();
    }
    // A count of 0 or below is a valid int: the load succeeds with no device.
    std::string message;
    ASSERT_EQ(hostsim::load_module(module_file(), "numdummies=-1", &message, hostsim::unknown_parameters::refuse), 0)
        << message;
    EXPECT_TRUE(hostsim::kind_registered("dummy"));
    EXPECT_TRUE(hostsim::device_names("dummy").empty());
}

// Starts each test with dummy0 and dummy1 registered, so a test can change one device and use the
// other to show that it was not affected.
class ModuleDevice : public ModuleTest {
protected:
    void SetUp() override
    {
        // The base class resets the host, so it has to run before the load. A fatal failure in
        // SetUp makes the test framework skip the test body, which may therefore use dev without a
        // null check.
        ModuleTest::SetUp();
        std::string message;
        ASSERT_EQ(load("numdummies=2", &message), 0) << message;
        dev = hostsim::find_device("dummy0");
        ASSERT_NE(dev, nullptr);
    }
    // Points at dummy0, which the host owns. It must not be used after that device is deleted or
    // the module unloaded.
    net_device *dev = nullptr;
};

// Checks the registered devices field by field, then the handler tables they point to. The tables
// are shared per kind, so one device is enough for those.
TEST_F(ModuleDevice, SetupGivesTheDummySettings)
{
    const u64 features = 0x64FDD1069;
    for (const char *name : {"dummy0", "dummy1"}) {
        SCOPED_TRACE(name);
        net_device *d = hostsim::find_device(name);
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(d->flags & IFF_NOARP);
        EXPECT_FALSE(d->flags & IFF_MULTICAST);
        EXPECT_TRUE(d->flags & IFF_BROADCAST) << "Ethernet defaults come first";
        // Comparing with both flags requires both bits; a plain truth test would pass with just
        // one of them.
        EXPECT_EQ(d->priv_flags & (IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE), IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE);
        EXPECT_EQ(d->features, features);
        EXPECT_EQ(d->hw_features, features);
        EXPECT_EQ(d->hw_enc_features, features);
        EXPECT_EQ(d->min_mtu, 0u);
        EXPECT_EQ(d->max_mtu, 0u);
        EXPECT_EQ(d->mtu, 1500u);
        EXPECT_EQ(d->needs_free_netdev, 1);
        EXPECT_EQ(d->addr_assign_type, NET_ADDR_RANDOM);
        // Bit 0 of the first byte marks a multicast address and bit 1 a locally administered one,
        // so the low two bits must read binary 10.
        EXPECT_EQ(d->dev_addr[0] & 0x03, 0x02) << "unicast, locally administered";
        EXPECT_NE(d->lstats, nullptr);
        ASSERT_NE(d->rtnl_link_ops, nullptr);
        EXPECT_STREQ(d->rtnl_link_ops->kind, "dummy");
    }
    net_device *other = hostsim::find_device("dummy1");
    // One lock class for all dummy transmit busy locks, owned by the module.
    EXPECT_EQ(dev->qdisc_tx_busylock, other->qdisc_tx_busylock);
    // The pair is the start and length of the loaded module, and the key must lie in that
    // half-open range. A key on the heap or in the host would fail.
    auto image = hostsim::module_image("dummy");
    auto key = reinterpret_cast<const unsigned char *>(dev->qdisc_tx_busylock);
    EXPECT_TRUE(key >= image.first && key < image.first + image.second);

    const rtnl_link_ops *kind = dev->rtnl_link_ops;
    EXPECT_EQ(kind->priv_size, 0u);
    EXPECT_EQ(kind->maxtype, 0u);
    EXPECT_NE(kind->setup, nullptr);
    EXPECT_NE(kind->validate, nullptr);
    // A kind without these handlers leaves creating and deleting links to the host's default path,
    // which the newlink and dellink tests below go through.
    EXPECT_EQ(kind->newlink, nullptr);
    EXPECT_EQ(kind->changelink, nullptr);
    EXPECT_EQ(kind->dellink, nullptr);
    EXPECT_EQ(kind->policy, nullptr);

    const net_device_ops *ops = dev->netdev_ops;
    EXPECT_NE(ops->ndo_init, nullptr);
    EXPECT_NE(ops->ndo_uninit, nullptr);
    EXPECT_NE(ops->ndo_start_xmit, nullptr);
    EXPECT_NE(ops->ndo_set_rx_mode, nullptr);
    // Comparing with the host's own functions shows that the import relocations were resolved to
    // them, not to copies.
    EXPECT_EQ(ops->ndo_set_mac_address, &eth_mac_addr);
    EXPECT_EQ(ops->ndo_validate_addr, &eth_validate_addr);
    EXPECT_NE(ops->ndo_get_stats64, nullptr);
    EXPECT_NE(ops->ndo_change_carrier, nullptr);
    // Handlers the module does not set must stay null. If the module and the host disagreed on the
    // structure's layout, a pointer could turn up in one of these slots.
    EXPECT_EQ(ops->ndo_open, nullptr);
    EXPECT_EQ(ops->ndo_stop, nullptr);
    EXPECT_EQ(ops->ndo_change_rx_flags, nullptr);
    EXPECT_EQ(ops->ndo_change_mtu, nullptr);

    const ethtool_ops *eops = dev->ethtool_ops;
    EXPECT_EQ(eops->cap_link_lanes_supported, 0u);
    EXPECT_EQ(eops->supported_coalesce_params, 0u);
    EXPECT_EQ(eops->supported_ring_params, 0u);
    EXPECT_NE(eops->get_drvinfo, nullptr);
    EXPECT_EQ(eops->get_ts_info, &ethtool_op_get_ts_info);
    EXPECT_EQ(eops->get_regs_len, nullptr);
    EXPECT_EQ(eops->get_link, nullptr);
}

// A fixed fill makes the address predictable, so the two bit changes in the first byte can be
// checked exactly and the other five bytes must arrive untouched.
TEST_F(ModuleDevice, RandomAddressesAreUnicastAndLocallyAdministered)
{
    struct {
        u8 fill;
        u8 byte0;
    } cases[] = {{0xFF, 0xFE}, {0x00, 0x02}, {0x01, 0x02}, {0xFD, 0xFE}, {0x5C, 0x5E}};
    // In the first byte bit 0 is cleared and bit 1 set. 0xFF becomes 0xFE, 0x01 becomes 0x00 and
    // then 0x02, and 0x5C becomes 0x5E.
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.fill));
        hostsim::set_random_source([&](u8 *buf, unsigned long len) { std::memset(buf, c.fill, len); });
        std::string name;
        ASSERT_EQ(hostsim::rtnl_newlink("dummy", nullptr, nullptr, 0, &name), 0);
        net_device *d = hostsim::find_device(name.c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->dev_addr[0], c.byte0);
        for (int i = 1; i < ETH_ALEN; i++)
            EXPECT_EQ(d->dev_addr[i], c.fill);
        EXPECT_EQ(d->addr_assign_type, NET_ADDR_RANDOM);
        EXPECT_EQ(hostsim::rtnl_dellink(name.c_str()), 0);
    }
    // The lambda refers to the loop's c, so the source has to be replaced before more devices are
    // made.
    hostsim::set_random_source(nullptr);
    // These links are not deleted here; they go with the unload in TearDown.
    for (int i = 0; i < 32; i++) {
        std::string name;
        ASSERT_EQ(hostsim::rtnl_newlink("dummy", nullptr, nullptr, 0, &name), 0);
        EXPECT_EQ(hostsim::find_device(name.c_str())->dev_addr[0] & 0x03, 0x02);
    }
}

// Length is judged before content: 5 or 7 bytes give -EINVAL, while six bytes that form no usable
// unicast address give -EADDRNOTAVAIL.
TEST_F(ModuleDevice, NewLinkAddressAttributeIsValidated)
{
    struct {
        const char *what;
        std::vector<u8> address; // empty: no attribute
        int err;
    } cases[] = {
        {"no attribute", {}, 0},
        {"5 bytes", {0x02, 0x11, 0x22, 0x33, 0x44}, -EINVAL},
        {"7 bytes", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, -EINVAL},
        {"multicast", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, -EADDRNOTAVAIL},
        {"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -EADDRNOTAVAIL},
        {"zero", {0, 0, 0, 0, 0, 0}, -EADDRNOTAVAIL},
        {"unicast", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
        {"global unicast", {0x00, 0x1b, 0x21, 0x00, 0x00, 0x01}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture's two devices and anything else alive are part of this count, so a refusal
        // is compared with it and not with zero.
        size_t before = hostsim::live().netdevs;
        std::string name;
        // An empty vector stands for a link request without the attribute, so a null pointer is
        // passed and not the vector's data.
        int err = hostsim::rtnl_newlink("dummy", nullptr, c.address.empty() ? nullptr : c.address.data(),
                                        int(c.address.size()), &name);
        EXPECT_EQ(err, c.err);
        if (err < 0) {
            EXPECT_EQ(hostsim::live().netdevs, before) << "a refused link allocates nothing";
            continue;
        }
        net_device *d = hostsim::find_device(name.c_str());
        ASSERT_NE(d, nullptr);
        if (c.address.empty()) {
            EXPECT_EQ(d->addr_assign_type, NET_ADDR_RANDOM);
        } else {
            EXPECT_EQ(std::memcmp(d->dev_addr, c.address.data(), ETH_ALEN), 0);
            // The assign type records where the address came from: a given one is marked as set, a
            // generated one as random.
            EXPECT_EQ(d->addr_assign_type, NET_ADDR_SET);
        }
        EXPECT_EQ(hostsim::rtnl_dellink(name.c_str()), 0);
    }
}

// Names are filled from the lowest gap. With dummy0 deleted and dummy1 in place, the first new
// link gets 0 and the second gets 2.
TEST_F(ModuleDevice, LinksTakeTheFirstFreeNameAndUnloadRemovesThemAll)
{
    EXPECT_EQ(hostsim::rtnl_dellink("dummy0"), 0);
    std::string a, b;
    ASSERT_EQ(hostsim::rtnl_newlink("dummy", nullptr, nullptr, 0, &a), 0);
    EXPECT_EQ(a, "dummy0");
    ASSERT_EQ(hostsim::rtnl_newlink("dummy", nullptr, nullptr, 0, &b), 0);
    EXPECT_EQ(b, "dummy2");
    // The caller picks the name here, so no result string is needed and null is passed for it. The
    // same name a second time is refused with -EEXIST.
    ASSERT_EQ(hostsim::rtnl_newlink("dummy", "uplink", nullptr, 0, nullptr), 0);
    EXPECT_EQ(hostsim::rtnl_newlink("dummy", "uplink", nullptr, 0, nullptr), -EEXIST);
    // dummy0, dummy1, dummy2 and uplink.
    EXPECT_EQ(hostsim::device_names("dummy").size(), 4u);

    std::string message;
    ASSERT_EQ(hostsim::unload_module("dummy", &message), 0) << message;
    EXPECT_TRUE(hostsim::device_names("dummy").empty());
    EXPECT_EQ(count_events("unregister "), 1 + 4 + 1); // dummy0 earlier, four at unload, the kind
    expect_nothing_left();
    // The kind went with the module, so the host no longer knows what "dummy" links are.
    EXPECT_EQ(hostsim::rtnl_newlink("dummy", nullptr, nullptr, 0, nullptr), -EOPNOTSUPP);
}

TEST_F(ModuleDevice, TemplateNamesSkipOnlyTheNamesTheTemplateMakes)
{
    // dummy0 and dummy1 exist. Names given in full take their number when they
    // are what the template makes; "dummy04" is not, so 4 stays free.
    ASSERT_EQ(hostsim::rtnl_newlink("dummy", "dummy3", nullptr, 0, nullptr), 0);
    ASSERT_EQ(hostsim::rtnl_newlink("dummy", "dummy04", nullptr, 0, nullptr), 0);
    ASSERT_EQ(hostsim::rtnl_dellink("dummy0"), 0);
    std::vector<std::string> made;
    for (int i = 0; i < 4; i++) {
        std::string name;
        ASSERT_EQ(hostsim::rtnl_newlink("dummy", nullptr, nullptr, 0, &name), 0);
        made.push_back(name);
    }
    // When the loop starts, numbers 1 and 3 are taken, so the four links get 0, 2, 4 and 5.
    EXPECT_EQ(made, (std::vector<std::string>{"dummy0", "dummy2", "dummy4", "dummy5"}));
    // A deleted name given in full frees its number again.
    ASSERT_EQ(hostsim::rtnl_dellink("dummy3"), 0);
    std::string name;
    ASSERT_EQ(hostsim::rtnl_newlink("dummy", nullptr, nullptr, 0, &name), 0);
    EXPECT_EQ(name, "dummy3");

    // A template of the administrator's own runs out where its names would
    // no longer fit, and the refused link leaves nothing behind.
    size_t before = hostsim::live().netdevs;
    // An interface name holds 15 characters and a NUL. The prefix has 13 letters, which leaves two
    // digits, so the numbers 0 to 99 fit and the 101st link is refused.
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(hostsim::rtnl_newlink("dummy", "abcdefghijklm%d", nullptr, 0, &name), 0);
        ASSERT_EQ(name, "abcdefghijklm" + std::to_string(i));
    }
    EXPECT_EQ(hostsim::rtnl_newlink("dummy", "abcdefghijklm%d", nullptr, 0, &name), -ENFILE);
    EXPECT_EQ(hostsim::live().netdevs, before + 100);
    // A template may hold a single %d. A second one is refused as malformed, and again no device
    // is left over.
    EXPECT_EQ(hostsim::rtnl_newlink("dummy", "dum%dmy%d", nullptr, 0, &name), -EINVAL);
    EXPECT_EQ(hostsim::live().netdevs, before + 100);
}

TEST_F(ModuleLoad, TensOfThousandsOfDevicesTakeConsecutiveNames)
{
    // A device's counters are two 64-bit values, 16 bytes, so 70000 devices take 1,120,000 bytes
    // per processor against 1,048,576 in a MiB.
    const int count = 70000; // their counters need more than 1 MiB on each processor
    std::string message;
    ASSERT_EQ(load("numdummies=" + std::to_string(count), &message), 0) << message;
    std::vector<std::string> names = hostsim::device_names("dummy");
    ASSERT_EQ(names.size(), size_t(count));
    // ASSERT stops at the first wrong name; EXPECT could report tens of thousands of them.
    for (int i = 0; i < count; i++)
        ASSERT_EQ(names[size_t(i)], "dummy" + std::to_string(i));
    ASSERT_EQ(hostsim::unload_module("dummy", &message), 0) << message;
    expect_nothing_left();
    // The names and the counters' room are free again for the next load.
    ASSERT_EQ(load("numdummies=" + std::to_string(count), &message), 0) << message;
    EXPECT_EQ(hostsim::device_names("dummy").back(), "dummy" + std::to_string(count - 1));
}

// The counters are allocated while the device is being registered, so this failure comes after the
// device itself exists. Both the device and its name have to be given back.
TEST_F(ModuleDevice, CounterAllocationFailureFailsTheLinkAndLeaksNothing)
{
    size_t before = hostsim::live().netdevs;
    size_t percpu = hostsim::live().percpu;
    // The position counts from this call on: the two allocations already made in SetUp do not use
    // it up, and the next one fails.
    hostsim::fail_call(fault_point::alloc_percpu, 1);
    EXPECT_EQ(hostsim::rtnl_newlink("dummy", "nocounters", nullptr, 0, nullptr), -ENOMEM);
    EXPECT_EQ(hostsim::find_device("nocounters"), nullptr);
    EXPECT_EQ(hostsim::live().netdevs, before);
    EXPECT_EQ(hostsim::live().percpu, percpu);
}

// Sends a few packets of very different lengths, then compares what the host saw of each packet
// with what the module counted.
TEST_F(ModuleDevice, TransmitCountsReleasesAndTimestampsOnRequest)
{
    struct packet {
        u32 len;
        bool tstamp;
    };
    // The lengths run from 0 to 65535 and add up to 76110 bytes in six packets; two of them ask
    // for a timestamp.
    const packet packets[] = {{60, false}, {1514, true}, {0, false}, {9000, true}, {1, false}, {65535, false}};
    u64 bytes = 0, stamped = 0;
    for (const packet &p : packets) {
        EXPECT_EQ(hostsim::transmit(dev, p.len, p.tstamp), NETDEV_TX_OK);
        bytes += p.len;
        stamped += p.tstamp;
    }
    const u64 n = std::size(packets);
    hostsim::xmit_tally t = hostsim::tally();
    EXPECT_EQ(t.consumed, n) << "every packet is released as consumed";
    EXPECT_EQ(t.clone_hooks, n);
    EXPECT_EQ(t.sw_tstamps, stamped);
    // The tally records rule breaks as they happen, so zero here speaks about the order of steps
    // for each packet, which the totals above can't show.
    EXPECT_EQ(t.released_without_tstamp, 0u) << "a requested timestamp comes before the release";
    EXPECT_EQ(t.tstamp_not_requested, 0u);
    EXPECT_EQ(t.released_without_clone_hook, 0u);
    EXPECT_EQ(hostsim::live().skbs, 0u);

    rtnl_link_stats64 s = hostsim::get_stats(dev);
    EXPECT_EQ(s.tx_packets, n);
    EXPECT_EQ(s.tx_bytes, bytes);
    EXPECT_EQ(s.rx_packets, 0u);
    EXPECT_EQ(s.rx_bytes, 0u);
    // Counted on the processor that sent them.
    const auto *mine = static_cast<const pcpu_lstats *>(hostsim::per_cpu_address(dev->lstats, 0));
    EXPECT_EQ(u64_stats_read(&mine->packets), n);
    EXPECT_EQ(u64_stats_read(&mine->bytes), bytes);
    // The other device's counters are its own.
    EXPECT_EQ(hostsim::get_stats(hostsim::find_device("dummy1")).tx_packets, 0u);
}

// Both structures are filled with the same pattern and compared whole, so a write to any other
// field, even of zero, shows as a difference. The handler is called directly to see its own
// writes.
TEST_F(ModuleDevice, StatisticsHandlerWritesOnlyTheTransmitCounters)
{
    hostsim::transmit(dev, 100, false);
    rtnl_link_stats64 s;
    std::memset(&s, 0x5A, sizeof s);
    dev->netdev_ops->ndo_get_stats64(dev, &s);
    rtnl_link_stats64 expected;
    std::memset(&expected, 0x5A, sizeof expected);
    expected.tx_packets = 1;
    expected.tx_bytes = 100;
    EXPECT_EQ(std::memcmp(&s, &expected, sizeof s), 0);
}

// Twelve processors send 20000 packets each while another reads the totals. Lost updates would
// show in the exact counts, and inconsistent reads in the reader's comparison.
TEST_F(ModuleDevice, ManyProcessorsSendExactCounts)
{
    const int threads = 12;
    const u64 per_thread = 20000;
    // The length depends only on processor and packet number, so the expected sums can be computed
    // again afterwards without shared state. It lies between 1 and 1500: processor 1 starts with
    // 132.
    auto length = [](int cpu, u64 i) { return u32((cpu * 131 + i * 7) % 1500 + 1); };
    std::atomic<bool> done{false};
    std::atomic<u64> reads{0};
    std::thread reader([&] {
        // Statistics read while processors transmit never go backwards.
        hostsim::bind_this_thread_to_cpu(hostsim::NR_CPUS - 1);
        // Packets are only ever added, so a total lower than the previous one would mean that a
        // read missed counts it had already seen.
        u64 last = 0;
        while (!done) {
            u64 now = hostsim::get_stats(dev).tx_packets;
            EXPECT_GE(now, last);
            last = now;
            reads++;
        }
    });
    // The call returns when all senders are finished, which the exact comparisons below depend on.
    // Every third packet asks for a timestamp, so both ways through the transmit function are
    // mixed.
    hostsim::run_on_cpus(threads, [&](int cpu) {
        for (u64 i = 0; i < per_thread; i++)
            hostsim::transmit(dev, length(cpu, i), i % 3 == 0);
    });
    // Must be set before the join, since the reader loops until it sees the flag.
    done = true;
    reader.join();
    // The reader's processor is free again once its thread has ended.
    std::thread([] { hostsim::bind_this_thread_to_cpu(hostsim::NR_CPUS - 1); }).join();

    u64 bytes = 0;
    // The senders ran as processors 1 to 12. Checking each copy on its own shows that no packet
    // was counted on another processor, which a correct sum would hide.
    for (int cpu = 1; cpu <= threads; cpu++) {
        u64 mine = 0;
        for (u64 i = 0; i < per_thread; i++)
            mine += length(cpu, i);
        bytes += mine;
        const auto *copy = static_cast<const pcpu_lstats *>(hostsim::per_cpu_address(dev->lstats, cpu));
        EXPECT_EQ(u64_stats_read(&copy->packets), per_thread) << "processor " << cpu;
        EXPECT_EQ(u64_stats_read(&copy->bytes), mine) << "processor " << cpu;
    }
    rtnl_link_stats64 s = hostsim::get_stats(dev);
    EXPECT_EQ(s.tx_packets, threads * per_thread);
    EXPECT_EQ(s.tx_bytes, bytes);
    EXPECT_EQ(s.rx_packets, 0u);
    EXPECT_EQ(s.rx_bytes, 0u);
    hostsim::xmit_tally t = hostsim::tally();
    EXPECT_EQ(t.consumed, threads * per_thread);
    EXPECT_EQ(t.released_without_tstamp, 0u);
    EXPECT_EQ(t.tstamp_not_requested, 0u);
    EXPECT_EQ(hostsim::live().skbs, 0u);
    // Without a single read the reader's comparison would have passed without testing anything.
    EXPECT_GT(reads.load(), 0u);
}

// Each round switches off twice and on once. Only real changes count, so three rounds give three
// of each and not six switches off.
TEST_F(ModuleDevice, CarrierGoesOffAndOnAnyNumberOfTimes)
{
    EXPECT_TRUE(hostsim::carrier_ok(dev));
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(hostsim::change_carrier(dev, false), 0);
        EXPECT_FALSE(hostsim::carrier_ok(dev));
        EXPECT_EQ(hostsim::change_carrier(dev, false), 0); // no change, no notification
        EXPECT_EQ(hostsim::change_carrier(dev, true), 0);
        EXPECT_TRUE(hostsim::carrier_ok(dev));
    }
    EXPECT_EQ(dev->carrier_down_count, 3u);
    EXPECT_EQ(dev->carrier_up_count, 3u);
    EXPECT_EQ(count_events("carrier off dummy0"), 3);
    EXPECT_EQ(count_events("carrier on dummy0"), 3);
}

TEST_F(ModuleDevice, DriverInformationNamesOnlyTheDriver)
{
    ethtool_drvinfo info = hostsim::get_drvinfo(dev);
    EXPECT_STREQ(info.driver, "dummy");

    // Both copies start from the same fill, so bytes behind the name's NUL and all the other
    // fields have to keep it. Clearing the rest of the driver field would already fail.
    ethtool_drvinfo raw, expected;
    std::memset(&raw, 0xAA, sizeof raw);
    std::memset(&expected, 0xAA, sizeof expected);
    // Six bytes: the five letters and the NUL.
    std::memcpy(expected.driver, "dummy", 6);
    dev->ethtool_ops->get_drvinfo(dev, &raw);
    EXPECT_EQ(std::memcmp(&raw, &expected, sizeof raw), 0) << "only the name and its NUL are written";

    ethtool_ts_info ts{};
    EXPECT_EQ(dev->ethtool_ops->get_ts_info(dev, &ts), 0);
    EXPECT_TRUE(ts.so_timestamping & SOF_TIMESTAMPING_TX_SOFTWARE);
}

// A refused address must leave the earlier one in place, so the stored bytes are compared after
// each attempt, not just the result code.
TEST_F(ModuleDevice, AddressChangesGoThroughTheHostsEthernetHelpers)
{
    const u8 unicast[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    const u8 multicast[6] = {0x01, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    // The flag is set by hand, without opening the link, because only the running state matters to
    // the address change.
    dev->flags |= IFF_UP; // live address change is allowed on a running dummy
    EXPECT_EQ(hostsim::set_mac_address(dev, unicast), 0);
    EXPECT_EQ(std::memcmp(dev->dev_addr, unicast, 6), 0);
    EXPECT_EQ(hostsim::set_mac_address(dev, multicast), -EADDRNOTAVAIL);
    EXPECT_EQ(std::memcmp(dev->dev_addr, unicast, 6), 0);
    EXPECT_EQ(dev->netdev_ops->ndo_validate_addr(dev), 0);
    dev->flags &= ~IFF_UP;
    dev->netdev_ops->ndo_set_rx_mode(dev); // nothing to program, nothing changes
    EXPECT_EQ(std::memcmp(dev->dev_addr, unicast, 6), 0);
}

// Follows a link through up, carrier loss and down, then shows that the address is checked at
// every opening.
TEST_F(ModuleDevice, LinkUpValidatesTheAddressThroughTheModulesOperation)
{
    EXPECT_FALSE(dev->flags & IFF_UP) << "a registered device starts down";
    // The host derives the running and lower-up flags when asked, from the link state and the
    // carrier, so they are read through dev_get_flags and not from dev->flags.
    EXPECT_EQ(hostsim::dev_get_flags(dev), IFF_BROADCAST | IFF_NOARP);
    ASSERT_EQ(hostsim::dev_open(dev), 0);
    EXPECT_EQ(hostsim::dev_get_flags(dev), IFF_UP | IFF_BROADCAST | IFF_NOARP | hostsim::IFF_RUNNING | hostsim::IFF_LOWER_UP);
    ASSERT_EQ(hostsim::change_carrier(dev, false), 0);
    EXPECT_EQ(hostsim::dev_get_flags(dev), IFF_UP | IFF_BROADCAST | IFF_NOARP) << "no carrier, no lower layer";
    EXPECT_EQ(hostsim::dev_open(dev), 0) << "already up";
    ASSERT_EQ(hostsim::dev_close(dev), 0);
    EXPECT_FALSE(dev->flags & IFF_UP);
    EXPECT_EQ(hostsim::dev_close(dev), 0) << "already down";
    // Opening and closing were each called twice, but the second call changes nothing and records
    // no event.
    EXPECT_EQ(count_events("up dummy0"), 1);
    EXPECT_EQ(count_events("down dummy0"), 1);

    // An address the Ethernet check refuses keeps the link down.
    net_device *other = hostsim::find_device("dummy1");
    // Written straight into the device, since set_mac_address would refuse these addresses and the
    // check at opening would never see them.
    std::memset(other->dev_addr, 0, ETH_ALEN);
    EXPECT_EQ(hostsim::dev_open(other), -EADDRNOTAVAIL);
    EXPECT_FALSE(other->flags & IFF_UP);
    other->dev_addr[0] = 0x01; // multicast
    EXPECT_EQ(hostsim::dev_open(other), -EADDRNOTAVAIL);
    // 02:00:00:00:00:00 is unicast and not all zero, so the same device now comes up; the earlier
    // refusals left nothing that blocks it.
    other->dev_addr[0] = 0x02;
    EXPECT_EQ(hostsim::dev_open(other), 0);
}

// The rows share one device, so each starts from the MTU the row before left behind. A refused
// value must keep that one.
TEST_F(ModuleDevice, MtuChangesKeepToTheDevicesBounds)
{
    // The module's bounds are 0 and 0: no MTU below 0, and no upper bound.
    struct {
        int mtu;
        int err;
    } cases[] = {{-1, -EINVAL}, {INT_MIN, -EINVAL}, {0, 0}, {68, 0}, {9000, 0}, {65536, 0}, {INT_MAX, 0}, {1500, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mtu);
        // For -1, the first row, this is the 1500 from setup, which has to be there still after
        // the refusal.
        u32 before = dev->mtu;
        std::string why;
        EXPECT_EQ(hostsim::dev_set_mtu(dev, c.mtu, &why), c.err);
        EXPECT_EQ(dev->mtu, c.err ? before : u32(c.mtu));
        if (c.err) {
            EXPECT_EQ(why, "MTU " + std::to_string(c.mtu) + " is below the device's minimum 0");
        }
    }
    // The host's upper bound, where a device sets one.
    dev->max_mtu = 1500;
    std::string why;
    EXPECT_EQ(hostsim::dev_set_mtu(dev, 1501, &why), -EINVAL);
    EXPECT_EQ(why, "MTU 1501 is above the device's maximum 1500");
    EXPECT_EQ(hostsim::dev_set_mtu(dev, 1500), 0);
    // Gives the device back the module's own bound before the teardown.
    dev->max_mtu = 0;
}

// The length passed in may exceed the device's six bytes, in which case the rest is ignored, but
// it may not fall short of them.
TEST_F(ModuleDevice, AddressChangeTakesTheDevicesAddressLength)
{
    const u8 seven[7] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    EXPECT_EQ(hostsim::set_mac_address(dev, seven, 3), -EINVAL) << "shorter than the device's address";
    EXPECT_EQ(hostsim::set_mac_address(dev, seven, 7), 0) << "longer: its first six bytes";
    EXPECT_EQ(std::memcmp(dev->dev_addr, seven, ETH_ALEN), 0);
    EXPECT_EQ(dev->addr_assign_type, NET_ADDR_SET);
    const u8 zero[6] = {};
    // Six bytes pass the length check, so this refusal is about the content, and the address set
    // before stays.
    EXPECT_EQ(hostsim::set_mac_address(dev, zero, 6), -EADDRNOTAVAIL);
    EXPECT_EQ(std::memcmp(dev->dev_addr, seven, ETH_ALEN), 0);
}

// Each of three processors sends its own batch twice, with another length and another count on
// each, so a mix-up between processors would change the totals.
TEST_F(ModuleDevice, PacketsMadeAheadAreCountedAndReleasedLikeAnyOther)
{
    hostsim::run_on_cpus(3, [&](int cpu) {
        hostsim::packet_batch batch(100, u32(cpu * 100), cpu == 2);
        for (int round = 0; round < 2; round++) {
            // Preparing is repeated in each round because the transmit before it released the
            // packets. The last cpu packets of the batch are left out, so processor 1 sends 99 of
            // its 100.
            batch.prepare(dev, batch.size() - size_t(cpu)); // not all of it
            EXPECT_EQ(batch.transmit(dev, batch.size() - size_t(cpu)), 0u);
        }
    });
    u64 packets = 0, bytes = 0;
    for (int cpu = 1; cpu <= 3; cpu++) {
        // Two rounds of 99, 98 and 97 packets make 588. With lengths of 100, 200 and 300 that is
        // 117200 bytes.
        packets += 2 * u64(100 - cpu);
        bytes += 2 * u64(100 - cpu) * u64(cpu * 100);
    }
    rtnl_link_stats64 s = hostsim::get_stats(dev);
    EXPECT_EQ(s.tx_packets, packets);
    EXPECT_EQ(s.tx_bytes, bytes);
    hostsim::xmit_tally t = hostsim::tally();
    EXPECT_EQ(t.consumed, packets);
    EXPECT_EQ(t.clone_hooks, packets);
    EXPECT_EQ(t.sw_tstamps, 2u * 98u) << "only processor 2 asked for timestamps";
    EXPECT_EQ(t.released_without_tstamp, 0u);
    EXPECT_EQ(hostsim::live().skbs, 0u);
}

} // namespace
