// The host-address answers on fixed interface listings, then the live listing and its cache.
#include <net/if.h>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "kernel/kernel_filter.hpp"
#include "support/netns.hpp"
#include "support/poll_until.hpp"

namespace vg {
using namespace std::chrono_literals;
namespace {

IPAddr addr(const char* s) { return *parseIP(s); }

HostIface iface(const char* name, unsigned index, bool up, bool loopback, std::vector<const char*> addrs) {
    HostIface h;
    h.name = name;
    h.index = index;
    h.up = up;
    h.loopback = loopback;
    h.flags = (up ? IFF_UP : 0) | (loopback ? IFF_LOOPBACK : 0);
    for (auto* a : addrs) h.addrs.push_back(addr(a));
    return h;
}

// A host with the usual mix: loopback, a down interface, one with only link-local
// addresses, one with none, and two carrying real addresses.
std::vector<HostIface> sampleHost() {
    return {
        iface("lo", 1, true, true, {"127.0.0.1", "::1"}),
        iface("eth0", 2, true, false, {"192.0.2.10", "fe80::1", "2001:db8::10"}),
        iface("eth1", 3, false, false, {"198.51.100.7"}),
        iface("ll0", 4, true, false, {"169.254.3.3", "fe80::2"}),
        iface("bare0", 5, true, false, {}),
        iface("eth2", 6, true, false, {"203.0.113.5", "192.0.2.10", "::ffff:10.0.0.1"}),
    };
}

KernelFilter filterOn(std::vector<HostIface> host) {
    return KernelFilter([host] { return Result<std::vector<HostIface>>(host); });
}

TEST(LocalAddrs, AvailableIPsSkipLoopbackDownAndLinkLocal) {
    auto f = filterOn(sampleHost());
    EXPECT_EQ(f.getAvailableIPs(), (std::vector<std::string>{"192.0.2.10", "2001:db8::10", "203.0.113.5",
                                                              "192.0.2.10", "10.0.0.1"}));
}

TEST(LocalAddrs, AdvertiseAddr) {
    // The documented host: loopback, a link-local and one real address.
    auto f = filterOn({iface("lo", 1, true, true, {"127.0.0.1"}), iface("eth0", 2, true, false, {"fe80::1", "192.0.2.10"})});
    struct Case {
        const char* bind;
        const char* want;
    };
    for (auto c : {Case{"0.0.0.0", "192.0.2.10"}, Case{"::", "192.0.2.10"}, Case{"", "192.0.2.10"},
                   Case{"198.51.100.1", "198.51.100.1"}}) {
        EXPECT_EQ(f.advertiseAddr(c.bind), c.want) << "bind_ip " << c.bind;
    }
    auto empty = filterOn({iface("lo", 1, true, true, {"127.0.0.1"})});
    EXPECT_EQ(empty.advertiseAddr("0.0.0.0"), "0.0.0.0");
}

TEST(LocalAddrs, InterfaceViewAndItsAddresses) {
    auto f = filterOn(sampleHost());
    f.SetIfaceMode("eth0", "enforce");
    auto views = f.collectIfaces();
    ASSERT_TRUE(views.has_value());
    ASSERT_EQ(views->size(), 3u);
    EXPECT_EQ((*views)[0].name, "eth0");
    EXPECT_EQ((*views)[0].ips, "192.0.2.10, 2001:db8::10");
    EXPECT_EQ((*views)[0].mode, "enforce");
    EXPECT_TRUE((*views)[0].is_set);
    EXPECT_EQ((*views)[1].name, "ll0");  // listed, but with an empty address text
    EXPECT_EQ((*views)[1].ips, "");
    EXPECT_FALSE((*views)[1].is_set);
    EXPECT_EQ((*views)[2].name, "eth2");

    // Each address once, in order of first appearance.
    EXPECT_EQ(f.localIfaceIPs(), (std::vector<std::string>{"192.0.2.10", "2001:db8::10", "203.0.113.5", "10.0.0.1"}));
    std::vector<IfaceView> odd{{"a", " 0.0.0.0 , ::,192.0.2.1,, 192.0.2.1 ", "", true, false}};
    EXPECT_EQ(ifaceIPsFrom(odd), std::vector<std::string>{"192.0.2.1"});
}

TEST(LocalAddrs, SurfaceCountsAttachedInterfacesOnly) {
    auto f = filterOn({iface("a0", 2, true, false, {"192.0.2.1"}), iface("b0", 3, true, false, {"192.0.2.2"}),
                       iface("c0", 4, true, false, {"192.0.2.3"}), iface("d0", 5, true, false, {"192.0.2.4"}),
                       iface("e0", 6, true, false, {"192.0.2.5"}), iface("f0", 7, false, false, {"192.0.2.6"})});
    f.SetIfaceMode("a0", "enforce");
    f.SetIfaceMode("b0", "enforce");
    f.SetIfaceMode("c0", "off");
    f.SetIfaceMode("d0", "unknown");
    f.SetIfaceMode("f0", "enforce");  // down: not in the view
    auto s = f.localSurfaceStats(3);
    EXPECT_EQ(s.traps, 3);
    EXPECT_EQ(s.interfaces, 2);
    EXPECT_EQ(s.surface, 6);
}

TEST(LocalAddrs, ListingFailure) {
    KernelFilter f([] { return Result<std::vector<HostIface>>(Error{"netlink: permission denied"}); });
    std::vector<std::string> lines;
    Logger::setCapture([&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(f.getAvailableIPs().empty());
    EXPECT_FALSE(f.collectIfaces().has_value());
    EXPECT_TRUE(f.localIfaceIPs().empty());
    EXPECT_EQ(f.localSurfaceStats(4).surface, 0);
    Logger::setCapture({});
    EXPECT_EQ(lines, std::vector<std::string>{"[NET] Failed to list interfaces: netlink: permission denied"});
}

TEST(HostIfaces, RealListingHasLoopback) {
    auto l = listHostInterfaces();
    ASSERT_TRUE(l.isOk()) << l.message();
    auto lo = std::find_if(l->begin(), l->end(), [](const HostIface& h) { return h.loopback; });
    ASSERT_NE(lo, l->end());
    EXPECT_GT(lo->index, 0u);
    EXPECT_TRUE(std::is_sorted(l->begin(), l->end(), [](auto& a, auto& b) { return a.index < b.index; }));
}

// The cache lists again once a link or an address changed, inside the namespace whose socket
// it opened, and repeated reads in between cost no listing.
TEST(HostIfaces, CacheListsAgainOnlyAfterAChange) {
    vgtest::NetNs ns("ifcache");
    ASSERT_TRUE(ns.ok());
    // No IPv6 link-local address arriving late on its own and making a change the test did not.
    ASSERT_EQ(vgtest::sh(ns.exec() + "sysctl -qw net.ipv6.conf.default.disable_ipv6=1"), 0);
    std::unique_ptr<HostIfaceCache> cache;
    int listings = 0;
    ns.run([&] {
        cache = std::make_unique<HostIfaceCache>([&] {
            ++listings;
            return listHostInterfaces();
        });
    });
    // Listing runs on the asking thread's namespace.
    auto list = [&] {
        std::vector<HostIface> l;
        ns.run([&] { l = *cache->list(); });
        return l;
    };
    auto has = [](const std::vector<HostIface>& l, const std::string& name) {
        return std::any_of(l.begin(), l.end(), [&](const HostIface& h) { return h.name == name; });
    };
    EXPECT_EQ(list().size(), 1u);
    for (int i = 0; i < 20; ++i) list();
    EXPECT_EQ(listings, 1);

    ASSERT_EQ(vgtest::sh(ns.ip("link add vgc0 type veth peer name vgc1")), 0);
    EXPECT_TRUE(vgtest::pollUntil([&] { return has(list(), "vgc0") && has(list(), "vgc1"); }, 2s));
    EXPECT_EQ(listings, 2);

    ASSERT_EQ(vgtest::sh(ns.ip("addr add 192.0.2.7/24 dev vgc0")), 0);
    EXPECT_TRUE(vgtest::pollUntil([&] {
        for (auto& h : list())
            if (h.name == "vgc0") return h.addrs.size() == 1 && h.addrs[0].toString() == "192.0.2.7";
        return false;
    }, 2s));
    EXPECT_EQ(listings, 3);
}

}  // namespace
}  // namespace vg
