/*
 * Connects the exchange runtime to the node's ban engine, enforcement mode and cluster-ID store,
 * and gives the console the ExchangeControl view of that runtime. Feed records arrive through
 * NodeExchangePort::applyRemoteBanWithTTL, which builds a RemoteBanRequest with origin Exchange,
 * passes it to the ban engine and logs the outcome. NodeExchange builds the port and the runtime
 * from the same parts. start launches the sync loop, and stop is guarded by an atomic flag, so the
 * destructor's call after an explicit stop does nothing. Health and provisioning read the current
 * configuration snapshot, and provisioning also reads the identity source.
 */
#include "app/exchange_node.hpp"

#include "core/log.hpp"
#include "exchange/exchange_config.hpp"
#include "fingerprint/tls_fingerprint.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace vg {

void NodeExchangePort::applyRemoteBanWithTTL(const std::string& ip, const std::string& reason,
                                             const std::vector<std::string>& sources, const std::string& ja4,
                                             const std::string& ja3, std::chrono::seconds ttl,
                                             const std::string& category) {
    // The JA4 and JA3 values are normalised here, so the ban engine only receives them in
    // normalised form.
    RemoteBanRequest req{.ip = ip,
                         .ttl = ttl,
                         .sources = {},
                         .meta = BanMeta{normalizeJA4(ja4), normalizeJA3Key(ja3), reason, category},
                         .origin = RemoteBanOrigin::Exchange};
    // Each source is trimmed, and blank or whitespace-only entries are dropped before insertion.
    for (const auto& s : sources)
        if (std::string k = trimSpace(s); !k.empty()) req.sources.insert(std::move(k));
    const RemoteBanOutcome outcome = p_.bans.applyRemoteBan(req);
    // Feed texts are the exchange's: cut and cleaned before they reach the log.
    const std::string shownIP = remoteText(ip);
    // Only an applied ban logs the feed's reason text. Every other outcome is logged by its name,
    // so a refusal still shows why it happened.
    if (outcome == RemoteBanOutcome::Applied)
        logf("[CORVANE] feed ban applied ip={} reason={}", shownIP, remoteText(reason));
    else
        logf("[CORVANE] feed ban refused ip={} outcome={}", shownIP, remoteBanOutcomeName(outcome));
}

bool NodeExchangePort::isProtectedAddress(const std::string& ip) { return p_.bans.isProtectedAddress(ip); }

int NodeExchangePort::enforcementMode() { return p_.mode.Mode(); }

std::string NodeExchangePort::clusterID() { return p_.cluster.GetOrGenerateClusterID(); }

NodeExchange::NodeExchange(ExchangeNodeParts parts, ExchangeHttpSettings http)
    : parts_(parts), port_(parts), runtime_(parts.config, port_, parts.clock, std::move(http)) {}

void NodeExchange::start(WorkerGroup& workers, ShutdownSignal& shutdown) {
    runtime_.startExchangeSyncLoop(workers, shutdown);
}

void NodeExchange::stop() {
    // exchange returns the previous value. The first call sees false and stops the runtime; later
    // calls, including the destructor's, return at once.
    if (stopped_.exchange(true)) return;
    runtime_.stop();
}

namespace {

std::string clusterViewsJson(const std::vector<exchangeClusterView>& views) {
    JsonWriter w;
    w.beginArray();
    for (const auto& v : views)
        w.beginObject()
            .field("cluster_id", v.cluster_id)
            .field("last_seen", v.last_seen)
            .field("trusted", v.trusted)
            .endObject();
    w.endArray();
    return w.take();
}

}  // namespace

ExchangeHealth NodeExchange::health() const {
    // One configuration snapshot supplies both the configured flag and the trusted-cluster list,
    // so the two always agree.
    const auto cfg = parts_.config.get();
    ExchangeHealth h;
    h.configured = exchangeConfigured(cfg->exchange);
    h.connected = runtime_.exchangeConnected();
    h.trustedClusters = normalizeClusterIDs(cfg->exchange.trusted_clusters);
    h.knownClustersJson = clusterViewsJson(runtime_.exchangeClusterSnapshot());
    const ExchangeStatusSnapshot s = runtime_.exchangeStatusSnapshot();
    h.status = s.status;
    h.lastPush = s.last_push;
    h.lastPull = s.last_pull;
    h.lastHeartbeat = s.last_heartbeat;
    return h;
}

Result<ExchangeNodeIdentity> NodeExchange::provisioningIdentity() const {
    // Without an identity source, a default-constructed state is checked instead.
    const NodeIdentityState id = identity_ ? identity_() : NodeIdentityState{};
    if (!id.established()) return Error{"node identity not established"};
    return ExchangeNodeIdentity{id.NodeID, parts_.config.get()->node_name, parts_.cluster.GetOrGenerateClusterID(),
                                id.PublicKey};
}

Status NodeExchange::bootstrapExchange() {
    auto id = provisioningIdentity();
    if (!id) return id.error();
    return runtime_.provisionExchangeCredentials(*id);
}

}  // namespace vg
