// Peer trust: a score per peer key that rises with reports that prove right and decays with
// time, the level it gives, corroboration of reports from level-1 peers, and the step that
// turns an accepted report into a remote ban or an allow override.
//
// Locks: trustMu, pendingMu and the node's own locks behind TrustNodePort are never held
// together; each step takes one and releases it. A changed record is queued for the database
// under trustMu (the newest version per peer) and written by the row writer, so no report or
// heartbeat waits for SQLite, which the event writer may hold for a whole batch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"
#include "detect/ban_types.hpp"
#include "detect/enforcement_mode.hpp"
#include "mesh/wire.hpp"
#include "util/clock.hpp"

namespace vg {

class Database;
class ShutdownSignal;

// Level names shown to operators.
inline constexpr int kTrustUntrusted = 0;
inline constexpr int kTrustFederated = 1;
inline constexpr int kTrustTrusted = 2;
inline constexpr int kTrustAuthoritative = 3;
const char* trustLevelName(int level);

inline constexpr std::chrono::seconds kCorroborationWindow{600};
// Caps of the peer-fed tables: trust records (one per peer key) and addresses waiting for
// corroboration. A report beyond them is still scored against a scratch record (level 0
// unless configured) but adds no key.
inline constexpr size_t kMaxTrustRecords = 4096;
inline constexpr size_t kMaxPendingBans = 65536;

// The trust key of a peer: host and port ("https://" and any path removed, ":9000" added when
// no port is given); an IPv6 host on port 9000 is the bare address, the form the mesh keys it
// by ("[2001:db8::1]:9000" gives "2001:db8::1"). "" for blank input.
std::string normalizePeerAddr(std::string_view peer);

struct PeerTrust {
    std::string Peer;
    double Score = 0;
    int64_t Total = 0;
    int64_t Valid = 0;
    int64_t Invalid = 0;
    TimePoint LastReport{};  // zero: never
};

// An address reported by a level-1 peer, waiting for a second source.
struct PendingBan {
    std::string IP;
    std::string Reason;
    std::string JA4;
    std::string JA3;
    TimePoint FirstSeen{};
    std::map<std::string, TimePoint> Sources;  // peer key → its latest report
    // peer key → the certificate it reported with: corroboration counts certificates, so one
    // member connecting from two addresses is one source.
    std::map<std::string, std::string> SourceCerts;
};

struct TrustView {
    std::string peer;
    double score = 0;
    std::string level;
    int64_t total = 0;
    int64_t valid = 0;
    int64_t invalid = 0;
    std::string last_report;  // RFC 3339, local offset; "" when never
};
// {"peer":..,"score":..,"level":..,"total":..,"valid":..,"invalid":..,"last_report":..}
std::string encodeTrustView(const TrustView& v);

// What the trust layer needs from the node: the ban engine's remote-ban and allow-override
// operations, the protected-address rule, the live peers and the runtime-state save. The node
// implements it once at start. No call holds a lock of the node on return.
class TrustNodePort {
public:
    virtual ~TrustNodePort() = default;
    // True for an address the node must never ban on another's word: allowlisted (base
    // ranges, whitelist, trusted peers, an unexpired allow override) or one of its own.
    virtual bool isProtectedAddress(const std::string& ip) = 0;
    // The ban engine's remote ban (origin Mesh from here): single-address rule, protection,
    // the remote share of the kernel map, tables, fingerprints, kernel and consoles in one step.
    virtual RemoteBanOutcome applyRemoteBan(const RemoteBanRequest& req) = 0;
    // The node's allow override with broadcast off: a received allow travels one hop.
    virtual void allowIP(const std::string& ip, const std::string& reason, std::chrono::seconds ttl) = 0;
    // Keys of the live mesh peers; empty while the mesh server does not run.
    virtual std::vector<std::string> activeMeshPeers() = 0;
    // Writes the runtime state after a change of the authoritative list.
    virtual bool saveConfig() = 0;
    // The address this node gives its peers (bind_ip unless that is a wildcard).
    virtual std::string advertisedAddr() = 0;
};

class TrustStore {
public:
    // db may be null (nothing persisted).
    TrustStore(ConfigStore& config, const EnforcementMode& mode, Database* db, TrustNodePort& node,
               const Clock& clock);

    // Loads the records from the database; runs once, later calls return at once.
    void initTrustStore();

    // A received ban that passed the signal checks. certFingerprint identifies the delivering
    // member for corroboration ("" counts the peer key instead).
    void handleRemoteReport(const std::string& peer, const std::string& certFingerprint, TimePoint observedAt,
                            const BanSignal& signal);
    void handleRemoteReport(const std::string& peer, TimePoint observedAt, const BanSignal& signal) {
        handleRemoteReport(peer, "", observedAt, signal);
    }
    // A received allow; honoured from a level-3 peer only.
    void handleRemoteAllowReport(const std::string& peer, const std::string& ip, const std::string& reason,
                                 TimePoint observedAt, std::chrono::seconds ttl);

    // Remote bans with the enforcement mode's time; false when nothing was banned (no address,
    // or a protected one).
    bool applyRemoteBan(const std::string& ip, const std::string& reason, const std::vector<std::string>& peers,
                        const std::string& ja4, const std::string& ja3);
    bool applyRemoteBanWithTTL(const std::string& ip, const std::string& reason,
                               const std::vector<std::string>& peers, const std::string& ja4,
                               const std::string& ja3, std::chrono::seconds ttl, const std::string& category);
    std::chrono::seconds modeBanTTL() const;

    // This node's own mesh key (the address it heartbeats as, also with mesh_port) is listed.
    bool isLocalAuthoritative() const;
    bool isAuthoritativePeer(const std::string& peer) const;
    PeerTrust getOrCreateTrust(const std::string& peer);
    int trustLevel(const PeerTrust& t) const;
    int trustLevelOf(const std::string& peer) { return trustLevel(getOrCreateTrust(peer)); }

    void updateTrustOnReport(const std::string& peer, double latencyFactor);
    void updateTrustOnValidity(const std::vector<std::string>& peers, bool valid);
    double latencyScore(TimePoint observedAt) const;

    bool corroborated(const std::string& ip);
    std::vector<std::string> pendingPeers(const std::string& ip) const;
    std::optional<PendingBan> pendingFor(const std::string& ip) const;
    void removePending(const std::string& ip);

    // Every 60 s until shutdown: expirePending. Blocks; run it on a worker thread.
    void startTrustCleanup(const ShutdownSignal& shutdown);
    // Drops entries first seen more than 600 s ago; each of their sources loses once per entry.
    void expirePending();

    // Writes queued trust records until the shutdown signal, then what is still queued.
    // Blocks; run it on a worker thread.
    void startTrustRowWriter(ShutdownSignal& shutdown);
    // Writes whatever is queued on the calling thread (after the writer stopped, and tests).
    void flushTrustRows();
    size_t pendingTrustRows() const;

    std::vector<TrustView> trustSnapshot();
    void seedTrustPeers();
    // Score 0, 30, 60 or 100 for levels 0..3; other levels leave it. Counts unchanged.
    void setTrustLevel(const std::string& peer, int level);
    // Both save the runtime state when the list changed; false when that save failed.
    bool addAuthoritativePeer(const std::string& peer);
    bool removeAuthoritativePeer(const std::string& peer);
    // Forgets the peer's record, here and in the database (a revoked member).
    void removeTrust(const std::string& peer);
    size_t trustRecordCount() const;
    size_t pendingCount() const;

    uint64_t meshThreatCount() const { return meshThreats.load(); }
    std::atomic<uint64_t> meshThreats{0};

private:
    PeerTrust& recordLocked(const std::string& key);  // trustMu held; scratch_ when full
    void decayLocked(PeerTrust& t, TimePoint now) const;
    void persistLocked(const PeerTrust& t);

    ConfigStore& config_;
    const EnforcementMode& mode_;
    Database* db_;
    TrustNodePort& node_;
    const Clock& clock_;

    std::once_flag initOnce_;
    // Records waiting for the database, newest per peer (taken under trustMu, then this).
    mutable std::mutex trustRowMu;
    std::condition_variable trustRowCv;
    std::map<std::string, PeerTrust> trustRows;
    bool trustRowStopping = false;
    std::mutex trustRowApplyMu;  // one writer at a time, so a peer's versions land in order

    mutable std::mutex trustMu;
    std::unordered_map<std::string, PeerTrust> trustByPeer;
    PeerTrust scratch_;  // stands in for a record the table has no room for
    mutable std::mutex pendingMu;
    std::map<std::string, PendingBan> pendingByIP;
};

// a then b, each key once, first occurrence first.
std::vector<std::string> mergePeers(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace vg
