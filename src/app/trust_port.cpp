#include "app/trust_port.hpp"

#include "detect/allow_override.hpp"
#include "util/ip.hpp"

namespace vg {

bool NodeTrustPort::isProtectedAddress(const std::string& ip) {
    return p_.allowlist.isWhitelisted(ip) || isOwnAddress(normalizeIPKey(ip));
}

bool NodeTrustPort::isOwnAddress(const std::string& key) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lk(ownMu_);
        if (ownReadAt_ != std::chrono::steady_clock::time_point{} && now - ownReadAt_ < std::chrono::seconds(1))
            return ownKeys_.contains(key);
    }
    // Listed without the lock held; a concurrent refresh just does the same work.
    std::set<std::string> keys;
    for (const auto& own : p_.kernel.localIfaceIPs()) keys.insert(normalizeIPKey(own));
    const bool own = keys.contains(key);
    std::lock_guard lk(ownMu_);
    ownKeys_ = std::move(keys);
    ownReadAt_ = now;
    return own;
}

void NodeTrustPort::setRemoteBan(const std::string& ip, BanTime expiry, const std::set<std::string>& sources) {
    p_.bans.setRemoteBan(ip, expiry, sources);
}
void NodeTrustPort::setBanExpiry(const std::string& ip, BanTime expiry) { p_.bans.setBanExpiry(ip, expiry); }
void NodeTrustPort::setBanMeta(const std::string& ip, const BanMeta& meta) { p_.bans.setBanMeta(ip, meta); }
void NodeTrustPort::addJA4Blacklist(const std::string& ja4, std::chrono::seconds ttl) {
    p_.blocklists.addJA4Blacklist(ja4, ttl);
}
void NodeTrustPort::addJA3Blacklist(const std::string& ja3, std::chrono::seconds ttl) {
    p_.blocklists.addJA3Blacklist(ja3, ttl);
}
void NodeTrustPort::banIP(const std::string& ip) { p_.kernel.banIP(ip); }
void NodeTrustPort::broadcastBans() { p_.feed.broadcastBans(); }

void NodeTrustPort::allowIP(const std::string& ip, const std::string& reason, std::chrono::seconds ttl) {
    vg::allowIP(AllowOverrideDeps{p_.allowlist, p_.bans, p_.clock, {}}, ip, reason, ttl, false);
}

std::vector<std::string> NodeTrustPort::activeMeshPeers() {
    std::vector<std::string> out;
    if (p_.mesh == nullptr || !p_.mesh->running()) return out;
    for (const auto& [peer, lastSeen] : p_.mesh->peerStats()) out.push_back(peer);
    return out;
}

bool NodeTrustPort::saveConfig() { return p_.config.saveConfig(); }

std::string NodeTrustPort::advertisedAddr() { return p_.kernel.advertiseAddr(p_.config.get()->bind_ip); }

}  // namespace vg
