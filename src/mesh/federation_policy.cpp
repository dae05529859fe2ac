/*
 * Decides whether ban signals relayed by peers are believed, and sets the trust level of peers
 * from listed foreign clusters. validateTrustedNetworkSignal runs the checks that need no state
 * first, then the replay window, the two rate limits and finally records the event ID, writing
 * each refusal to the audit. Replay state maps publisher to event ID to time and is swept by age;
 * limiter state is two maps of timestamp deques, one by publisher and one by certificate. The
 * trust side reads the normalized trusted_networks from the current config on each call, and the
 * two switches update the config, save it and act through FederationNodePort.
 */
#include "mesh/federation_policy.hpp"

#include <algorithm>
#include <set>

#include "mesh/mesh_tls.hpp"
#include "util/ip.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg {

// A time equal to cutoff is kept.
std::vector<TimePoint> trimTimes(const std::vector<TimePoint>& times, TimePoint cutoff) {
    std::vector<TimePoint> out;
    for (auto t : times)
        if (!(t < cutoff)) out.push_back(t);
    return out;
}

// Valid IDs have 1 to 128 characters, an ASCII letter or digit first, then letters, digits or - .
// : _; "eu-1.prod" passes, while "" and "-eu" fail.
static bool validClusterID(const std::string& id) {
    if (id.empty() || id.size() > 128) return false;
    auto alnum = [](unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alnum(id[0])) return false;
    for (size_t i = 1; i < id.size(); ++i) {
        unsigned char c = id[i];
        if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
    }
    return true;
}

std::vector<TrustedMeshNetwork> normalizeTrustedMeshNetworks(const std::vector<TrustedMeshNetwork>& list) {
    std::vector<TrustedMeshNetwork> out;
    std::set<std::string> seen;
    for (const auto& e : list) {
        std::string id = trimSpace(e.cluster_id);
        // IDs are trimmed before validation and de-duplication, so " a" and "a" collide and the
        // earlier entry is kept.
        if (!validClusterID(id) || !seen.insert(id).second) continue;
        TrustedMeshNetwork n = e;
        n.cluster_id = id;
        // Out-of-range levels are clamped, e.g. 7 becomes 3 and -1 becomes 0.
        n.trust_level = std::clamp<int64_t>(e.trust_level, 0, 3);
        for (auto& f : n.cert_sha256) f = toLower(trimSpace(f));
        n.client_ca_file = trimSpace(n.client_ca_file);
        out.push_back(std::move(n));
    }
    // Example: {b,2}, {a,3}, {c,2} sort to a, b, c.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.trust_level != b.trust_level) return a.trust_level > b.trust_level;
        return a.cluster_id < b.cluster_id;
    });
    return out;
}

// Pins are lowered and trimmed here as well, so an un-normalized entry still matches. An entry
// with no fingerprints and no CA file never matches.
bool certificateMatchesPin(const TrustedMeshNetwork& pin, const std::string& certificatePem) {
    if (certificatePem.empty()) return false;
    if (!pin.cert_sha256.empty()) {
        const std::string fp = inspectPeerCertificate(certificatePem).fingerprint;
        for (const auto& f : pin.cert_sha256)
            if (!fp.empty() && toLower(trimSpace(f)) == fp) return true;
    }
    return !pin.client_ca_file.empty() && certificateIssuedBy(certificatePem, pin.client_ca_file);
}

Status FederationPolicy::validateTrustedNetworkSignal(const std::string& peer, const std::string& certificate,
                                                      const BanSignal& s) {
    FederationAudit& audit = signals_.audit();
    // Records the refusal in the audit and returns the same reason word as the error.
    auto refuse = [&](const char* reason) -> Status {
        audit.recordFederationReject(peer, s.publisher_node_id, reason);
        return Error{reason};
    };
    // Only a single address can be banned on a peer's word: no network, no text.
    if (s.ip.empty() || !parseIP(trimSpace(s.ip))) return refuse(kReasonInvalidPayload);
    if (s.event_id.size() > kMaxEventIDBytes) return refuse(kReasonInvalidPayload);
    // An event ID that trims to empty cannot be tracked for replay, so it is refused as a replay.
    if (trimSpace(s.event_id).empty()) return refuse(kReasonReplayDetected);
    if (s.schema_version != "v2") return refuse(kReasonSchemaMismatch);
    // validatePeerCapability records its own refusal, so its status is returned without a second
    // audit entry.
    if (auto st = signals_.validatePeerCapability(s.capability); !st) return st;  // recorded there
    if (s.publisher_node_id.empty() || s.publisher_node_id != s.capability.node_id)
        return refuse(kReasonInvalidPublisherIdentity);
    auto published = parseRFC3339(s.published_at);
    if (!published) return refuse(kReasonInvalidPayload);
    auto key = decodeCapabilityPublicKey(s.capability);
    if (!key) return refuse(kReasonInvalidPublisherIdentity);
    if (!verifyBanSignalSignature(*key, s)) return refuse(kReasonInvalidSignature);
    // Signed by the publisher it names: from here on the signal may touch state.
    if (auto st = checkWindowAndReplay(s.publisher_node_id, s.event_id, *published); !st)
        return refuse(kReasonReplayDetected);
    // The per-certificate limit applies only when the delivering connection supplied a
    // fingerprint.
    if (!certificate.empty()) {
        if (auto st = enforcePeerRateLimit(certificate); !st) return refuse(kReasonRateLimitExceeded);
    }
    if (auto st = enforceSignalRateLimit(s.publisher_node_id, *published); !st)
        return refuse(kReasonRateLimitExceeded);
    // recordEventID can still refuse, with a replay or a full-cache reason; its message becomes
    // the audited reason.
    if (auto st = recordEventID(s.publisher_node_id, s.event_id, *published); !st) return refuse(st.message().c_str());
    audit.recordFederationAccept(peer, s.publisher_node_id);
    return {};
}

std::chrono::seconds FederationPolicy::replayWindow() const {
    int64_t w = config_.get()->security.mesh_replay_window_s;
    // A non-positive configured window falls back to 300 s.
    return std::chrono::seconds(w <= 0 ? 300 : w);
}

void FederationPolicy::pruneReplayLocked(TimePoint now) {
    const TimePoint cutoff = now - replayWindow();
    for (auto it = federationReplay.begin(); it != federationReplay.end();) {
        // erase_if returns how many entries it removed, which keeps federationReplayCount equal to
        // the total across publishers.
        federationReplayCount -= std::erase_if(it->second, [&](const auto& e) { return e.second < cutoff; });
        it = it->second.empty() ? federationReplay.erase(it) : std::next(it);
    }
}

Status FederationPolicy::checkWindowAndReplay(const std::string& publisher, const std::string& eventID,
                                              TimePoint publishedAt) {
    if (trimSpace(eventID).empty() || eventID.size() > kMaxEventIDBytes) return Error{kReasonReplayDetected};
    const auto window = replayWindow();
    const TimePoint now = clock_.now();
    // The window is symmetric: with 300 s, publishedAt is accepted from now-300 s to now+300 s.
    if (publishedAt < now - window || publishedAt > now + window) return Error{kReasonReplayDetected};
    std::lock_guard lk(federationReplayMu);
    auto it = federationReplay.find(publisher);
    if (it != federationReplay.end()) {
        auto seen = it->second.find(eventID);
        // An entry older than the window counts as unseen.
        if (seen != it->second.end() && !(seen->second < now - window)) return Error{kReasonReplayDetected};
    }
    return {};
}

Status FederationPolicy::recordEventID(const std::string& publisher, const std::string& eventID,
                                       TimePoint publishedAt) {
    const TimePoint now = clock_.now();
    const TimePoint cutoff = now - replayWindow();
    std::lock_guard lk(federationReplayMu);
    // Expired IDs count as unseen already; sweeping them out once a second (or when the cache
    // is full) keeps each check a look-up instead of a walk over the publisher's IDs.
    if (federationReplayCount >= kMaxReplayEntries || now - federationReplayPrunedAt >= std::chrono::seconds(1)) {
        // The cap is checked again after the sweep; a cache still full of live IDs refuses instead
        // of evicting one.
        pruneReplayLocked(now);
        federationReplayPrunedAt = now;
    }
    if (federationReplayCount >= kMaxReplayEntries) return Error{kReasonRateLimitExceeded};
    auto& seen = federationReplay[publisher];
    // The receiver's clock dates the entry: a publisher's clock cannot keep it longer.
    auto [it, added] = seen.try_emplace(eventID, std::min(publishedAt, now));
    // checkWindowAndReplay released the lock, so a concurrent signal with the same ID may have
    // been recorded since; this re-check refuses it. Example: a publishedAt of now+200 s is stored
    // as now, so the entry expires 300 s from now.
    if (!added) {
        if (!(it->second < cutoff)) return Error{kReasonReplayDetected};
        // An expired entry is reused and re-dated; the count is unchanged because no entry was
        // added.
        it->second = std::min(publishedAt, now);
        return {};
    }
    ++federationReplayCount;
    return {};
}

Status FederationPolicy::validateSignalFreshness(const std::string& publisher, const std::string& eventID,
                                                 TimePoint publishedAt) {
    if (auto st = checkWindowAndReplay(publisher, eventID, publishedAt); !st) return st;
    return recordEventID(publisher, eventID, publishedAt);
}

size_t FederationPolicy::replayEntries() const {
    std::lock_guard lk(federationReplayMu);
    return federationReplayCount;
}

size_t FederationPolicy::limiterKeys() const {
    std::lock_guard lk(federationLimitMu);
    return federationLimit.size() + federationPeerLimit.size();
}

// Sliding windows of 60 s and 10 s: a call passes only when both deques are under their limits,
// and a refused call records nothing. With 120 and 20, the 21st signal within 10 s is refused
// until the oldest is 10 s old.
Status FederationPolicy::takeAllowance(std::map<std::string, FederationLimiter>& table, const std::string& key,
                                       int64_t perMin, int64_t burst) {
    const TimePoint now = clock_.now();
    auto trim = [&](FederationLimiter& l) {
        auto drop = [](std::deque<TimePoint>& q, TimePoint cutoff) {
            while (!q.empty() && q.front() < cutoff) q.pop_front();
        };
        drop(l.Minute, now - std::chrono::seconds(60));
        drop(l.Burst, now - std::chrono::seconds(10));
    };
    std::lock_guard lk(federationLimitMu);
    auto it = table.find(key);
    if (it == table.end()) {
        // A new key in a full table first triggers a sweep that drops keys with an empty minute
        // window; if the table is still full, the key is refused.
        if (table.size() >= kMaxLimiterKeys) {
            // Keys with nothing in their minute hold no allowance worth keeping.
            for (auto e = table.begin(); e != table.end();) {
                trim(e->second);
                e = e->second.Minute.empty() ? table.erase(e) : std::next(e);
            }
            if (table.size() >= kMaxLimiterKeys) return Error{kReasonRateLimitExceeded};
        }
        it = table.try_emplace(key).first;
    }
    FederationLimiter& l = it->second;
    trim(l);
    if (static_cast<int64_t>(l.Minute.size()) < perMin && static_cast<int64_t>(l.Burst.size()) < burst) {
        l.Minute.push_back(now);
        l.Burst.push_back(now);
        return {};
    }
    return Error{kReasonRateLimitExceeded};
}

Status FederationPolicy::enforceSignalRateLimit(const std::string& publisher, TimePoint) {
    auto cfg = config_.get();
    // Non-positive settings fall back to 120 per minute and 20 per 10 s.
    const int64_t perMin = cfg->security.mesh_event_rate_limit_per_min <= 0 ? 120 : cfg->security.mesh_event_rate_limit_per_min;
    const int64_t burst = cfg->security.mesh_event_burst <= 0 ? 20 : cfg->security.mesh_event_burst;
    return takeAllowance(federationLimit, publisher, perMin, burst);
}

Status FederationPolicy::enforcePeerRateLimit(const std::string& certificate) {
    auto cfg = config_.get();
    const int64_t perMin = cfg->security.mesh_peer_rate_limit_per_min <= 0 ? 120 : cfg->security.mesh_peer_rate_limit_per_min;
    const int64_t burst = cfg->security.mesh_peer_burst <= 0 ? 20 : cfg->security.mesh_peer_burst;
    return takeAllowance(federationPeerLimit, certificate, perMin, burst);
}

// Normalizes the whole configured list on each call and returns the first entry with the trimmed
// ID; an empty ID matches nothing.
std::optional<TrustedMeshNetwork> FederationPolicy::trustedMeshNetworkPolicy(const std::string& clusterID) const {
    const std::string id = trimSpace(clusterID);
    if (id.empty()) return std::nullopt;
    for (const auto& e : normalizeTrustedMeshNetworks(config_.get()->mesh.trusted_networks))
        if (e.cluster_id == id) return e;
    return std::nullopt;
}

void FederationPolicy::applyTrustedMeshNetworkPolicy(const std::string& peer, const PeerCapability& capability,
                                                     const std::string& certificatePem) {
    const std::string cluster = trimSpace(capability.cluster_id);
    if (cluster.empty()) return;
    const std::string own = trimSpace(cluster_.GetOrGenerateClusterID());
    // Peers claiming this node's own cluster are left as they are.
    if (!own.empty() && own == cluster) return;
    auto policy = trustedMeshNetworkPolicy(cluster);
    if (!policy) return;
    // The cluster ID is only claimed (a heartbeat's capability is not signed); a pin makes
    // the level depend on what the connection proved instead.
    if (policy->pinned() && !certificateMatchesPin(*policy, certificatePem)) return;
    const std::string key = normalizePeerAddr(peer);
    if (key.empty()) return;
    // Authoritative membership follows the level: lowering a listed cluster's level below
    // authoritative removes its peer from that set.
    if (policy->trust_level == kTrustAuthoritative)
        trust_.addAuthoritativePeer(key);
    else
        trust_.removeAuthoritativePeer(key);
    trust_.setTrustLevel(key, static_cast<int>(policy->trust_level));
}

bool FederationPolicy::setTrustedNetworkSharing(bool enabled) {
    // Turning sharing on also turns the exchange on when one is configured; turning it off leaves
    // the exchange as it is. The config is saved only when the sharing flag itself changed.
    const bool exchangeOn = enabled && node_.exchangeConfigured();
    bool changed = false;
    config_.update([&](Config& c) {
        if (exchangeOn) c.exchange.enabled = true;
        changed = c.trusted_network_sharing_enabled != enabled;
        c.trusted_network_sharing_enabled = enabled;
    });
    if (!changed) return false;
    node_.saveConfig();
    return true;
}

bool FederationPolicy::setTrustedMeshNetwork(bool enabled) {
    bool changed = false;
    config_.update([&](Config& c) {
        changed = c.trusted_mesh_network_enabled != enabled;
        c.trusted_mesh_network_enabled = enabled;
    });
    if (changed) node_.saveConfig();
    // The state is applied even when the flag was already set, so a repeated call reconnects peers
    // again.
    applyTrustedMeshNetworkState();
    return changed;
}

void FederationPolicy::applyTrustedMeshNetworkState() {
    auto cfg = config_.get();
    if (!cfg->trusted_mesh_network_enabled) {
        clearRemoteNetworkState();
        return;
    }
    // Reconnects to every non-blank configured peer, but only while the mesh server runs.
    if (!node_.meshServerRunning()) return;
    for (const auto& p : cfg->mesh.peers)
        if (!trimSpace(p).empty()) node_.connectToPeer(p);
}

void FederationPolicy::clearRemoteNetworkState() {
    // Remote bans are cleared first, then peer state if the server runs, and both tables are then
    // broadcast.
    node_.clearRemoteBans();
    if (node_.meshServerRunning()) node_.clearPeerState();
    node_.broadcastBans();
    node_.broadcastPeers();
}

}  // namespace vg
