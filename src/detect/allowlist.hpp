// Addresses that are never banned and whose events are never kept or analysed: the base
// private and loopback ranges, the operator's whitelist, trusted mesh peers, and addresses a
// peer has recently vouched for. Only the operator's list is mirrored into the kernel.
//
// Thread safety: every operation may be called from any task. The three network sets are
// replaced whole under whitelistMu (readers see the old or the new set); remoteAllowMu guards
// the peer allows. No lock of this class is held while calling out.
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "detect/ban_types.hpp"
#include "util/clock.hpp"
#include "util/ip.hpp"

namespace vg {

// The base ranges used when security.allowlist_base is on, in this order.
const std::vector<std::string>& baseAllowlistRanges();

class Allowlist {
public:
    Allowlist(ConfigStore& config, const Clock& clock) : config_(config), clock_(clock) {}

    // Replaces the base set; logs each invalid entry and the count loaded.
    void initAllowlist(const std::vector<std::string>& cidrs);
    // Replace the parsed operator / trusted-peer sets; invalid texts (bare addresses too)
    // are left out silently.
    void refreshWhitelistCIDRs(const std::vector<std::string>& cidrs);
    void refreshTrustedCIDRs(const std::vector<std::string>& cidrs);

    // The text must be an address exactly as written (no trimming). A peer allow matches
    // only under its exact key text.
    bool isWhitelisted(std::string_view address) const;

    // Add or remove "<addr>/32" (or "/128") in security.trusted_peers and refresh the set.
    // The caller saves the runtime state.
    void addTrustedPeerIP(std::string_view address);
    void removeTrustedPeerIP(std::string_view address);
    // The trusted-peer entry of an address ("<addr>/32" or "/128"); "" when not an address.
    static std::string trustedPeerEntry(std::string_view address);

    // Peer allow overrides (filled by the trust store, expired by the remote-ban cleanup).
    void setRemoteAllow(const std::string& address, BanTime expiry);
    bool hasRemoteAllow(const std::string& address) const;  // unexpired entry under that key
    void pruneRemoteAllows();                                // drops entries expired before now
    std::map<std::string, BanTime> remoteAllowSnapshot() const;

private:
    static std::vector<Cidr> parseAll(const std::vector<std::string>& cidrs);

    ConfigStore& config_;
    const Clock& clock_;

    mutable std::shared_mutex whitelistMu;
    std::vector<Cidr> allowCIDRs;
    std::vector<Cidr> whitelistCIDRs;
    std::vector<Cidr> trustedCIDRs;

    mutable std::mutex remoteAllowMu;
    std::map<std::string, BanTime> remoteAllowCache;
};

}  // namespace vg
