// dummy-sim: load the dummy module file into the simulated host and drive it by
// hand. Commands come one per line on standard input:
//
//   add [NAME] [address XX:XX:XX:XX:XX:XX]   create a link of kind "dummy"
//   del NAME                                 delete a link
//   list                                     devices of the kind
//   show NAME                                flags, features, MTU bounds, address
//   send NAME COUNT LENGTH [threads N] [tstamp]
//   stats NAME                               transmit and receive counters
//   carrier NAME on|off
//   drvinfo NAME
//   load [PARAM=VALUE...]                    (again, after unload)
//   unload
//   quit

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "host_sim.h"

namespace {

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

bool parse_mac(const std::string &s, u8 out[6], int *len)
{
    int n = 0;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, ':')) {
        if (n == MAX_ADDR_LEN || part.empty() || part.size() > 2)
            return false;
        char *end;
        unsigned long v = std::strtoul(part.c_str(), &end, 16);
        if (*end)
            return false;
        out[n++] = u8(v);
    }
    *len = n;
    return n > 0;
}

std::string mac(const u8 *a)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return buf;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: dummy-sim [--module FILE] [--cert PEM] [PARAM=VALUE...] < commands\n"
                 "commands: add [NAME] [address MAC] | del NAME | list | show NAME |\n"
                 "          send NAME COUNT LENGTH [threads N] [tstamp] | stats NAME |\n"
                 "          carrier NAME on|off | drvinfo NAME | load [PARAMS] | unload | quit\n");
}

} // namespace

int main(int argc, char **argv)
{
    std::string module = DUMMY_MODULE_FILE, cert = DUMMY_SIGNING_CERT, params;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--module" && i + 1 < argc)
            module = argv[++i];
        else if (a == "--cert" && i + 1 < argc)
            cert = argv[++i];
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a.find('=') != std::string::npos)
            params += (params.empty() ? "" : " ") + a;
        else {
            usage();
            return 2;
        }
    }
    hostsim::reset();
    hostsim::set_module_certificate(cert);
    std::vector<unsigned char> file = read_file(module);
    if (file.empty()) {
        std::fprintf(stderr, "dummy-sim: cannot read %s\n", module.c_str());
        return 1;
    }
    auto do_load = [&](const std::string &p) {
        std::string message;
        int err = hostsim::load_module(file, p, &message);
        if (err)
            std::printf("load failed (%d): %s\n", err, message.c_str());
        else
            std::printf("loaded dummy%s%s\n", p.empty() ? "" : " with ", p.c_str());
        return err;
    };
    if (do_load(params))
        return 1;

    std::string line;
    int status = 0;
    const bool interactive = isatty(0);
    auto prompt = [&] {
        if (interactive) {
            std::printf("dummy-sim> ");
            std::fflush(stdout);
        }
    };
    for (prompt(); std::getline(std::cin, line); prompt()) try {
        std::istringstream in(line);
        std::string cmd;
        if (!(in >> cmd) || cmd[0] == '#')
            continue;
        std::vector<std::string> w;
        for (std::string x; in >> x;)
            w.push_back(x);
        auto device = [&](size_t i) -> net_device * {
            net_device *d = i < w.size() ? hostsim::find_device(w[i].c_str()) : nullptr;
            if (!d)
                std::printf("no such device\n");
            return d;
        };
        if (cmd == "quit") {
            break;
        } else if (cmd == "add") {
            const char *name = nullptr;
            u8 addr[MAX_ADDR_LEN];
            int len = 0;
            bool has_addr = false, bad = false;
            for (size_t i = 0; i < w.size(); i++) {
                if (w[i] == "address" && i + 1 < w.size()) {
                    has_addr = parse_mac(w[++i], addr, &len);
                    bad = !has_addr;
                } else {
                    name = w[i].c_str();
                }
            }
            if (bad) {
                std::printf("bad address\n");
                continue;
            }
            std::string created;
            int err = hostsim::rtnl_newlink("dummy", name, has_addr ? addr : nullptr, len, &created);
            if (err)
                std::printf("add failed: %d (%s)\n", err, std::strerror(-err));
            else
                std::printf("added %s\n", created.c_str());
        } else if (cmd == "del") {
            int err = w.empty() ? -EINVAL : hostsim::rtnl_dellink(w[0].c_str());
            std::printf(err ? "del failed: %d\n" : "deleted\n", err);
        } else if (cmd == "list") {
            for (const std::string &n : hostsim::device_names("dummy"))
                std::printf("%s\n", n.c_str());
        } else if (cmd == "show") {
            if (net_device *d = device(0))
                std::printf("%s: flags 0x%x priv_flags 0x%llx features 0x%llx mtu %u min_mtu %u max_mtu %u "
                            "address %s carrier %s\n",
                            d->name, d->flags, (unsigned long long)d->priv_flags, (unsigned long long)d->features,
                            d->mtu, d->min_mtu, d->max_mtu, mac(d->dev_addr).c_str(),
                            hostsim::carrier_ok(d) ? "on" : "off");
        } else if (cmd == "send") {
            net_device *d = device(0);
            if (!d || w.size() < 3) {
                std::printf("usage: send NAME COUNT LENGTH [threads N] [tstamp]\n");
                continue;
            }
            unsigned long count = std::stoul(w[1]), len = std::stoul(w[2]);
            int threads = 1;
            bool tstamp = false;
            for (size_t i = 3; i < w.size(); i++) {
                if (w[i] == "threads" && i + 1 < w.size())
                    threads = std::stoi(w[++i]);
                else if (w[i] == "tstamp")
                    tstamp = true;
            }
            if (threads < 1 || threads >= hostsim::NR_CPUS - 1 || len > 65535) {
                std::printf("threads must be 1-%d, length at most 65535\n", hostsim::NR_CPUS - 2);
                continue;
            }
            hostsim::run_on_cpus(threads, [&](int) {
                for (unsigned long i = 0; i < count; i++)
                    hostsim::transmit(d, u32(len), tstamp);
            });
            std::printf("sent %lu packets of %lu bytes on %d processors\n", count * threads, len, threads);
        } else if (cmd == "stats") {
            if (net_device *d = device(0)) {
                rtnl_link_stats64 s = hostsim::get_stats(d);
                std::printf("%s: tx_packets %llu tx_bytes %llu rx_packets %llu rx_bytes %llu\n", d->name,
                            (unsigned long long)s.tx_packets, (unsigned long long)s.tx_bytes,
                            (unsigned long long)s.rx_packets, (unsigned long long)s.rx_bytes);
            }
        } else if (cmd == "carrier") {
            if (net_device *d = device(0)) {
                int err = hostsim::change_carrier(d, w.size() > 1 && w[1] == "on");
                std::printf("carrier %s (%d)\n", hostsim::carrier_ok(d) ? "on" : "off", err);
            }
        } else if (cmd == "drvinfo") {
            if (net_device *d = device(0))
                std::printf("driver: %s\n", hostsim::get_drvinfo(d).driver);
        } else if (cmd == "load") {
            std::string p;
            for (const std::string &x : w)
                p += (p.empty() ? "" : " ") + x;
            status = do_load(p) ? 1 : status;
        } else if (cmd == "unload") {
            std::string message;
            int err = hostsim::unload_module("dummy", &message);
            if (err)
                std::printf("unload failed (%d): %s\n", err, message.c_str());
            else
                std::printf("unloaded; %zu dummy devices remain\n", hostsim::device_names("dummy").size());
        } else {
            std::printf("unknown command %s\n", cmd.c_str());
        }
        std::fflush(stdout);
    } catch (const std::logic_error &) {
        std::printf("bad number in: %s\n", line.c_str());
    }
    if (hostsim::loaded_modules()) {
        std::string message;
        hostsim::unload_module("dummy", &message);
    }
    for (const std::string &v : hostsim::violations()) {
        std::printf("host rule broken: %s\n", v.c_str());
        status = 1;
    }
    return status;
}
