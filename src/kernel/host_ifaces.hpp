// The host's network interfaces with their flags and addresses, as the system reports them.
// Shared by the filter's address answers, the web console's interface view and the terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/ip.hpp"

namespace vg {

struct HostIface {
    std::string name;
    unsigned index = 0;
    unsigned flags = 0;  // IFF_* bits
    bool up = false;
    bool loopback = false;
    std::vector<IPAddr> addrs;  // IPv4 first, then IPv6, each in the system's order
};

// Interfaces in index order (the order `ip link` prints). Errors carry the system's text.
Result<std::vector<HostIface>> listHostInterfaces();

// The listing as an injectable dependency, so address logic can be tested on fixed data.
using HostIfaceLister = std::function<Result<std::vector<HostIface>>()>;

// The last listing, listed again only once the kernel has announced a link or address change
// on a route-netlink socket subscribed to those events (or its queue overflowed). The console
// asks for the interfaces on every health read; the host changes them rarely. The socket is
// looked at no more than once per kRecheck, so a change shows at most that late and a burst
// of reads costs no system call at all. Without the socket (no netlink access) every call
// lists afresh. Thread-safe.
class HostIfaceCache {
public:
    explicit HostIfaceCache(HostIfaceLister lister = listHostInterfaces);
    ~HostIfaceCache();
    HostIfaceCache(const HostIfaceCache&) = delete;
    HostIfaceCache& operator=(const HostIfaceCache&) = delete;

    Result<std::vector<HostIface>> list();

    static constexpr std::chrono::milliseconds kRecheck{50};

private:
    // Empties the socket without waiting; true when anything had arrived. Under mu_.
    bool drainChanges();

    HostIfaceLister lister_;
    int fd_ = -1;
    std::mutex mu_;  // never held across the listing itself
    std::chrono::steady_clock::time_point checkedAt_{};
    uint64_t changes_ = 0;
    uint64_t listedAt_ = 0;  // changes_ when cached_ was listed
    std::optional<std::vector<HostIface>> cached_;
};

bool isLoopbackAddr(const IPAddr& a);
// IPv4 169.254.0.0/16 and IPv6 fe80::/10.
bool isLinkLocalUnicast(const IPAddr& a);
// Canonical text; an IPv4-mapped IPv6 address is written as dotted IPv4.
std::string canonicalAddrText(const IPAddr& a);

}  // namespace vg
