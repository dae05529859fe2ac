// What a received ban signal does until peer trust and federation policy take over: it is
// verified against its publisher's capability key, counted, and recorded as a local event.
// Nothing received is applied to the ban tables here.
#pragma once

#include <optional>
#include <string>

#include "core/event.hpp"
#include "mesh/signals.hpp"

namespace vg {

class EventPipeline;

// The interim ValidateBanSignal hook: the capability must pass validatePeerCapability, name
// the publisher (else "invalid_publisher_identity"), and its key must verify the signature
// (else "invalid_signature"). Every acceptance and refusal is recorded with the peer.
Status verifyReceivedBanSignal(const FederationSignals& signals, const std::string& peer, const BanSignal& s);

// The local event for a received signal; none when it names no address. A zero observedAt
// means now.
std::optional<Event> remoteMeshSignalEvent(const std::string& peer, TimePoint observedAt, const BanSignal& s,
                                           TimePoint now);
// Offers that event to the log queue without waiting (a full queue drops and counts it).
void emitRemoteMeshSignal(EventPipeline& pipeline, const Clock& clock, const std::string& peer, TimePoint observedAt,
                          const BanSignal& s);

}  // namespace vg
