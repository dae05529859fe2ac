// Federation policy: whether a received ban signal is believed (shape, publisher identity,
// freshness and replay, per-publisher rate, signature), the trusted foreign clusters and the
// level they give their peers, and the node's two federation switches.
//
// Every table here is keyed by strings a peer chooses (publisher IDs, event IDs, certificates),
// so each is filled only after the signature verified, pruned by age and capped in size: a
// forged signal costs one verification and changes no state.
//
// federationReplayMu and federationLimitMu are each held for their own check only, never
// together and never with another lock.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "mesh/signals.hpp"
#include "mesh/trust.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace vg {

inline constexpr const char* kReasonInvalidPayload = "invalid_payload";
inline constexpr const char* kReasonReplayDetected = "replay_detected";
inline constexpr const char* kReasonRateLimitExceeded = "rate_limit_exceeded";
inline constexpr const char* kReasonInvalidSignature = "invalid_signature";

// The longest event_id accepted (ours are 32 hex digits).
inline constexpr size_t kMaxEventIDBytes = 64;
// Caps of the peer-keyed tables. A full table refuses new keys ("rate_limit_exceeded") rather
// than forgetting live ones: a forgotten event ID could be replayed.
inline constexpr size_t kMaxReplayEntries = 65536;
inline constexpr size_t kMaxLimiterKeys = 8192;

// What the policy needs from the node beyond the trust store.
class FederationNodePort {
public:
    virtual ~FederationNodePort() = default;
    virtual bool meshServerRunning() = 0;
    virtual void connectToPeer(const std::string& peer) = 0;  // starts its own task
    virtual void clearPeerState() = 0;                       // the mesh server's peer tables
    // Empties the remote-ban table and its sources (remoteBanMu).
    virtual void clearRemoteBans() = 0;
    virtual void broadcastBans() = 0;
    virtual void broadcastPeers() = 0;
    virtual bool exchangeConfigured() = 0;
    virtual bool saveConfig() = 0;
};

// Keeps the times not before cutoff, in order.
std::vector<TimePoint> trimTimes(const std::vector<TimePoint>& times, TimePoint cutoff);
// Valid unique IDs (first wins), levels clamped to 0..3, highest level first then ID.
std::vector<TrustedMeshNetwork> normalizeTrustedMeshNetworks(const std::vector<TrustedMeshNetwork>& list);
// Whether the certificate (PEM) satisfies the entry's pin: one of its fingerprints, or its CA.
bool certificateMatchesPin(const TrustedMeshNetwork& pin, const std::string& certificatePem);

class FederationPolicy {
public:
    FederationPolicy(ConfigStore& config, const FederationSignals& signals, ClusterIdStore& cluster,
                     TrustStore& trust, FederationNodePort& node, const Clock& clock)
        : config_(config), signals_(signals), cluster_(cluster), trust_(trust), node_(node), clock_(clock) {}

    // The ValidateBanSignal hook: the reason word on refusal, each refusal recorded once.
    // certificate is the fingerprint of the delivering connection's client certificate.
    // Order: shape, capability, publisher, signature; only then the replay cache and the
    // limiters, so nothing a forger sends reaches a table.
    Status validateTrustedNetworkSignal(const std::string& peer, const std::string& certificate,
                                        const BanSignal& signal);
    // Window check, then records the event ID (per publisher).
    Status validateSignalFreshness(const std::string& publisher, const std::string& eventID, TimePoint publishedAt);
    // The receiver's clock counts; publishedAt is not used.
    Status enforceSignalRateLimit(const std::string& publisher, TimePoint publishedAt);
    // Accepted signals per delivering certificate (security.mesh_peer_rate_limit_per_min,
    // default 120, and security.mesh_peer_burst per 10 s, default 20): the publisher
    // defaults, so an honest node (one publisher per certificate) meets no new limit, while
    // minting publishers no longer multiplies a member's allowance.
    Status enforcePeerRateLimit(const std::string& certificate);
    size_t replayEntries() const;
    size_t limiterKeys() const;

    std::optional<TrustedMeshNetwork> trustedMeshNetworkPolicy(const std::string& clusterID) const;
    // A listed foreign cluster's peer gets its level. A pinned entry applies only when the
    // connection's certificate (PEM) matches one of its fingerprints or chains to its CA.
    void applyTrustedMeshNetworkPolicy(const std::string& peer, const PeerCapability& capability,
                                       const std::string& certificatePem = {});

    bool trustedMeshNetworkEnabled() const { return config_.get()->trusted_mesh_network_enabled; }
    bool setTrustedNetworkSharing(bool enabled);
    bool setTrustedMeshNetwork(bool enabled);
    void applyTrustedMeshNetworkState();
    void clearRemoteNetworkState();

private:
    // Times in the order they were taken (the receiver's clock), so trimming pops the front.
    struct FederationLimiter {
        std::deque<TimePoint> Minute;
        std::deque<TimePoint> Burst;
    };

    ConfigStore& config_;
    const FederationSignals& signals_;
    ClusterIdStore& cluster_;
    TrustStore& trust_;
    FederationNodePort& node_;
    const Clock& clock_;

    Status checkWindowAndReplay(const std::string& publisher, const std::string& eventID, TimePoint publishedAt);
    Status recordEventID(const std::string& publisher, const std::string& eventID, TimePoint publishedAt);
    void pruneReplayLocked(TimePoint now);  // federationReplayMu held
    std::chrono::seconds replayWindow() const;
    Status takeAllowance(std::map<std::string, FederationLimiter>& table, const std::string& key, int64_t perMin,
                         int64_t burst);

    mutable std::mutex federationReplayMu;
    std::map<std::string, std::map<std::string, TimePoint>> federationReplay;
    size_t federationReplayCount = 0;
    TimePoint federationReplayPrunedAt{};
    mutable std::mutex federationLimitMu;
    std::map<std::string, FederationLimiter> federationLimit;
    std::map<std::string, FederationLimiter> federationPeerLimit;  // by certificate
};

}  // namespace vg
