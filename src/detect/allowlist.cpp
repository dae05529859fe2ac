/*
 * Keeps three parsed CIDR sets, each replaced whole under a shared mutex, and a map of peer allows
 * with expiries under its own mutex. isWhitelisted checks the sets first and only then the peer
 * allows. Trusted-peer edits change the list in the config store and then re-parse the full list,
 * so the parsed set follows the config.
 */
#include "detect/allowlist.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace vg {

// A function-local static, built once on first use.
const std::vector<std::string>& baseAllowlistRanges() {
    static const std::vector<std::string> ranges = {"127.0.0.0/8",    "10.0.0.0/8", "172.16.0.0/12",
                                                    "192.168.0.0/16", "::1/128",    "fc00::/7",
                                                    "fe80::/10"};
    return ranges;
}

std::vector<Cidr> Allowlist::parseAll(const std::vector<std::string>& cidrs) {
    std::vector<Cidr> out;
    out.reserve(cidrs.size());
    for (const auto& c : cidrs) {
        // Invalid entries are dropped without a log, unlike initAllowlist.
        if (auto r = parseCIDR(c)) out.push_back(*r);
    }
    return out;
}

void Allowlist::initAllowlist(const std::vector<std::string>& cidrs) {
    std::vector<Cidr> parsed;
    for (const auto& c : cidrs) {
        auto r = parseCIDR(c);
        if (!r) {
            logf("[ALLOWLIST] Invalid CIDR skipped: {}", c);
            continue;
        }
        parsed.push_back(*r);
    }
    // The count is taken before parsed is moved from.
    const size_t n = parsed.size();
    {
        // Parsing is done before the lock, so readers wait only for the swap.
        std::unique_lock lk(whitelistMu);
        allowCIDRs = std::move(parsed);
    }
    logf("[ALLOWLIST] Loaded {} base CIDRs", n);
}

void Allowlist::refreshWhitelistCIDRs(const std::vector<std::string>& cidrs) {
    auto parsed = parseAll(cidrs);
    std::unique_lock lk(whitelistMu);
    whitelistCIDRs = std::move(parsed);
}

void Allowlist::refreshTrustedCIDRs(const std::vector<std::string>& cidrs) {
    auto parsed = parseAll(cidrs);
    std::unique_lock lk(whitelistMu);
    trustedCIDRs = std::move(parsed);
}

bool Allowlist::isWhitelisted(std::string_view address) const {
    // Text that does not parse returns false before any lock, so an address with surrounding
    // spaces is never whitelisted.
    auto ip = parseIP(address);
    if (!ip) return false;
    auto inAny = [&](const std::vector<Cidr>& set) {
        return std::any_of(set.begin(), set.end(), [&](const Cidr& c) { return c.contains(*ip); });
    };
    {
        std::shared_lock lk(whitelistMu);
        if (inAny(allowCIDRs) || inAny(whitelistCIDRs) || inAny(trustedCIDRs)) return true;
    }
    return hasRemoteAllow(std::string(address));
}

std::string Allowlist::trustedPeerEntry(std::string_view address) {
    auto ip = parseIP(address);
    if (!ip) return "";
    IPAddr a = ip->unmapped();
    return a.toString() + (a.v6 ? "/128" : "/32");
}

void Allowlist::addTrustedPeerIP(std::string_view address) {
    const std::string entry = trustedPeerEntry(address);
    if (entry.empty()) return;
    std::vector<std::string> list;
    bool added = false;
    // The update callback records whether it added the entry and copies the resulting list; the
    // refresh runs after update returns, so no Allowlist lock is held during the callback.
    config_.update([&](Config& c) {
        auto& peers = c.security.trusted_peers;
        if (std::find(peers.begin(), peers.end(), entry) == peers.end()) {
            peers.push_back(entry);
            added = true;
        }
        list = peers;
    });
    // Skipped when the entry was already listed, because the parsed set already holds it.
    if (added) refreshTrustedCIDRs(list);
}

void Allowlist::removeTrustedPeerIP(std::string_view address) {
    const std::string entry = trustedPeerEntry(address);
    if (entry.empty()) return;
    std::vector<std::string> list;
    config_.update([&](Config& c) {
        auto& peers = c.security.trusted_peers;
        peers.erase(std::remove(peers.begin(), peers.end(), entry), peers.end());
        list = peers;
    });
    // Refreshed even when nothing was removed.
    refreshTrustedCIDRs(list);
}

void Allowlist::setRemoteAllow(const std::string& address, BanTime expiry) {
    std::lock_guard lk(remoteAllowMu);
    remoteAllowCache[address] = expiry;
}

bool Allowlist::hasRemoteAllow(const std::string& address) const {
    const BanTime now = banNow(clock_);
    std::lock_guard lk(remoteAllowMu);
    auto it = remoteAllowCache.find(address);
    // Valid only while the expiry is strictly later than now; an entry expiring exactly now is
    // already rejected.
    return it != remoteAllowCache.end() && it->second > now;
}

void Allowlist::pruneRemoteAllows() {
    const BanTime now = banNow(clock_);
    std::lock_guard lk(remoteAllowMu);
    // Only entries strictly before now are dropped, so one expiring exactly now lingers until the
    // next prune; hasRemoteAllow already ignores it.
    std::erase_if(remoteAllowCache, [&](const auto& kv) { return kv.second < now; });
}

std::map<std::string, BanTime> Allowlist::remoteAllowSnapshot() const {
    std::lock_guard lk(remoteAllowMu);
    return remoteAllowCache;
}

}  // namespace vg
