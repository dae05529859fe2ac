#include "mesh/federation_policy.hpp"

#include <algorithm>
#include <set>

#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg {

std::vector<TimePoint> trimTimes(const std::vector<TimePoint>& times, TimePoint cutoff) {
    std::vector<TimePoint> out;
    for (auto t : times)
        if (!(t < cutoff)) out.push_back(t);
    return out;
}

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
        if (!validClusterID(id) || !seen.insert(id).second) continue;
        out.push_back({id, std::clamp<int64_t>(e.trust_level, 0, 3)});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.trust_level != b.trust_level) return a.trust_level > b.trust_level;
        return a.cluster_id < b.cluster_id;
    });
    return out;
}

Status FederationPolicy::validateTrustedNetworkSignal(const std::string& peer, const BanSignal& s) {
    FederationAudit& audit = signals_.audit();
    auto refuse = [&](const char* reason) -> Status {
        audit.recordFederationReject(peer, s.publisher_node_id, reason);
        return Error{reason};
    };
    if (s.ip.empty()) return refuse(kReasonInvalidPayload);
    if (s.schema_version != "v2") return refuse(kReasonSchemaMismatch);
    if (auto st = signals_.validatePeerCapability(s.capability); !st) return st;  // recorded there
    if (s.publisher_node_id.empty() || s.publisher_node_id != s.capability.node_id)
        return refuse(kReasonInvalidPublisherIdentity);
    auto published = parseRFC3339(s.published_at);
    if (!published) return refuse(kReasonInvalidPayload);
    if (auto st = validateSignalFreshness(s.publisher_node_id, s.event_id, *published); !st)
        return refuse(kReasonReplayDetected);
    if (auto st = enforceSignalRateLimit(s.publisher_node_id, *published); !st)
        return refuse(kReasonRateLimitExceeded);
    auto key = decodeCapabilityPublicKey(s.capability);
    if (!key) return refuse(kReasonInvalidPublisherIdentity);
    if (!verifyBanSignalSignature(*key, s)) return refuse(kReasonInvalidSignature);
    audit.recordFederationAccept(peer, s.publisher_node_id);
    return {};
}

Status FederationPolicy::validateSignalFreshness(const std::string& publisher, const std::string& eventID,
                                                 TimePoint publishedAt) {
    if (trimSpace(eventID).empty()) return Error{kReasonReplayDetected};
    int64_t w = config_.get()->security.mesh_replay_window_s;
    const std::chrono::seconds window(w <= 0 ? 300 : w);
    const TimePoint now = clock_.now();
    if (publishedAt < now - window || publishedAt > now + window) return Error{kReasonReplayDetected};
    std::lock_guard lk(federationReplayMu);
    auto& seen = federationReplay[publisher];
    std::erase_if(seen, [&](const auto& e) { return e.second < now - window; });
    if (!seen.emplace(eventID, publishedAt).second) return Error{kReasonReplayDetected};
    return {};
}

Status FederationPolicy::enforceSignalRateLimit(const std::string& publisher, TimePoint) {
    auto cfg = config_.get();
    const int64_t perMin = cfg->security.mesh_event_rate_limit_per_min <= 0 ? 120 : cfg->security.mesh_event_rate_limit_per_min;
    const int64_t burst = cfg->security.mesh_event_burst <= 0 ? 20 : cfg->security.mesh_event_burst;
    const TimePoint now = clock_.now();
    std::lock_guard lk(federationLimitMu);
    auto& l = federationLimit[publisher];
    l.Minute = trimTimes(l.Minute, now - std::chrono::seconds(60));
    l.Burst = trimTimes(l.Burst, now - std::chrono::seconds(10));
    if (static_cast<int64_t>(l.Minute.size()) < perMin && static_cast<int64_t>(l.Burst.size()) < burst) {
        l.Minute.push_back(now);
        l.Burst.push_back(now);
        return {};
    }
    return Error{kReasonRateLimitExceeded};
}

std::optional<TrustedMeshNetwork> FederationPolicy::trustedMeshNetworkPolicy(const std::string& clusterID) const {
    const std::string id = trimSpace(clusterID);
    if (id.empty()) return std::nullopt;
    for (const auto& e : normalizeTrustedMeshNetworks(config_.get()->mesh.trusted_networks))
        if (e.cluster_id == id) return e;
    return std::nullopt;
}

void FederationPolicy::applyTrustedMeshNetworkPolicy(const std::string& peer, const PeerCapability& capability) {
    const std::string cluster = trimSpace(capability.cluster_id);
    if (cluster.empty()) return;
    const std::string own = trimSpace(cluster_.GetOrGenerateClusterID());
    if (!own.empty() && own == cluster) return;
    auto policy = trustedMeshNetworkPolicy(cluster);
    if (!policy) return;
    const std::string key = normalizePeerAddr(peer);
    if (key.empty()) return;
    if (policy->trust_level == kTrustAuthoritative)
        trust_.addAuthoritativePeer(key);
    else
        trust_.removeAuthoritativePeer(key);
    trust_.setTrustLevel(key, static_cast<int>(policy->trust_level));
}

bool FederationPolicy::setTrustedNetworkSharing(bool enabled) {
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
    applyTrustedMeshNetworkState();
    return changed;
}

void FederationPolicy::applyTrustedMeshNetworkState() {
    auto cfg = config_.get();
    if (!cfg->trusted_mesh_network_enabled) {
        clearRemoteNetworkState();
        return;
    }
    if (!node_.meshServerRunning()) return;
    for (const auto& p : cfg->mesh.peers)
        if (!trimSpace(p).empty()) node_.connectToPeer(p);
}

void FederationPolicy::clearRemoteNetworkState() {
    node_.clearRemoteBans();
    if (node_.meshServerRunning()) node_.clearPeerState();
    node_.broadcastBans();
    node_.broadcastPeers();
}

}  // namespace vg
