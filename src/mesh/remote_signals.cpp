#include "mesh/remote_signals.hpp"

#include "detect/event_pipeline.hpp"
#include "fingerprint/tls_fingerprint.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg {

Status verifyReceivedBanSignal(const FederationSignals& signals, const std::string& peer, const BanSignal& s) {
    FederationAudit& audit = signals.audit();
    if (auto st = signals.validatePeerCapability(s.capability); !st) return st;  // recorded there
    auto refuse = [&](const char* reason) -> Status {
        audit.recordFederationReject(peer, s.publisher_node_id, reason);
        return Error{reason};
    };
    if (trimSpace(s.publisher_node_id) != trimSpace(s.capability.node_id)) return refuse(kReasonInvalidPublisherIdentity);
    auto key = decodeCapabilityPublicKey(s.capability);
    if (!key) return refuse(kReasonInvalidPublisherIdentity);
    if (!verifyBanSignalSignature(*key, s)) return refuse("invalid_signature");
    audit.recordFederationAccept(peer, s.publisher_node_id);
    return {};
}

std::optional<Event> remoteMeshSignalEvent(const std::string& peer, TimePoint observedAt, const BanSignal& s,
                                           TimePoint now) {
    if (s.ip.empty()) return std::nullopt;
    // Every text here is the sender's: cut and cleaned like a payload before it is stored,
    // shown or logged. A time in the future is the sender's claim too.
    Event e;
    e.timestamp = formatRFC3339Local(observedAt == kZeroTime || observedAt > now ? now : observedAt);
    e.attacker = remoteText(s.ip);
    e.target_ip = remoteText(s.target_ip);
    e.target = remoteText(s.target);
    e.service = remoteText(s.service);
    e.node = remoteText(peer);
    e.type = s.event_type.empty() ? "MESH_INTEL" : remoteText(s.event_type);
    e.payload = remoteText(s.payload.empty() ? s.reason : s.payload);
    e.entropy = 0;
    e.interface = "mesh";
    e.ja4 = receivedJA4(s.ja4);
    e.ja3 = normalizeJA3Key(s.ja3);
    if (e.ja4.empty() && !e.ja3.empty()) {
        e.tls_fingerprint_family = e.tls_fingerprint_version = "ja3";
        e.tls_fingerprint_confidence = 70;
    } else {
        e.tls_fingerprint_family = e.tls_fingerprint_version = "ja4";
        e.tls_fingerprint_confidence = 100;
    }
    // A report, not an observation of ours: it is recorded and shown, never analysed.
    e.remoteReport = true;
    return e;
}

void emitRemoteMeshSignal(EventPipeline& pipeline, const Clock& clock, const std::string& peer, TimePoint observedAt,
                          const BanSignal& s) {
    if (auto e = remoteMeshSignalEvent(peer, observedAt, s, clock.now())) pipeline.offerEvent(std::move(*e));
}

}  // namespace vg
