#include "mesh/peers.hpp"

#include <limits>

#include "net/url.hpp"
#include "util/text.hpp"

namespace vg {

std::string normalizePeer(std::string_view p) {
    std::string kept = trimSpace(p);
    if (auto hp = net::splitHostPort(kept)) kept = hp->first;
    if (kept.find(':') == std::string::npos) return kept + ":9000";
    return kept;
}

std::string normalizeAddrFromReq(std::string_view addr, std::string_view remoteAddr) {
    std::string a = trimSpace(addr);
    if (a.empty()) return "";
    std::string host = a, port = "9000";
    if (auto hp = net::splitHostPort(a)) {
        host = hp->first;
        port = hp->second;
    }
    if (host.empty() || host == "0.0.0.0" || host == "::") {
        if (auto r = net::splitHostPort(remoteAddr); r && !r->first.empty()) host = r->first;
    }
    // Bracketing an IPv6 host keeps its key the bare address, as for every other peer key.
    return normalizePeer(net::joinHostPort(host, port));
}

std::string selfAddr(const std::string& advIP, const std::string& bindIP, int port) {
    const std::string& host = (!advIP.empty() && advIP != "0.0.0.0" && advIP != "::") ? advIP : bindIP;
    return normalizePeer(host + ":" + std::to_string(port));
}

void PeerTables::setPeer(const std::string& peer, TimePoint t) {
    std::string key = normalizePeer(peer);
    std::lock_guard lk(mu);
    peers[key] = t;
    peersKnown.try_emplace(key, t);
    if (auto it = stats.find(key); it != stats.end()) it->second.LastSeen = t;
}

void PeerTables::addKnownPeer(const std::string& peer, TimePoint t) {
    std::string key = normalizePeer(peer);
    if (t == kZeroTime) t = clock_.now();
    std::lock_guard lk(mu);
    peersKnown.try_emplace(key, t);
}

void PeerTables::setCapability(const std::string& peer, const PeerCapability& cap) {
    std::string key = normalizePeer(peer);
    {
        std::lock_guard lk(mu);
        caps[key] = cap;
    }
    if (observed_) observed_(key, cap);
}

namespace {

// traps × ifaces of a peer's heartbeat, both positive; figures a peer made up saturate
// instead of wrapping negative.
int64_t surfaceOf(int64_t traps, int64_t ifaces) {
    int64_t out = 0;
    return __builtin_mul_overflow(traps, ifaces, &out) ? std::numeric_limits<int64_t>::max() : out;
}

}  // namespace

void PeerTables::recordHeartbeat(const std::string& key, const PeerCapability& cap,
                                 const std::optional<HeartbeatStats>& received) {
    const TimePoint t = clock_.now();
    setPeer(key, t);
    setCapability(key, cap);
    addKnownPeer(key, clock_.now());
    HeartbeatStats s = received.value_or(HeartbeatStats{});
    if (s.surface == 0 && s.traps > 0 && s.ifaces > 0) s.surface = surfaceOf(s.traps, s.ifaces);
    std::lock_guard lk(mu);
    stats[normalizePeer(key)] = vg::PeerStats{t, std::move(s)};
}

void PeerTables::cleanupPeersLocked() {
    const TimePoint now = clock_.now();
    for (auto it = peers.begin(); it != peers.end();) {
        if (now - it->second > kPeerMaxAge) {
            stats.erase(it->first);
            it = peers.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = peersKnown.begin(); it != peersKnown.end();) {
        if (!peers.count(it->first) && it->second != kZeroTime && now - it->second > kPeerMaxAge) {
            it = peersKnown.erase(it);
        } else {
            ++it;
        }
    }
}

std::map<std::string, TimePoint> PeerTables::activeAfterCleanup() { return PeerStats(); }

size_t PeerTables::PeerCount() {
    std::lock_guard lk(mu);
    cleanupPeersLocked();
    return peers.size();
}

size_t PeerTables::KnownPeerCount() const {
    std::lock_guard lk(mu);
    return peersKnown.size();
}

std::map<std::string, TimePoint> PeerTables::PeerStats() {
    std::lock_guard lk(mu);
    cleanupPeersLocked();
    return peers;
}

std::vector<std::string> PeerTables::KnownPeers() const {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    out.reserve(peersKnown.size());
    for (const auto& [k, t] : peersKnown) out.push_back(k);
    return out;
}

std::map<std::string, TimePoint> PeerTables::KnownPeerStats() const {
    std::lock_guard lk(mu);
    return peersKnown;
}

std::map<std::string, vg::PeerStats> PeerTables::PeerStatsDetailed() {
    std::lock_guard lk(mu);
    cleanupPeersLocked();
    return stats;
}

int64_t PeerTables::SurfaceTotal() {
    std::lock_guard lk(mu);
    cleanupPeersLocked();
    int64_t total = 0;
    for (const auto& [k, ps] : stats) {
        const auto& s = ps.Stats;
        int64_t add = 0;
        if (s.surface > 0) {
            add = s.surface;
        } else if (s.traps > 0 && s.ifaces > 0) {
            add = surfaceOf(s.traps, s.ifaces);
        }
        if (__builtin_add_overflow(total, add, &total)) total = std::numeric_limits<int64_t>::max();
    }
    return total;
}

std::vector<std::string> PeerTables::ActivePeerKeys() const {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& [k, t] : peers) out.push_back(k);
    return out;
}

std::optional<PeerCapability> PeerTables::capabilityOf(const std::string& peer) const {
    std::lock_guard lk(mu);
    auto it = caps.find(normalizePeer(peer));
    if (it == caps.end()) return std::nullopt;
    return it->second;
}

void PeerTables::RemovePeer(const std::string& peer) {
    std::string key = normalizePeer(peer);
    std::lock_guard lk(mu);
    peers.erase(key);
    peersKnown.erase(key);
}

void PeerTables::ClearPeerState() {
    std::lock_guard lk(mu);
    peers.clear();
    peersKnown.clear();
    stats.clear();
    caps.clear();
}

}  // namespace vg
