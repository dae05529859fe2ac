#include "mesh/peers.hpp"

#include <algorithm>
#include <limits>

#include "net/url.hpp"
#include "util/ip.hpp"
#include "util/text.hpp"

namespace vg {

// The port and brackets are dropped. An IP literal is made canonical by normalizeIPKey, while a
// host name is kept as written apart from surrounding spaces.
std::string peerHost(std::string_view p) {
    std::string host = trimSpace(p);
    if (auto hp = net::splitHostPort(host)) {
        host = hp->first;
    } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return parseIP(host) ? normalizeIPKey(host) : host;
}

std::string normalizePeer(std::string_view p) {
    std::string kept = peerHost(p);
    if (kept.find(':') == std::string::npos) return kept + ":9000";
    return kept;
}

// Returns the host of a connection's remote address as an IP key, or "" when the address does not
// split as host:port or has no host.
std::string remotePeerHost(std::string_view remoteAddr) {
    auto hp = net::splitHostPort(remoteAddr);
    if (!hp || hp->first.empty()) return "";
    return normalizeIPKey(hp->first);
}

std::string remotePeerKey(std::string_view remoteAddr) {
    return normalizePeer(net::joinHostPort(remotePeerHost(remoteAddr), "9000"));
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
        if (std::string r = remotePeerHost(remoteAddr); !r.empty()) host = r;
    }
    // Bracketing an IPv6 host keeps its key the bare address, as for every other peer key.
    return normalizePeer(net::joinHostPort(host, port));
}

// Only IP literals qualify, bare or with a port. Host names and strings over 64 characters are
// refused.
bool isPeerAddress(std::string_view p) {
    const std::string t = trimSpace(p);
    if (t.empty() || t.size() > 64) return false;
    if (parseIP(t)) return true;
    auto hp = net::splitHostPort(t);
    return hp && parseIP(hp->first).has_value();
}

std::string selfAddr(const std::string& advIP, const std::string& bindIP, int port) {
    // The advertised IP wins unless it is empty or unspecified; in those cases the bind IP is
    // used.
    const std::string& host = (!advIP.empty() && advIP != "0.0.0.0" && advIP != "::") ? advIP : bindIP;
    return normalizePeer(net::joinHostPort(host, std::to_string(port)));
}

// Called with mu held. A key already in either table always has room. A new key needs both tables
// under the cap, and one purge of stale entries is tried before refusing it.
bool PeerTables::roomForLocked(const std::string& key) {
    if (peers.contains(key) || peersKnown.contains(key)) return true;
    if (peersKnown.size() < kMaxPeerKeys && peers.size() < kMaxPeerKeys) return true;
    cleanupPeersLocked();
    return peersKnown.size() < kMaxPeerKeys && peers.size() < kMaxPeerKeys;
}

void PeerTables::setPeer(const std::string& peer, TimePoint t) {
    std::string key = normalizePeer(peer);
    std::lock_guard lk(mu);
    if (!roomForLocked(key)) return;
    // The contacted time is overwritten on each call, while try_emplace leaves a known peer's
    // first time in place.
    peers[key] = t;
    peersKnown.try_emplace(key, t);
    if (auto it = stats.find(key); it != stats.end()) it->second.LastSeen = t;
}

void PeerTables::addKnownPeer(const std::string& peer, TimePoint t) {
    std::string key = normalizePeer(peer);
    // A zero time is taken as now. try_emplace keeps the first recorded time, so later sightings
    // do not delay when an uncontacted known peer ages out.
    if (t == kZeroTime) t = clock_.now();
    std::lock_guard lk(mu);
    if (!roomForLocked(key)) return;
    peersKnown.try_emplace(key, t);
}

void PeerTables::setCapability(const std::string& peer, const PeerCapability& cap) {
    std::string key = normalizePeer(peer);
    {
        std::lock_guard lk(mu);
        // A peer that already holds a capability may update it even when no room is left for new
        // keys.
        if (!roomForLocked(key) && !caps.contains(key)) return;
        caps[key] = cap;
    }
    // The observer runs after the lock is released and gets the normalised key, so it can call
    // back into the tables without blocking on mu.
    if (observed_) observed_(key, cap);
}

namespace {

// traps × ifaces of a peer's heartbeat, both positive; figures a peer made up saturate
// instead of wrapping negative.
int64_t surfaceOf(int64_t traps, int64_t ifaces) {
    int64_t out = 0;
    // When __builtin_mul_overflow reports overflow, as for 2^62 × 4, the result is pinned at the
    // int64 maximum.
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
    // A zero surface is derived from the counts, so traps 3 and ifaces 4 give 12. A reported
    // surface is kept as sent.
    if (s.surface == 0 && s.traps > 0 && s.ifaces > 0) s.surface = surfaceOf(s.traps, s.ifaces);
    std::lock_guard lk(mu);
    if (!peers.contains(normalizePeer(key))) return;  // no room was made for it
    stats[normalizePeer(key)] = vg::PeerStats{t, std::move(s)};
}

void PeerTables::cleanupPeersLocked() {
    const TimePoint now = clock_.now();
    for (auto it = peers.begin(); it != peers.end();) {
        // Contacted peers silent for longer than kPeerMaxAge are removed together with their
        // statistics.
        if (now - it->second > kPeerMaxAge) {
            stats.erase(it->first);
            it = peers.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = peersKnown.begin(); it != peersKnown.end();) {
        // A known peer is kept while it is contacted, while its time is zero, or while it is not
        // older than kPeerMaxAge.
        if (!peers.count(it->first) && it->second != kZeroTime && now - it->second > kPeerMaxAge) {
            it = peersKnown.erase(it);
        } else {
            ++it;
        }
    }
    // A capability outlives its peer only while the peer is known or has statistics.
    std::erase_if(caps, [&](const auto& e) {
        return !peersKnown.contains(e.first) && !peers.contains(e.first) && !stats.contains(e.first);
    });
    for (auto it = certs.begin(); it != certs.end();) {
        // Fingerprints expire one by one after kPeerCertMaxAge, and a key whose set becomes empty
        // is removed.
        std::erase_if(it->second, [&](const auto& c) { return now - c.second > kPeerCertMaxAge; });
        it = it->second.empty() ? certs.erase(it) : std::next(it);
    }
}

void PeerTables::recordCertificate(const std::string& peer, const std::string& fingerprint) {
    if (fingerprint.empty()) return;
    const std::string key = normalizePeer(peer);
    const TimePoint now = clock_.now();
    std::lock_guard lk(mu);
    auto it = certs.find(key);
    if (it == certs.end()) {
        // At the key cap a purge runs first. A whole key is evicted only when the purge frees no
        // room.
        if (certs.size() >= kMaxPeerKeys) cleanupPeersLocked();
        if (certs.size() >= kMaxPeerKeys) {
            // Forget the key seen longest ago.
            auto oldest = certs.begin();
            auto lastSeen = [](const auto& m) {
                TimePoint t{};
                for (const auto& [_, at] : m) t = std::max(t, at);
                return t;
            };
            for (auto c = certs.begin(); c != certs.end(); ++c)
                if (lastSeen(c->second) < lastSeen(oldest->second)) oldest = c;
            certs.erase(oldest);
        }
        it = certs.try_emplace(key).first;
    }
    auto& fps = it->second;
    // A fingerprint that is already stored is only refreshed. A new one on a full set replaces the
    // fingerprint seen longest ago.
    if (!fps.contains(fingerprint) && fps.size() >= kMaxCertsPerPeer) {
        auto oldest = std::min_element(fps.begin(), fps.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        fps.erase(oldest);
    }
    fps[fingerprint] = now;
}

std::vector<std::string> PeerTables::certificatesOf(const std::string& peer) const {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    if (auto it = certs.find(normalizePeer(peer)); it != certs.end())
        for (const auto& [fp, _] : it->second) out.push_back(fp);
    return out;
}

// Same as PeerStats: a purge, then a copy of the contacted table.
std::map<std::string, TimePoint> PeerTables::activeAfterCleanup() { return PeerStats(); }

size_t PeerTables::PeerCount() {
    std::lock_guard lk(mu);
    cleanupPeersLocked();
    return peers.size();
}

// Const readers such as this one do not purge, so their results can include entries that a purge
// would drop.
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
        // The sum saturates at the int64 maximum instead of wrapping. A peer with surface 0 and a
        // non-positive count adds nothing.
        if (__builtin_add_overflow(total, add, &total)) total = std::numeric_limits<int64_t>::max();
    }
    return total;
}

// There is no purge here, so a broadcast can still go to a peer past kPeerMaxAge until some reader
// purges.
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

// Only the contacted and known entries are removed; the key's statistics, capability and
// certificates stay.
void PeerTables::RemovePeer(const std::string& peer) {
    std::string key = normalizePeer(peer);
    std::lock_guard lk(mu);
    peers.erase(key);
    peersKnown.erase(key);
}

// Certificate fingerprints are not cleared.
void PeerTables::ClearPeerState() {
    std::lock_guard lk(mu);
    peers.clear();
    peersKnown.clear();
    stats.clear();
    caps.clear();
}

}  // namespace vg
