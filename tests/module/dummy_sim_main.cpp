// dummy-sim: loads the dummy module file into the simulated host and drives it
// by hand, one command a line on standard input ("help" lists them). Links are
// created, changed and shown as with the usual network tools; every change goes
// through the host's operations and so through the module's own handlers.
//
// Results go to standard output, failures to standard error, each with its error
// name and text; the exit status is 1 when any command failed, 2 for a wrong
// command line.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "host_sim.h"

namespace {

using words = std::vector<std::string>;

// At most this many packets in one send: about a minute on one processor.
constexpr u64 MAX_SEND_COUNT = 1000000000;
// Also keeps the length within 32 bits, which the cast in send relies on.
constexpr u64 MAX_PACKET_LENGTH = 65535;
// Processor 0 runs the command line; the senders take processors 1 and up.
constexpr u64 MAX_SEND_THREADS = hostsim::NR_CPUS - 1;

// args is an empty string, not null, for a command without arguments; usage_of tests its first
// character to decide on the space.
struct command {
    const char *name;
    const char *args;
    const char *what;
};

// Names, help and usage texts come from this table, but the work is chosen by name in
// session::run. A new command needs a row here and a branch there; with a row alone it would be
// accepted and do nothing.
const command commands[] = {
    {"help", "[COMMAND]", "the commands, or one command's usage"},
    {"add", "[NAME] [address MAC]", "create a link of kind dummy (NAME: default dummy%d)"},
    {"del", "NAME", "delete a link"},
    {"list", "", "the links of kind dummy"},
    {"show", "[NAME]", "flags, features, MTU bounds, address, carrier, counters"},
    {"set", "NAME SETTING...", "up, down, mtu N, address MAC, carrier on|off"},
    {"carrier", "NAME on|off", "switch a link's carrier"},
    {"send", "NAME COUNT LENGTH [threads N] [tstamp]", "COUNT packets in all, shared by N processors"},
    {"stats", "NAME", "transmit and receive counters"},
    {"drvinfo", "NAME", "driver information"},
    {"load", "[PARAM=VALUE...]", "load the module again after unload"},
    {"unload", "", "unload the module"},
    {"quit", "", "end, as the end of the input does"},
};

// Matches the whole name, with no abbreviations. The result points into the static table and stays
// valid; null means there is no such command.
const command *find_command(const std::string &name)
{
    for (const command &c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

std::string usage_of(const command &c) { return std::string(c.name) + (*c.args ? " " : "") + c.args; }

void print_help()
{
    std::printf("commands (one a line; '#' starts a comment):\n");
    for (const command &c : commands)
        std::printf("  %-45s%s\n", usage_of(c).c_str(), c.what);
}

// Returns an empty vector both for a file that cannot be opened and for one without content. The
// caller treats the two alike.
std::vector<unsigned char> read_file(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    std::vector<unsigned char> out;
    if (!f)
        return out;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

// A whole decimal number from 0 to max: digits only, no sign.
bool parse_count(const std::string &s, u64 max, u64 *out)
{
    // The largest 64-bit value has 20 digits, so longer text is refused at once, even when it is
    // padded with zeros. Twenty digits can still overflow, which the loop checks.
    if (s.empty() || s.size() > 20)
        return false;
    u64 v = 0;
    for (char c : s) {
        if (c < '0' || c > '9' || __builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, u64(c - '0'), &v))
            return false;
    }
    if (v > max)
        return false;
    *out = v;
    return true;
}

// A decimal int, signed.
bool parse_int(const std::string &s, int *out)
{
    // The sign is cut off here and the digits go to parse_count. A lone "-" leaves an empty string
    // and "--5" leaves "-5", and both are refused there.
    bool negative = !s.empty() && s[0] == '-';
    u64 magnitude;
    // The negative range reaches one further than the positive one, so "-2147483648" is accepted
    // and "2147483648" is not. The negation is done in 64 bits, where that magnitude has a
    // positive form.
    if (!parse_count(negative ? s.substr(1) : s, negative ? 2147483648ull : 2147483647ull, &magnitude))
        return false;
    *out = negative ? int(-s64(magnitude)) : int(magnitude);
    return true;
}

// Hex bytes separated by ':', one or two digits each.
bool parse_mac(const std::string &s, u8 out[MAX_ADDR_LEN], int *len)
{
    // i marks the start of a byte and j runs over its digits. "2:a" gives the bytes 2 and 10. The
    // number of bytes is not checked against a device's address length here; it goes to the host
    // with the address.
    int n = 0;
    size_t i = 0;
    while (true) {
        size_t j = i;
        unsigned v = 0;
        // Up to three digits are read although two are allowed, so that "123" is seen as too long.
        // Stopping at two would leave the blame to the missing ':'.
        while (j < s.size() && j - i < 3 && std::isxdigit(static_cast<unsigned char>(s[j]))) {
            // Setting bit 0x20 turns an upper-case letter into lower case, so 'B' and 'b' both
            // give 11.
            v = v * 16 + unsigned(std::isdigit(static_cast<unsigned char>(s[j])) ? s[j] - '0'
                                                                               : (s[j] | 0x20) - 'a' + 10);
            j++;
        }
        // j == i means an empty group, as in "aa::bb" or after a trailing ':'. The count is tested
        // before the store below, so out never takes more than MAX_ADDR_LEN bytes.
        if (j == i || j - i > 2 || n == MAX_ADDR_LEN)
            return false;
        out[n++] = u8(v);
        if (j == s.size())
            break;
        if (s[j] != ':')
            return false;
        i = j + 1;
    }
    *len = n;
    return true;
}

// The colon goes in front of each byte but the first, so no trailing one has to be removed. The
// buffer of four holds ":ff" and its terminator. A length of zero gives an empty string.
std::string mac(const u8 *a, int len)
{
    std::string out;
    char buf[4];
    for (int i = 0; i < len; i++) {
        std::snprintf(buf, sizeof buf, i ? ":%02x" : "%02x", a[i]);
        out += buf;
    }
    return out;
}

// Sixteen digits, the prefix and the terminator need 19 characters, so the buffer holds any 64-bit
// value.
std::string hex(u64 v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
    return buf;
}

// Flag names in the order the usual link listing shows them; IFF_RUNNING is
// left out of that list there, and so here.
struct flag_name {
    u32 bit;
    const char *name;
};
// The order of the rows is the order of the output, not that of the bits.
const flag_name link_flags[] = {
    {0x8, "LOOPBACK"},     {0x2, "BROADCAST"}, {0x10, "POINTOPOINT"}, {0x1000, "MULTICAST"},
    {0x80, "NOARP"},       {0x200, "ALLMULTI"}, {0x100, "PROMISC"},   {0x20, "NOTRAILERS"},
    {0x4, "DEBUG"},        {0x8000, "DYNAMIC"}, {0x4000, "AUTOMEDIA"}, {0x2000, "PORTSEL"},
    {0x800, "SLAVE"},      {0x400, "MASTER"},   {0x1, "UP"},           {0x10000, "LOWER_UP"},
    {0x20000, "DORMANT"},  {0x40000, "ECHO"},
};

// Holds a bit number, not a mask as flag_name does; netif_f turns it into the mask.
struct feature_name {
    int bit;
    const char *name;
};
const feature_name feature_names[] = {
    {NETIF_F_SG_BIT, "SG"},
    {NETIF_F_HW_CSUM_BIT, "HW_CSUM"},
    {NETIF_F_HIGHDMA_BIT, "HIGHDMA"},
    {NETIF_F_FRAGLIST_BIT, "FRAGLIST"},
    {NETIF_F_LLTX_BIT, "LLTX"},
    {NETIF_F_TSO_BIT, "TSO"},
    {NETIF_F_TSO_ECN_BIT, "TSO_ECN"},
    {NETIF_F_TSO_MANGLEID_BIT, "TSO_MANGLEID"},
    {NETIF_F_TSO6_BIT, "TSO6"},
    {NETIF_F_GSO_GRE_BIT, "GSO_GRE"},
    {NETIF_F_GSO_GRE_CSUM_BIT, "GSO_GRE_CSUM"},
    {NETIF_F_GSO_IPXIP4_BIT, "GSO_IPXIP4"},
    {NETIF_F_GSO_IPXIP6_BIT, "GSO_IPXIP6"},
    {NETIF_F_GSO_UDP_TUNNEL_BIT, "GSO_UDP_TUNNEL"},
    {NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT, "GSO_UDP_TUNNEL_CSUM"},
    {NETIF_F_GSO_SCTP_BIT, "GSO_SCTP"},
    {NETIF_F_GSO_UDP_L4_BIT, "GSO_UDP_L4"},
    {NETIF_F_GSO_FRAGLIST_BIT, "GSO_FRAGLIST"},
};

// Builds the list in angle brackets. NO-CARRIER is not a flag of its own: it is derived when the
// device is up but lacks LOWER_UP, and comes first.
std::string link_flag_list(const net_device *dev)
{
    u32 flags = hostsim::dev_get_flags(dev);
    std::string out;
    auto add = [&](const std::string &name) { out += (out.empty() ? "" : ",") + name; };
    if ((flags & IFF_UP) && !(flags & hostsim::IFF_LOWER_UP))
        add("NO-CARRIER");
    // Starting with IFF_RUNNING marks that bit as known. It then appears neither by name nor in
    // the hex remainder below.
    u32 named = hostsim::IFF_RUNNING;
    for (const flag_name &f : link_flags) {
        named |= f.bit;
        if (flags & f.bit)
            add(f.name);
    }
    // Bits without a row in the table are shown together as one hex number, so no flag goes
    // unnoticed.
    if (flags & ~named)
        add(hex(flags & ~named));
    return "<" + out + ">";
}

std::string priv_flag_list(u64 priv)
{
    std::string out;
    auto add = [&](const std::string &name) { out += (out.empty() ? "" : ",") + name; };
    if (priv & IFF_LIVE_ADDR_CHANGE)
        add("LIVE_ADDR_CHANGE");
    if (priv & IFF_NO_QUEUE)
        add("NO_QUEUE");
    // Whatever is left after the two named bits is printed in hex, and nothing is added when it is
    // zero.
    if (u64 rest = priv & ~(IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE))
        add(hex(rest));
    return "<" + out + ">";
}

// Feature names, wrapped under an indent.
std::vector<std::string> feature_lines(netdev_features_t features, const std::string &indent)
{
    std::vector<std::string> names;
    netdev_features_t named = 0;
    for (const feature_name &f : feature_names) {
        // Collects each bit the table knows, whether set or not, so the loop below can tell the
        // unnamed ones apart.
        named |= netif_f(f.bit);
        if (features & netif_f(f.bit))
            names.push_back(f.name);
    }
    // A set feature without a name appears as its number, such as "bit5". The shift binds tighter
    // than the &, so the expression tests a single bit.
    for (int bit = 0; bit < 64; bit++)
        if ((features & ~named) >> bit & 1)
            names.push_back("bit" + std::to_string(bit));
    std::vector<std::string> lines;
    std::string line;
    for (const std::string &n : names) {
        // Breaks before a name that would take the line past 80 columns, counting the indent and
        // the joining space. A non-empty line is required, so a name too long by itself still gets
        // a line and no empty one is produced.
        if (!line.empty() && indent.size() + line.size() + 1 + n.size() > 80) {
            lines.push_back(indent + line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + n;
    }
    // Adds the last, partly filled line. Without any feature the result is empty and nothing is
    // printed.
    if (!line.empty())
        lines.push_back(indent + line);
    return lines;
}

// One counters block: labels over right-aligned values, each column at least
// as wide as the usual listing makes it.
struct counter_column {
    const char *label;
    // A minimum width: print_counters widens the column when the label or the value needs more.
    size_t width;
    u64 value;
};
// Builds both lines together so that the columns stay aligned for values of any size.
void print_counters(const char *title, const std::vector<counter_column> &columns)
{
    std::string labels = std::string("    ") + title + ":", values(labels.size(), ' ');
    for (const auto &[label, least, value] : columns) {
        std::string v = std::to_string(value);
        // For "bytes" with a minimum of 6 and the value 1234567 the width becomes 7: the label
        // gets two spaces of padding and the value none, besides the space between columns.
        size_t width = std::max({least, std::strlen(label), v.size()});
        labels += " " + std::string(width - std::strlen(label), ' ') + label;
        values += " " + std::string(width - v.size(), ' ') + v;
    }
    std::printf("%s\n%s\n", labels.c_str(), values.c_str());
}

// Prints one device in the style of the usual link listing, with added lines for the fields that
// the module's setup fills in. It reads the device's state and changes nothing itself.
void show_device(net_device *d)
{
    // The carrier state is read once and used for both the state and the carrier field, so the two
    // cannot disagree within one listing.
    const bool up = d->flags & IFF_UP, carrier = hostsim::carrier_ok(d);
    std::printf("%d: %s: %s mtu %u qdisc %s state %s qlen %u\n", d->ifindex, d->name, link_flag_list(d).c_str(),
                d->mtu, (d->priv_flags & IFF_NO_QUEUE) ? "noqueue" : "default",
                up && carrier ? "UNKNOWN" : "DOWN", d->tx_queue_len);
    std::printf("    link/ether %s brd %s\n", mac(d->dev_addr, d->addr_len).c_str(),
                mac(d->broadcast, d->addr_len).c_str());
    // Indexed by addr_assign_type. The order must match the numeric values, and the bound of 4
    // below must follow the length of the table; larger values print "?".
    static const char *const assign[] = {"permanent", "random", "stolen", "set"};
    std::printf("    %s minmtu %u maxmtu %u%s addrassign %s carrier %s carrier_changes %u\n",
                d->rtnl_link_ops ? d->rtnl_link_ops->kind : "-", d->min_mtu, d->max_mtu,
                d->max_mtu ? "" : " (no upper bound)",
                d->addr_assign_type < 4 ? assign[d->addr_assign_type] : "?", carrier ? "on" : "off",
                d->carrier_up_count + d->carrier_down_count);
    std::printf("    flags %s priv_flags %s %s\n", hex(d->flags).c_str(), hex(d->priv_flags).c_str(),
                priv_flag_list(d->priv_flags).c_str());
    std::printf("    features %s hw_features %s hw_enc_features %s\n", hex(d->features).c_str(),
                hex(d->hw_features).c_str(), hex(d->hw_enc_features).c_str());
    for (const std::string &line : feature_lines(d->features, "        "))
        std::printf("%s\n", line.c_str());
    // One snapshot serves both counter blocks, so the receive and transmit figures belong to the
    // same reading.
    rtnl_link_stats64 s = hostsim::get_stats(d);
    print_counters("RX", {{"bytes", 6, s.rx_bytes},
                          {"packets", 7, s.rx_packets},
                          {"errors", 6, s.rx_errors},
                          {"dropped", 7, s.rx_dropped},
                          {"missed", 7, s.rx_missed_errors},
                          {"mcast", 7, s.multicast}});
    print_counters("TX", {{"bytes", 6, s.tx_bytes},
                          {"packets", 7, s.tx_packets},
                          {"errors", 6, s.tx_errors},
                          {"dropped", 7, s.tx_dropped},
                          {"carrier", 7, s.tx_carrier_errors},
                          {"collsns", 7, s.collisions}});
}

// Holds what must last from one command line to the next: the bytes of the module file and whether
// any command has failed. Devices are not kept here; each command looks them up by name, so a link
// deleted earlier is reported as missing instead of being reached through an old pointer.
class session {
public:
    explicit session(std::vector<unsigned char> file) : file_(std::move(file)) {}

    // Becomes part of the exit status when the input ends.
    bool failed() const { return failed_; }
    int load(const std::string &params);
    void run(const std::string &line);

private:
    // A failure of the host or the module: its error name and text.
    void fail(const std::string &cmd, int err, const std::string &detail = "")
    {
        // Standard output is buffered, so earlier results are written out first. Otherwise an
        // error could appear ahead of the output of the commands before it when both streams go to
        // the same place.
        std::fflush(stdout);
        // err is a negative error number and is negated for the name and the text. strerrorname_np
        // returns null for a number it does not know, hence the "E?".
        const char *name = strerrorname_np(-err);
        std::fprintf(stderr, "%s failed: %d %s (%s)%s%s\n", cmd.c_str(), err, name ? name : "E?",
                     std::strerror(-err), detail.empty() ? "" : ": ", detail.c_str());
        failed_ = true;
    }
    // A wrong call: what is wrong, then the command's usage.
    void wrong(const command &c, const std::string &problem)
    {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\nusage: %s\n", c.name, problem.c_str(), usage_of(c).c_str());
        // A wrong call counts as a failed command, but the session goes on with the next line.
        failed_ = true;
    }
    // Reports a missing device itself, so a caller that gets null just returns and adds no second
    // message.
    net_device *device(const command &c, const std::string &name)
    {
        net_device *d = hostsim::find_device(name.c_str());
        if (!d)
            fail(c.name, -ENODEV, "no device " + name);
        return d;
    }

    void add(const command &c, const words &w);
    void set(const command &c, const words &w);
    void send(const command &c, const words &w);

    // Kept after the first load so that "load" works again after "unload" without reading the file
    // a second time.
    std::vector<unsigned char> file_;
    // Once set it is never cleared, so a later success does not hide an earlier failure.
    bool failed_ = false;
};

// Used both for the load at start-up and for the "load" command. The failure is reported here; the
// returned error tells main to give up, while the command ignores it.
int session::load(const std::string &params)
{
    std::string message;
    // An unknown parameter makes the load fail, so a mistyped name on the command line is noticed.
    int err = hostsim::load_module(file_, params, &message, hostsim::unknown_parameters::refuse);
    if (err) {
        fail("load", err, message);
        return err;
    }
    std::vector<std::string> names = hostsim::device_names("dummy");
    std::string made;
    // Up to four devices are named one by one; a larger number is shortened to the count with the
    // first and last name.
    if (names.empty())
        made = "no devices";
    else if (names.size() <= 4)
        for (const std::string &n : names)
            made += (made.empty() ? "" : " ") + n;
    else
        made = std::to_string(names.size()) + " devices, " + names.front() + " to " + names.back();
    std::printf("loaded dummy%s%s: %s\n", params.empty() ? "" : " with ", params.c_str(), made.c_str());
    return 0;
}

// The words come in any order: "address" takes the next word as its value and another word is the
// name. A link therefore cannot be called "address" through this command. All words are checked
// before the host is asked to create anything.
void session::add(const command &c, const words &w)
{
    const char *name = nullptr;
    u8 addr[MAX_ADDR_LEN];
    int len = 0;
    bool has_addr = false;
    for (size_t i = 0; i < w.size(); i++) {
        if (w[i] == "address") {
            if (i + 1 == w.size())
                return wrong(c, "address needs a MAC");
            if (!parse_mac(w[++i], addr, &len))
                return wrong(c, "'" + w[i] + "' is not an address (hex bytes joined by ':')");
            has_addr = true;
        } else if (name) {
            return wrong(c, "one NAME only, not '" + w[i] + "' as well");
        } else {
            // Points into w, which outlives the call to the host below.
            name = w[i].c_str();
        }
    }
    std::string created;
    // A null name asks for the default naming and a null address means that none was given. The
    // final name comes back in created, because the caller may not have chosen it.
    if (int err = hostsim::rtnl_newlink("dummy", name, has_addr ? addr : nullptr, len, &created)) {
        std::string what = name ? name : "";
        if (has_addr)
            what += (what.empty() ? "" : " ") + std::string("address ") + mac(addr, len) + " (" +
                    std::to_string(len) + (len == 1 ? " byte)" : " bytes)");
        return fail(c.name, err, what);
    }
    std::printf("added %s\n", created.c_str());
}

// Works in two passes, first parsing all the settings into changes and then applying them in the
// order given. A spelling mistake in the last setting thus leaves the device untouched.
void session::set(const command &c, const words &w)
{
    if (w.size() < 2)
        return wrong(c, w.empty() ? "missing NAME" : "nothing to change");
    // Every setting is read before the first is applied.
    struct change {
        std::string what;
        int mtu = 0;
        u8 addr[MAX_ADDR_LEN] = {};
        int len = 0;
    };
    std::vector<change> changes;
    for (size_t i = 1; i < w.size(); i++) {
        change ch;
        ch.what = w[i];
        // These two need no value, so the branch is empty. It must stay, or the words would fall
        // through to the error at the end.
        if (w[i] == "up" || w[i] == "down") {
        } else if (w[i] == "mtu") {
            if (i + 1 == w.size())
                return wrong(c, "mtu needs a number");
            if (!parse_int(w[++i], &ch.mtu))
                return wrong(c, "MTU '" + w[i] + "' is not a number from -2147483648 to 2147483647");
        } else if (w[i] == "address") {
            if (i + 1 == w.size())
                return wrong(c, "address needs a MAC");
            if (!parse_mac(w[++i], ch.addr, &ch.len))
                return wrong(c, "'" + w[i] + "' is not an address (hex bytes joined by ':')");
        } else if (w[i] == "carrier") {
            if (i + 1 == w.size() || (w[i + 1] != "on" && w[i + 1] != "off"))
                return wrong(c, "carrier takes on or off");
            // The value becomes part of the text, and the second pass compares against exactly
            // "carrier on". Changing the wording here would turn every carrier setting into off.
            ch.what = "carrier " + w[++i];
        } else {
            return wrong(c, "'" + w[i] + "' is not a setting");
        }
        changes.push_back(ch);
    }
    // The device is looked up after parsing, so a wrong setting is reported even when the name is
    // wrong as well.
    net_device *d = device(c, w[0]);
    if (!d)
        return;
    // Stops at the first setting the host refuses. The changes before it stay in force: in "mtu
    // 1400 address zz:" nothing happens, as parsing fails, but a well-formed address that the host
    // refuses leaves the new MTU in place.
    for (const change &ch : changes) {
        std::string why;
        int err;
        if (ch.what == "up")
            err = hostsim::dev_open(d);
        else if (ch.what == "down")
            err = hostsim::dev_close(d);
        else if (ch.what == "mtu")
            err = hostsim::dev_set_mtu(d, ch.mtu, &why);
        else if (ch.what == "address")
            err = hostsim::set_mac_address(d, ch.addr, ch.len);
        else
            err = hostsim::change_carrier(d, ch.what == "carrier on");
        if (err) {
            // A reason given by the host takes precedence. Otherwise the setting and its value are
            // named, so the user can tell which of several settings failed.
            if (why.empty() && ch.what == "mtu")
                why = "mtu " + std::to_string(ch.mtu);
            else if (why.empty() && ch.what == "address")
                why = "address " + mac(ch.addr, ch.len);
            else if (why.empty())
                why = ch.what;
            return fail(c.name, err, std::string(d->name) + ": " + why);
        }
        // Prints what the device holds now, not what was asked for, so the line shows the real
        // effect.
        if (ch.what == "mtu")
            std::printf("%s: mtu %u\n", d->name, d->mtu);
        else if (ch.what == "address")
            std::printf("%s: address %s\n", d->name, mac(d->dev_addr, d->addr_len).c_str());
        else
            std::printf("%s: %s\n", d->name, ch.what.c_str());
    }
}

// Checks the arguments, then the device, then that it is up, and after that starts the senders.
// The packets are split so that COUNT is the total and not the number for each processor.
void session::send(const command &c, const words &w)
{
    if (w.size() < 3)
        return wrong(c, w.size() < 2 ? "missing COUNT" : "missing LENGTH");
    u64 count, len, threads = 1;
    bool tstamp = false;
    if (!parse_count(w[1], MAX_SEND_COUNT, &count))
        return wrong(c, "COUNT '" + w[1] + "' is not a number from 0 to " + std::to_string(MAX_SEND_COUNT));
    if (!parse_count(w[2], MAX_PACKET_LENGTH, &len))
        return wrong(c, "LENGTH '" + w[2] + "' is not a number from 0 to " + std::to_string(MAX_PACKET_LENGTH));
    for (size_t i = 3; i < w.size(); i++) {
        if (w[i] == "threads") {
            // parse_count accepts zero, so zero is excluded here; it would be a division by zero
            // further down.
            if (i + 1 == w.size() || !parse_count(w[++i], MAX_SEND_THREADS, &threads) || threads == 0)
                return wrong(c, "threads takes a number from 1 to " + std::to_string(MAX_SEND_THREADS));
        } else if (w[i] == "tstamp") {
            tstamp = true;
        } else {
            return wrong(c, "'" + w[i] + "' is not an option");
        }
    }
    net_device *d = device(c, w[0]);
    if (!d)
        return;
    // The host hands packets only to a device that is up.
    if (!(d->flags & IFF_UP))
        return fail(c.name, -ENETDOWN, std::string(d->name) + " is down ('set " + d->name + " up' first)");
    // COUNT is the whole count: the first COUNT % threads processors send one more.
    const u64 each = count / threads, extra = count % threads;
    // The lambda reads the shared values by reference and changes none of them; each sender counts
    // its own packets in local variables.
    hostsim::run_on_cpus(int(threads), [&](int cpu) {
        // Senders are numbered from 1, which is why the test is <=. For 10 packets on 3 processors
        // each is 3 and extra is 1: processor 1 sends 4 and the other two send 3. With fewer
        // packets than processors, some send none.
        u64 mine = each + (u64(cpu) <= extra ? 1 : 0);
        for (u64 i = 0; i < mine; i++)
            hostsim::transmit(d, u32(len), tstamp);
    });
    // The wording differs because with several processors the share of each is shown too, as "3 or
    // 4" when the count does not divide evenly.
    if (threads == 1)
        std::printf("sent %llu packets of %llu bytes on 1 processor\n", (unsigned long long)count,
                    (unsigned long long)len);
    else
        std::printf("sent %llu packets of %llu bytes in all, %llu%s on each of %llu processors\n",
                    (unsigned long long)count, (unsigned long long)len, (unsigned long long)each,
                    extra ? (" or " + std::to_string(each + 1)).c_str() : "", (unsigned long long)threads);
}

// Splits a line at white space, finds the command and carries it out. Failures are reported and
// remembered here, not returned, so the caller can go on with the next line whatever happened.
void session::run(const std::string &line)
{
    std::istringstream in(line);
    std::string name;
    // Blank lines and comments are not errors. A '#' counts as a comment just at the start of the
    // first word; later in the line it is an ordinary word.
    if (!(in >> name) || name[0] == '#')
        return;
    words w;
    for (std::string x; in >> x;)
        w.push_back(x);
    const command *c = find_command(name);
    if (!c) {
        std::fflush(stdout);
        std::fprintf(stderr, "unknown command '%s'; 'help' lists the commands\n", name.c_str());
        failed_ = true;
        return;
    }
    const std::string cmd = c->name;
    // Checks the number of words after the command and reports the problem itself. The fixed text
    // "missing NAME" fits because the commands that call it with a minimum above zero take a name
    // first.
    auto takes = [&](size_t least, size_t most) {
        if (w.size() >= least && w.size() <= most)
            return true;
        wrong(*c, w.size() < least ? "missing NAME" : "too many words");
        return false;
    };
    // An exception from the simulator is turned into a failed command, so one bad line does not
    // end the session.
    try {
        if (cmd == "help") {
            if (!takes(0, 1))
                return;
            if (w.empty())
                return print_help();
            const command *about = find_command(w[0]);
            if (!about)
                return wrong(*c, "no command '" + w[0] + "'");
            std::printf("usage: %s\n  %s\n", usage_of(*about).c_str(), about->what);
        } else if (cmd == "add") {
            add(*c, w);
        } else if (cmd == "del") {
            if (!takes(1, 1))
                return;
            // The name is passed on without a lookup first; the host's -ENODEV is what tells that
            // the link does not exist.
            if (int err = hostsim::rtnl_dellink(w[0].c_str()))
                return fail(cmd, err, (err == -ENODEV ? "no device " : "") + w[0]);
            std::printf("deleted %s\n", w[0].c_str());
        } else if (cmd == "list") {
            if (!takes(0, 0))
                return;
            for (const std::string &n : hostsim::device_names("dummy"))
                std::printf("%s\n", n.c_str());
        } else if (cmd == "show") {
            if (!takes(0, 1))
                return;
            if (w.empty()) {
                // Without a name every device of the host is shown, while "list" is limited to the
                // dummy ones. Each name is looked up again to get its device.
                for (const std::string &n : hostsim::device_names())
                    if (net_device *d = hostsim::find_device(n.c_str()))
                        show_device(d);
            } else if (net_device *d = device(*c, w[0])) {
                show_device(d);
            }
        } else if (cmd == "set") {
            set(*c, w);
        } else if (cmd == "carrier") {
            if (!takes(1, 2))
                return;
            if (w.size() < 2 || (w[1] != "on" && w[1] != "off"))
                return wrong(*c, w.size() < 2 ? "missing on or off" : "'" + w[1] + "' is neither on nor off");
            if (net_device *d = device(*c, w[0])) {
                if (int err = hostsim::change_carrier(d, w[1] == "on"))
                    return fail(cmd, err, d->name);
                // Reads the state back from the device, so the line shows what the module made of
                // the request.
                std::printf("%s: carrier %s\n", d->name, hostsim::carrier_ok(d) ? "on" : "off");
            }
        } else if (cmd == "send") {
            send(*c, w);
        } else if (cmd == "stats") {
            if (!takes(1, 1))
                return;
            if (net_device *d = device(*c, w[0])) {
                rtnl_link_stats64 s = hostsim::get_stats(d);
                std::printf("%s: tx_packets %llu tx_bytes %llu rx_packets %llu rx_bytes %llu\n", d->name,
                            (unsigned long long)s.tx_packets, (unsigned long long)s.tx_bytes,
                            (unsigned long long)s.rx_packets, (unsigned long long)s.rx_bytes);
            }
        } else if (cmd == "drvinfo") {
            if (!takes(1, 1))
                return;
            if (net_device *d = device(*c, w[0]))
                std::printf("driver: %s\n", hostsim::get_drvinfo(d).driver);
        } else if (cmd == "load") {
            // The words are joined again with single spaces, the form in which main builds the
            // parameters from the command line.
            std::string p;
            for (const std::string &x : w)
                p += (p.empty() ? "" : " ") + x;
            // The result can be ignored because session::load has already printed and recorded a
            // failure.
            load(p);
        } else if (cmd == "unload") {
            if (!takes(0, 0))
                return;
            std::string message;
            if (int err = hostsim::unload_module("dummy", &message))
                return fail(cmd, err, message);
            // The count comes from the host after the unload; zero shows that the module took its
            // devices with it.
            std::printf("unloaded; %zu dummy devices remain\n", hostsim::device_names("dummy").size());
        }
    } catch (const std::exception &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: the simulator failed: %s\n", cmd.c_str(), e.what());
        failed_ = true;
    }
}

void usage(std::FILE *to)
{
    std::fprintf(to, "usage: dummy-sim [--module FILE] [--cert PEM] [PARAM=VALUE...] < commands\n"
                     "Loads the module with the parameters given, then reads one command a line.\n");
}

} // namespace

int main(int argc, char **argv)
{
    // Both paths have defaults from the build, so the program runs without arguments.
    std::string module = DUMMY_MODULE_FILE, cert = DUMMY_SIGNING_CERT, params;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // When the value is missing, the condition fails and the option ends up as an unknown
        // argument with status 2.
        if ((a == "--module" || a == "--cert") && i + 1 < argc) {
            (a == "--module" ? module : cert) = argv[++i];
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            print_help();
            return 0;
        } else if (a.find('=') != std::string::npos && a[0] != '-') {
            // Parameters are collected without checking them. Whether the module knows them is
            // found out at the load.
            params += (params.empty() ? "" : " ") + a;
        } else {
            std::fprintf(stderr, "dummy-sim: unknown argument '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // The host must be reset and given the certificate before the load below, which is the first
    // use of both.
    hostsim::reset();
    hostsim::set_module_certificate(cert);
    std::vector<unsigned char> file = read_file(module);
    if (file.empty()) {
        std::fprintf(stderr, "dummy-sim: cannot read %s\n", module.c_str());
        return 1;
    }
    session s(std::move(file));
    // A failed first load ends the program, since there would be nothing to drive. A failed "load"
    // command later on does not.
    if (s.load(params))
        return 1;

    // The prompt appears just when a person types, so output from piped commands stays free of it.
    const bool interactive = isatty(0);
    std::string line;
    for (;;) {
        if (interactive) {
            std::printf("dummy-sim> ");
            std::fflush(stdout);
        }
        if (!std::getline(std::cin, line))
            break;
        // quit is recognised here because it has to leave the loop; session::run has no branch for
        // it. Words after it are ignored.
        std::istringstream first(line);
        std::string word;
        if (first >> word && word == "quit")
            break;
        s.run(line);
        // Flushed after each command, so a program that drives this one through a pipe sees the
        // result before it sends the next line.
        std::fflush(stdout);
    }
    bool failed = s.failed();
    // The user may already have unloaded the module, so this is done just when one is still
    // loaded.
    if (hostsim::loaded_modules()) {
        std::string message;
        hostsim::unload_module("dummy", &message);
    }
    // Read after the final unload so that rules broken during the clean-up count as well. A single
    // violation makes the exit status 1 even when every command succeeded.
    for (const std::string &v : hostsim::violations()) {
        std::fprintf(stderr, "host rule broken: %s\n", v.c_str());
        failed = true;
    }
    return failed ? 1 : 0;
}
