// The host's network interfaces with their flags and addresses, as the system reports them.
// Shared by the filter's address answers, the web console's interface view and the terminal.
#pragma once

#include <functional>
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

bool isLoopbackAddr(const IPAddr& a);
// IPv4 169.254.0.0/16 and IPv6 fe80::/10.
bool isLinkLocalUnicast(const IPAddr& a);
// Canonical text; an IPv4-mapped IPv6 address is written as dotted IPv4.
std::string canonicalAddrText(const IPAddr& a);

}  // namespace vg
