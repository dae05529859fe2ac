// Capabilities and signed ban signals: the capability this node presents, the checks on a
// peer's, the canonical signed form of a BanSignal, Ed25519 signing and verification, data
// classification of outgoing signals, and the federation counters with their audit lines.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "core/config.hpp"
#include "mesh/cluster_id.hpp"
#include "mesh/identity.hpp"
#include "mesh/wire.hpp"
#include "util/clock.hpp"

namespace vg {

// Capability names.
inline constexpr const char* kCapLocalProtection = "local_protection";
inline constexpr const char* kCapJA4Intelligence = "ja4_intelligence";
inline constexpr const char* kCapTrustedNetworkSharing = "trusted_network_sharing";

// Reason words: error texts, 403 bodies and counter keys at once.
inline constexpr const char* kReasonSchemaMismatch = "schema_mismatch";
inline constexpr const char* kReasonInvalidPublisherIdentity = "invalid_publisher_identity";
inline constexpr const char* kReasonSharingDisabled = "sharing_disabled";

// Federation counters, never reset while the process runs. Thread-safe.
class FederationAudit {
public:
    // Counts and logs "[MESH][AUDIT] accepted peer=%s publisher=%s".
    void recordFederationAccept(const std::string& peer, const std::string& publisher);
    // Counts the refusal and its reason; logs "[MESH][AUDIT] rejected peer=%s publisher=%s reason=%s".
    void recordFederationReject(const std::string& peer, const std::string& publisher, const std::string& reason);
    void recordContributed() { federationContributed.fetch_add(1, std::memory_order_relaxed); }
    std::map<std::string, int64_t> federationRejectReasonsSnapshot() const;

    int64_t accepted() const { return federationAccepted.load(std::memory_order_relaxed); }
    int64_t rejected() const { return federationRejected.load(std::memory_order_relaxed); }
    int64_t contributed() const { return federationContributed.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> federationAccepted{0};
    std::atomic<int64_t> federationRejected{0};
    std::atomic<int64_t> federationContributed{0};
    mutable std::mutex federationAuditMu;
    std::map<std::string, int64_t> federationRejectReason;
};

// Trims the text fields and sorts a copy of `capabilities` (byte order).
PeerCapability normalizeCapability(const PeerCapability& c);
// The trimmed standard-base64 public key; "invalid public key length" unless 32 bytes.
Result<Bytes> decodeCapabilityPublicKey(const PeerCapability& c);
// The signed byte form: every BanSignal key but `signature`, strings exactly as carried, the
// capability normalised. Our encoder cannot fail, so this returns the bytes directly.
std::string canonicalBanSignal(const BanSignal& s);
// Standard base64 (88 characters) of the Ed25519 signature over the canonical form. priv is
// the 64-byte private key (or its 32-byte seed).
Result<std::string> signBanSignal(const Bytes& priv, const BanSignal& s);
bool verifyBanSignalSignature(const Bytes& pub, const BanSignal& s);
// 32 lowercase hex digits, or "event-<unix nanoseconds>" if the random source fails.
std::string newFederationEventID();
// "L1".."L4"; anything else is "L2".
std::string normalizeDataClassification(const std::string& setting);
// Empties or cuts fields by the signal's own data_classification.
BanSignal applyDataClassification(BanSignal s);

// The capability and signal operations that read the node's identity, cluster and settings.
class FederationSignals {
public:
    FederationSignals(const ConfigStore& config, const NodeIdentityStore& identity, ClusterIdStore& cluster,
                      FederationAudit& audit, const Clock& clock)
        : config_(config), identity_(identity), cluster_(cluster), audit_(audit), clock_(clock) {}

    PeerCapability currentPeerCapability() const;
    // Checks in order; the first failure is recorded and its reason word returned.
    Status validatePeerCapability(const PeerCapability& c) const;
    std::string selectedDataClassification() const;
    // Fills, classifies and signs a local ban for the mesh. Errors: "sharing disabled", the
    // identity's validation error, a signing failure.
    Result<BanSignal> prepareTrustedNetworkSignal(BanSignal base) const;

    FederationAudit& audit() const { return audit_; }

private:
    const ConfigStore& config_;
    const NodeIdentityStore& identity_;
    ClusterIdStore& cluster_;
    FederationAudit& audit_;
    const Clock& clock_;
};

}  // namespace vg
