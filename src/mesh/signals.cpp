/*
 * Builds, signs and checks federated ban signals and counts their outcomes. A signal is prepared
 * by stamping identity, time and classification, stripping fields for the classification, then
 * signing a canonical JSON form whose capability is trimmed and sorted. Verification rebuilds the
 * same canonical text and checks it against the 32-byte key in the publisher's capability.
 * FederationAudit counts accepts and rejects with relaxed atomics and keeps per-reason reject
 * counts under its own mutex.
 */
#include "mesh/signals.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg {

void FederationAudit::recordFederationAccept(const std::string& peer, const std::string& publisher) {
    // Relaxed order suffices: the counter is only read as a total and orders no other data.
    federationAccepted.fetch_add(1, std::memory_order_relaxed);
    logf("[MESH][AUDIT] accepted peer={} publisher={}", remoteText(peer), remoteText(publisher));
}

void FederationAudit::recordFederationReject(const std::string& peer, const std::string& publisher,
                                             const std::string& reason) {
    federationRejected.fetch_add(1, std::memory_order_relaxed);
    {
        // The reason map is not atomic, so it alone is guarded; the log line is written after the
        // lock is released.
        std::lock_guard lk(federationAuditMu);
        ++federationRejectReason[reason];
    }
    // The publisher is whatever the sender wrote: cut, and never a line break into the log.
    logf("[MESH][AUDIT] rejected peer={} publisher={} reason={}", remoteText(peer),
         remoteText(publisher), reason);
}

std::map<std::string, int64_t> FederationAudit::federationRejectReasonsSnapshot() const {
    std::lock_guard lk(federationAuditMu);
    return federationRejectReason;
}

PeerCapability normalizeCapability(const PeerCapability& c) {
    PeerCapability n;
    n.schema_version = trimSpace(c.schema_version);
    n.node_id = trimSpace(c.node_id);
    n.tenant_id = trimSpace(c.tenant_id);
    n.cluster_id = trimSpace(c.cluster_id);
    n.trusted_network_sharing = c.trusted_network_sharing;
    n.public_key = trimSpace(c.public_key);
    n.capabilities = c.capabilities;
    // Sorted so the canonical text, and so the signature, does not depend on the order the
    // capability names were listed in.
    std::sort(n.capabilities.begin(), n.capabilities.end());
    return n;
}

// Ed25519 public keys are 32 bytes; any other decoded length is refused.
Result<Bytes> decodeCapabilityPublicKey(const PeerCapability& c) {
    auto key = base64Decode(trimSpace(c.public_key));
    if (!key) return key.error();
    if (key->size() != 32) return Error{"invalid public key length"};
    return key;
}

// Signer and verifier both build this text, so any change to it invalidates every signature
// already issued.
std::string canonicalBanSignal(const BanSignal& s) {
    JsonWriter w;
    w.beginObject();
    writeBanSignalFields(w, s, normalizeCapability(s.capability), false);
    w.endObject();
    return w.take();
}

Result<std::string> signBanSignal(const Bytes& priv, const BanSignal& s) {
    // Accepts a 32-byte seed or the 64-byte seed-plus-public form; only the first 32 bytes are
    // used in both cases.
    if (priv.size() != 32 && priv.size() != 64) return Error{"invalid private key"};
    // The seed alone determines the key; the stored public half is not trusted here.
    Bytes seed(priv.begin(), priv.begin() + 32);
    auto sig = ed25519Sign(seed, canonicalBanSignal(s));
    if (!sig) return sig.error();
    return base64Encode(*sig);
}

bool verifyBanSignalSignature(const Bytes& pub, const BanSignal& s) {
    auto sig = base64Decode(trimSpace(s.signature));
    // Undecodable or empty signatures fail before any verification is attempted.
    if (!sig || sig->empty()) return false;
    return ed25519Verify(pub, canonicalBanSignal(s), *sig);
}

std::string newFederationEventID() {
    // 16 random bytes give a 32-character hex ID; if randomness fails, the nanosecond clock is
    // used instead.
    if (auto b = randomBytes(16)) return hexEncode(*b);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return "event-" + std::to_string(ns);
}

std::string normalizeDataClassification(const std::string& setting) {
    std::string v = toUpper(trimSpace(setting));
    // Case and padding are ignored (" l3 " gives "L3"); any other value falls back to "L2".
    if (v == "L1" || v == "L2" || v == "L3" || v == "L4") return v;
    return "L2";
}

BanSignal applyDataClassification(BanSignal s) {
    // The payload is cut to 200 first whatever the level, so a level outside L1–L4 keeps its
    // fields with only this cut.
    s.payload = sanitizePayload(s.payload, 200);
    std::string level = toUpper(trimSpace(s.data_classification));
    if (level == "L1") {
        s.reason.clear();
        s.target_ip.clear();
        s.target.clear();
        s.service.clear();
        s.interface.clear();
        s.payload.clear();
    } else if (level == "L2") {
        s.target_ip.clear();
        s.payload.clear();
    } else if (level == "L3") {
        s.payload = sanitizePayload(s.payload, 120);
    } else if (level == "L4") {
        s.payload = sanitizePayload(s.payload, 200);
    }
    return s;
}

PeerCapability FederationSignals::currentPeerCapability() const {
    auto id = identity_.currentNodeIdentity();
    std::string cluster = cluster_.GetOrGenerateClusterID();
    bool sharing = config_.get()->trusted_mesh_network_enabled;
    PeerCapability c;
    c.schema_version = "v2";
    c.node_id = id.NodeID;
    c.tenant_id = cluster;
    // Tenant and cluster carry the same cluster ID.
    c.cluster_id = cluster;
    c.trusted_network_sharing = sharing;
    c.public_key = base64Encode(id.PublicKey);
    c.capabilities = {kCapLocalProtection, kCapJA4Intelligence};
    if (sharing) c.capabilities.emplace_back(kCapTrustedNetworkSharing);
    return c;
}

Status FederationSignals::validatePeerCapability(const PeerCapability& c) const {
    auto refuse = [&](const char* reason) -> Status {
        // The peer is unknown at this layer, so the reject is logged with an empty peer.
        audit_.recordFederationReject("", c.node_id, reason);
        return Error{reason};
    };
    if (c.schema_version != "v2") return refuse(kReasonSchemaMismatch);
    if (trimSpace(c.node_id).empty()) return refuse(kReasonInvalidPublisherIdentity);
    if (!c.trusted_network_sharing) return refuse(kReasonSharingDisabled);
    auto key = decodeCapabilityPublicKey(c);
    if (!key) return refuse(kReasonInvalidPublisherIdentity);
    // Compared with node_id as sent: a padded ID does not belong to any key.
    if (deriveNodeID(*key) != c.node_id) return refuse(kReasonInvalidPublisherIdentity);
    return {};
}

std::string FederationSignals::selectedDataClassification() const {
    return normalizeDataClassification(config_.get()->security.mesh_data_classification);
}

Result<BanSignal> FederationSignals::prepareTrustedNetworkSignal(BanSignal s) const {
    // Checked first: a node that does not share signs nothing.
    if (!config_.get()->trusted_mesh_network_enabled) return Error{"sharing disabled"};
    auto id = identity_.currentNodeIdentity();
    if (auto st = validateNodeIdentity(id.NodeID, id.PublicKey, id.PrivateKey); !st) return st.error();
    s.schema_version = "v2";
    s.event_id = newFederationEventID();
    s.publisher_node_id = id.NodeID;
    s.published_at = formatRFC3339UTC(clock_.now());
    s.data_classification = selectedDataClassification();
    // Capability and classification are set before the stripping and signing, so the signature
    // covers them and the final stripped fields.
    s.capability = currentPeerCapability();
    s = applyDataClassification(std::move(s));
    auto sig = signBanSignal(id.PrivateKey, s);
    if (!sig) return sig.error();
    s.signature = std::move(*sig);
    // Counted only after signing succeeds.
    audit_.recordContributed();
    return s;
}

}  // namespace vg
