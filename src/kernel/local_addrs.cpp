// The host's own addresses as the mesh and the consoles need them.
#include <algorithm>

#include "core/log.hpp"
#include "kernel/kernel_filter.hpp"

namespace vg {

// Results follow the listing order: interface index, then IPv4 before IPv6. IPv4-mapped addresses
// are printed as dotted IPv4.
std::vector<std::string> availableIPsFrom(const std::vector<HostIface>& ifaces) {
    std::vector<std::string> out;
    for (const auto& h : ifaces) {
        if (!h.up || h.loopback) continue;
        for (const auto& a : h.addrs) {
            if (isLoopbackAddr(a) || isLinkLocalUnicast(a)) continue;
            out.push_back(canonicalAddrText(a));
        }
    }
    return out;
}

std::vector<IfaceView> ifaceViewsFrom(const std::vector<HostIface>& ifaces, const IfaceStates& states) {
    std::vector<IfaceView> out;
    for (const auto& h : ifaces) {
        // An interface whose only addresses are link-local still gets a view, with empty ips.
        if (h.loopback || !h.up || h.addrs.empty()) continue;
        IfaceView v;
        v.name = h.name;
        for (const auto& a : h.addrs) {
            if (isLinkLocalUnicast(a)) continue;
            if (!v.ips.empty()) v.ips += ", ";
            v.ips += canonicalAddrText(a);
        }
        v.mode = states.get(h.name);
        v.is_set = !v.mode.empty();
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<std::string> ifaceIPsFrom(const std::vector<IfaceView>& views) {
    std::vector<std::string> out;
    auto trim = [](std::string_view s) {
        const char* ws = " \t\r\n\v\f";
        auto b = s.find_first_not_of(ws);
        // A part that is all whitespace becomes empty and is then skipped.
        if (b == std::string_view::npos) return std::string_view{};
        return s.substr(b, s.find_last_not_of(ws) - b + 1);
    };
    for (const auto& v : views) {
        std::string_view rest = v.ips;
        for (;;) {
            auto comma = rest.find(',');
            std::string_view part = trim(rest.substr(0, comma));
            if (!part.empty() && part != "0.0.0.0" && part != "::" &&
                std::find(out.begin(), out.end(), part) == out.end())
                out.emplace_back(part);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

std::string chooseAdvertiseAddr(const std::string& bindIP, const std::vector<std::string>& available) {
    // An explicit address wins; otherwise the first available one is used. With none available,
    // the empty or wildcard bindIP is returned unchanged.
    if (!bindIP.empty() && bindIP != "0.0.0.0" && bindIP != "::") return bindIP;
    if (!available.empty()) return available.front();
    return bindIP;
}

bool modeCountsAsAttached(const IfaceMode& mode) {
    // Both "off" and "unknown" count as detached; "enforce" and any other non-empty text count as
    // attached.
    return !mode.empty() && mode != "off" && mode != "unknown";
}

std::vector<std::string> KernelFilter::getAvailableIPs() const {
    auto ifaces = lister_();
    if (!ifaces) {
        // Failure is logged here because callers only see an empty list.
        logf("[NET] Failed to list interfaces: {}", ifaces.message());
        return {};
    }
    return availableIPsFrom(*ifaces);
}

std::string KernelFilter::advertiseAddr(const std::string& bindIP) const {
    // Checking first avoids listing interfaces when an explicit address is given.
    if (!bindIP.empty() && bindIP != "0.0.0.0" && bindIP != "::") return bindIP;
    return chooseAdvertiseAddr(bindIP, getAvailableIPs());
}

std::optional<std::vector<IfaceView>> KernelFilter::collectIfaces() const {
    auto ifaces = lister_();
    if (!ifaces) return std::nullopt;
    return ifaceViewsFrom(*ifaces, ifaceStates_);
}

std::vector<std::string> KernelFilter::localIfaceIPs() const {
    auto views = collectIfaces();
    if (!views) return {};
    return ifaceIPsFrom(*views);
}

SurfaceStats KernelFilter::localSurfaceStats(int enabledTraps) const {
    SurfaceStats s;
    s.traps = enabledTraps;
    if (auto views = collectIfaces()) {
        for (const auto& v : *views)
            if (modeCountsAsAttached(v.mode)) ++s.interfaces;
    }
    // For example, 3 traps × 2 attached interfaces gives 6; a failed listing gives 0 interfaces.
    s.surface = s.traps * s.interfaces;
    return s;
}

}  // namespace vg
