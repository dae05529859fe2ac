/*
 * Lists the host's interfaces through getifaddrs, merging each entry into one HostIface per name,
 * and caches that listing behind a route-netlink socket whose notifications mark it stale. list()
 * checks the socket at most once per kRecheck under the mutex and bumps a change counter when
 * anything arrived. It lists again, outside the lock, only when the cached listing was taken at an
 * older counter value. The address tests work on the unmapped form, so IPv4-mapped IPv6 addresses
 * are judged as IPv4.
 */
#include "kernel/host_ifaces.hpp"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kernel/sys_error.hpp"

namespace vg {
namespace {

// Returns a reference into out that the next push_back can invalidate, so the caller must finish
// with it before calling again.
HostIface& entryFor(std::vector<HostIface>& out, const char* rawName) {
    std::string name(rawName);
    auto it = std::find_if(out.begin(), out.end(), [&](const HostIface& h) { return h.name == name; });
    if (it == out.end()) {
        // An IPv4 alias label ("eth0:1") belongs to its base interface.
        auto colon = name.find(':');
        if (colon != std::string::npos) {
            std::string base = name.substr(0, colon);
            it = std::find_if(out.begin(), out.end(), [&](const HostIface& h) { return h.name == base; });
            if (it != out.end()) return *it;
        }
        // Flags, up and loopback stay false until this name's AF_PACKET entry sets them; an entry
        // that never gets one keeps the if_nametoindex index.
        out.push_back(HostIface{name, ::if_nametoindex(rawName), 0, false, false, {}});
        return out.back();
    }
    return *it;
}

}  // namespace

Result<std::vector<HostIface>> listHostInterfaces() {
    struct ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) return Error{"getifaddrs: " + errnoText(errno)};
    std::vector<HostIface> out;
    // getifaddrs lists every link first (AF_PACKET), then IPv4 and IPv6 addresses by family,
    // which keeps IPv4 before IPv6 within each interface.
    for (auto* ifa = head; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name) continue;
        // The entry is made before the null-address check, so an interface with no address still
        // appears in the listing.
        HostIface& h = entryFor(out, ifa->ifa_name);
        if (!ifa->ifa_addr) continue;
        switch (ifa->ifa_addr->sa_family) {
            case AF_PACKET: {
                const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
                h.index = static_cast<unsigned>(ll->sll_ifindex);
                h.flags = ifa->ifa_flags;
                h.up = (ifa->ifa_flags & IFF_UP) != 0;
                h.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
                break;
            }
            case AF_INET: {
                IPAddr a;
                // Copies the 4 address bytes as they are, in network order, leaving v6 false.
                std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
                h.addrs.push_back(a);
                break;
            }
            case AF_INET6: {
                IPAddr a;
                a.v6 = true;
                std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
                h.addrs.push_back(a);
                break;
            }
            default:
                break;
        }
    }
    ::freeifaddrs(head);
    // Stable, so entries with equal indices (for example two left at 0) keep their listing order.
    std::stable_sort(out.begin(), out.end(), [](const HostIface& a, const HostIface& b) { return a.index < b.index; });
    return out;
}

HostIfaceCache::HostIfaceCache(HostIfaceLister lister) : lister_(std::move(lister)) {
    // Opened before the first listing, so no change made after it can be missed.
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

HostIfaceCache::~HostIfaceCache() {
    if (fd_ >= 0) ::close(fd_);
}

bool HostIfaceCache::drainChanges() {
    bool any = false;
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            any = true;
            continue;
        }
        // Interrupted reads are retried; EAGAIN and any other error end the drain.
        if (n < 0 && errno == EINTR) continue;
        // ENOBUFS: notifications were lost, so the listing must be assumed stale.
        if (n < 0 && errno == ENOBUFS) {
            any = true;
            continue;
        }
        return any;
    }
}

Result<std::vector<HostIface>> HostIfaceCache::list() {
    // Without the socket, a change cannot be detected, so nothing is cached.
    if (fd_ < 0) return lister_();
    uint64_t at;
    {
        std::lock_guard lk(mu_);
        const auto now = std::chrono::steady_clock::now();
        // With kRecheck at 50 ms, reads at 0, 10 and 30 ms share a single drain; the next drain
        // happens at 50 ms or later.
        if (now - checkedAt_ >= kRecheck) {
            if (drainChanges()) ++changes_;
            checkedAt_ = now;
        }
        if (cached_ && listedAt_ == changes_) return *cached_;
        at = changes_;
    }
    // Runs without the lock, so two callers that both find the cache stale may both list.
    auto fresh = lister_();
    if (!fresh) return fresh;
    std::lock_guard lk(mu_);
    // A listing keeps the cache only if it is not older than the one stored there. If A starts at
    // 3 and B at 4, and B stores first, A's later 3 >= 4 fails and B's listing stays.
    if (!cached_ || at >= listedAt_) {
        cached_ = *fresh;
        listedAt_ = at;
    }
    return fresh;
}

bool isLoopbackAddr(const IPAddr& addr) {
    IPAddr a = addr.unmapped();
    if (!a.v6) return a.bytes[0] == 127;
    // Matches only ::1; an IPv4-mapped address was already turned into IPv4 above.
    static const std::array<uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.bytes == one;
}

bool isLinkLocalUnicast(const IPAddr& addr) {
    IPAddr a = addr.unmapped();
    if (!a.v6) return a.bytes[0] == 169 && a.bytes[1] == 254;
    // Checks the top 10 bits for fe80::/10: 0xfe, then 0xc0 masking the second byte must give
    // 0x80. For example, 0xbf & 0xc0 = 0x80 matches, while 0xc0 does not.
    return a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}

std::string canonicalAddrText(const IPAddr& a) { return a.unmapped().toString(); }

}  // namespace vg
