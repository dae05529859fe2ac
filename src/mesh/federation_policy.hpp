// Federation policy: whether a received ban signal is believed (shape, publisher identity,
// freshness and replay, per-publisher rate, signature), the trusted foreign clusters and the
// level they give their peers, and the node's two federation switches.
//
// federationReplayMu and federationLimitMu are each held for their own check only, never
// together and never with another lock.
#pragma once

#include <chrono>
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

class FederationPolicy {
public:
    FederationPolicy(ConfigStore& config, const FederationSignals& signals, ClusterIdStore& cluster,
                     TrustStore& trust, FederationNodePort& node, const Clock& clock)
        : config_(config), signals_(signals), cluster_(cluster), trust_(trust), node_(node), clock_(clock) {}

    // The ValidateBanSignal hook: the reason word on refusal, each refusal recorded once.
    Status validateTrustedNetworkSignal(const std::string& peer, const BanSignal& signal);
    Status validateSignalFreshness(const std::string& publisher, const std::string& eventID, TimePoint publishedAt);
    // The receiver's clock counts; publishedAt is not used.
    Status enforceSignalRateLimit(const std::string& publisher, TimePoint publishedAt);

    std::optional<TrustedMeshNetwork> trustedMeshNetworkPolicy(const std::string& clusterID) const;
    // The PeerCapabilityObserved hook: a listed foreign cluster's peer gets its level.
    void applyTrustedMeshNetworkPolicy(const std::string& peer, const PeerCapability& capability);

    bool trustedMeshNetworkEnabled() const { return config_.get()->trusted_mesh_network_enabled; }
    bool setTrustedNetworkSharing(bool enabled);
    bool setTrustedMeshNetwork(bool enabled);
    void applyTrustedMeshNetworkState();
    void clearRemoteNetworkState();

private:
    struct FederationLimiter {
        std::vector<TimePoint> Minute;
        std::vector<TimePoint> Burst;
    };

    ConfigStore& config_;
    const FederationSignals& signals_;
    ClusterIdStore& cluster_;
    TrustStore& trust_;
    FederationNodePort& node_;
    const Clock& clock_;

    std::mutex federationReplayMu;
    std::map<std::string, std::map<std::string, TimePoint>> federationReplay;
    std::mutex federationLimitMu;
    std::map<std::string, FederationLimiter> federationLimit;
};

}  // namespace vg
