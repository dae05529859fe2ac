// Peer bookkeeping of the mesh: peer keys, and the four tables (active, known, heartbeat
// statistics, capabilities) under one mutex with their 80-second age limit.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mesh/wire.hpp"
#include "util/clock.hpp"

namespace vg {

inline constexpr std::chrono::seconds kPeerMaxAge{80};
// Keys are addresses peers connect from or claim: each table holds at most this many, a new
// key beyond it is not recorded until cleanup makes room.
inline constexpr size_t kMaxPeerKeys = 4096;
// Certificates remembered per peer key (for revocation), and how long one is kept unseen.
inline constexpr size_t kMaxCertsPerPeer = 8;
inline constexpr std::chrono::hours kPeerCertMaxAge{24 * 30};

// The bare host of a peer key or address: "[2001:db8::1]:9000", "[2001:db8::1]" and
// "2001:db8::1" give "2001:db8::1"; "10.0.0.5:9000" and "10.0.0.5" give "10.0.0.5". An IP
// literal comes back as its address key (canonical; IPv4-mapped as dotted IPv4), a name as
// written. "" for blank input.
std::string peerHost(std::string_view p);
// The peer key: the host of p with ":9000" (any port given is dropped); an IPv6 host is kept
// bare. "10.0.0.5:7000" and "10.0.0.5" give "10.0.0.5:9000"; "" gives ":9000".
std::string normalizePeer(std::string_view p);
// The key of the address a peer claims, with an unspecified or empty host replaced by the
// host of the connection it came from. "" when addr is blank.
std::string normalizeAddrFromReq(std::string_view addr, std::string_view remoteAddr);
// Whether a listed peer (from another node's peer list) is an address with an optional
// port, as every peer key is: anything else in such a list is dropped.
bool isPeerAddress(std::string_view p);
// The host of a connection's remote address ("ip:port", "[ip]:port") as an address key: a
// dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d, which is keyed as the dotted IPv4.
// "" when the address does not split.
std::string remotePeerHost(std::string_view remoteAddr);
// The peer key of a connection's remote address: remotePeerHost with ":9000" (bare for IPv6).
std::string remotePeerKey(std::string_view remoteAddr);
// This node's own key, the address it heartbeats as: the advertised address unless empty or
// unspecified, else the bind address.
std::string selfAddr(const std::string& advIP, const std::string& bindIP, int port);

// Thread-safe. The capability hook runs after the mutex is released.
class PeerTables {
public:
    using CapabilityObserver = std::function<void(const std::string& key, const PeerCapability&)>;
    explicit PeerTables(const Clock& clock, CapabilityObserver observed = {})
        : clock_(clock), observed_(std::move(observed)) {}

    void setPeer(const std::string& peer, TimePoint t);
    // Keeps the first-recorded time of a known peer; a zero t records the current time.
    void addKnownPeer(const std::string& peer, TimePoint t);
    void setCapability(const std::string& peer, const PeerCapability& cap);
    // An accepted heartbeat from key: active, capability, known, statistics (surface filled
    // in from traps × ifaces when the sender left it 0).
    void recordHeartbeat(const std::string& key, const PeerCapability& cap, const std::optional<HeartbeatStats>& stats);
    // Heartbeat reply table after cleanup: active key → last accepted time.
    std::map<std::string, TimePoint> activeAfterCleanup();

    // Readers: copies. "after cleanup" readers drop what has aged out first.
    size_t PeerCount();                                 // after cleanup
    size_t KnownPeerCount() const;
    std::map<std::string, TimePoint> PeerStats();       // after cleanup
    std::vector<std::string> KnownPeers() const;
    std::map<std::string, TimePoint> KnownPeerStats() const;
    std::map<std::string, vg::PeerStats> PeerStatsDetailed();  // after cleanup
    int64_t SurfaceTotal();                             // after cleanup
    std::vector<std::string> ActivePeerKeys() const;    // no cleanup: broadcasts
    std::optional<PeerCapability> capabilityOf(const std::string& peer) const;

    // The certificate a peer key connected with (its fingerprint), and all remembered for it.
    void recordCertificate(const std::string& peer, const std::string& fingerprint);
    std::vector<std::string> certificatesOf(const std::string& peer) const;

    // From the active and known tables only; statistics and capabilities stay.
    void RemovePeer(const std::string& peer);
    void ClearPeerState();

private:
    void cleanupPeersLocked();
    bool roomForLocked(const std::string& key);  // cleans up once when a new key finds the table full

    const Clock& clock_;
    CapabilityObserver observed_;
    mutable std::mutex mu;
    std::map<std::string, TimePoint> peers;
    std::map<std::string, TimePoint> peersKnown;
    std::map<std::string, vg::PeerStats> stats;
    std::map<std::string, PeerCapability> caps;
    std::map<std::string, std::map<std::string, TimePoint>> certs;  // key → fingerprint → last seen
};

}  // namespace vg
