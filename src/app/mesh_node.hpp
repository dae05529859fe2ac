// The mesh as a part of the running node: the node's identity, the mesh TLS settings, the
// mesh server on the shared I/O runtime with its hooks answered by the signal checks, the
// federation policy and the trust store, the bridges for received bans, allows and peers,
// publishing of local bans, and the MeshControl port the consoles use.
//
// A node whose trusted mesh is off and that has neither mesh.tls nor a console CA runs
// without a mesh server; everything here then answers as for a mesh that does not run.
//
// Thread safety: start() and stop() run on the node's main thread; every other operation
// may be called from any thread (the ban engine may publish while start() runs). The server
// is published once in start() and only released after the I/O runtime has stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/node_config.hpp"
#include "detect/ban_ports.hpp"
#include "mesh/cluster_id.hpp"
#include "mesh/federation_policy.hpp"
#include "mesh/identity.hpp"
#include "mesh/join_tokens.hpp"
#include "mesh/mesh_control.hpp"
#include "mesh/server.hpp"
#include "mesh/signals.hpp"
#include "mesh/trust.hpp"
#include "util/clock.hpp"

namespace vg {

class Allowlist;
class BanEngine;
class EventPipeline;
class KernelFilter;
namespace console {
class LiveFeed;
}
namespace net {
class IoRuntime;
}

struct MeshNodeParts {
    NodeConfig& config;
    ClusterIdStore& cluster;
    const Clock& clock;
    TrustStore& trust;
    BanEngine& bans;
    Allowlist& allowlist;
    KernelFilter& kernel;
    EventPipeline& pipeline;
    console::LiveFeed& feed;
    net::IoRuntime& io;
    // This node's surface and addresses for outgoing heartbeats.
    std::function<HeartbeatStats()> heartbeatStats;
};

class MeshNode final : public MeshControl, public FederationNodePort {
public:
    explicit MeshNode(MeshNodeParts parts);
    ~MeshNode() override;
    MeshNode(const MeshNode&) = delete;
    MeshNode& operator=(const MeshNode&) = delete;

    // Start-up: loads or creates identity.key; a failure ends the process.
    void initIdentity();
    // Start-up: the mesh TLS settings, the server, the configured peers and the reconnect
    // worker. Fatal where the trusted mesh or a mesh.tls file asks for a mesh.
    void start();
    // Shutdown: the server stops accepting and in-flight requests get `grace` to finish.
    void stop(std::chrono::milliseconds grace);

    // The ban engine's publish step: prepares and signs the ban and hands it to a task that
    // sends it to the live peers. "sharing disabled" (and any preparation error) keeps the
    // ban on this node; without a mesh server it succeeds and sends nothing.
    Status shareBan(const BanSignalFacts& facts);

    // Bridges handed to the server.
    void handleRemoteBan(const std::string& peer, const std::string& certFingerprint, TimePoint observedAt,
                         const BanSignal& signal);
    bool certificateRevoked(const std::string& fingerprint) const;
    void handleRemoteAllow(const std::string& peer, const std::string& ip, const std::string& reason,
                           TimePoint observedAt, std::chrono::seconds ttl);

    const FederationAudit& audit() const { return audit_; }
    FederationPolicy& policy() { return policy_; }
    MeshServer* server() const { return server_.load(std::memory_order_acquire); }
    NodeIdentityState identity() const { return identity_.currentNodeIdentity(); }

    // --- MeshControl ---
    bool running() const override { return server() != nullptr; }
    int64_t peerCount() const override;
    std::map<std::string, TimePoint> peerStats() const override;
    std::optional<std::string> peerSnapshotJson() const override;
    MeshHealth health() const override;
    Status join(const std::string& peer, const std::string& token, const std::string& self) override;
    Status addPeer(const std::string& peer) override;
    void removeFromServer(const std::string& peer) override;
    bool removePeer(const std::string& peer) override;
    Status revokePeer(const std::string& peer) override;
    Status unrevokePeer(const std::string& peer) override;
    std::vector<RevokedPeer> revokedPeers() const override;
    bool isLocalAuthoritative() const override;
    void broadcastAllow(const std::string& ip, const std::string& reason, std::chrono::seconds ttl) override;
    std::vector<TrustView> trustSnapshot() override;
    void penalizePeer(const std::string& peer) override;
    Status setTrustLevel(const std::string& peer, int level) override;
    Result<JoinInvite> issueJoinToken(std::chrono::minutes lifetime) override;
    void setTrustedNetworkSharing(bool enabled) override;
    void setTrustedMeshNetwork(bool enabled) override;

    // --- FederationNodePort ---
    bool meshServerRunning() override { return running(); }
    void connectToPeer(const std::string& peer) override;
    void clearPeerState() override;
    void clearRemoteBans() override;
    void broadcastBans() override;
    void broadcastPeers() override;
    bool exchangeConfigured() override;
    bool saveConfig() override;

private:
    MeshHooks hooks();
    void postBroadcast(BanSignal signal);

    MeshNodeParts p_;
    NodeIdentityStore identity_;
    FederationAudit audit_;
    FederationSignals signals_;
    JoinTokenStore tokens_;
    FederationPolicy policy_;
    std::unique_ptr<MeshServer> serverOwner_;
    std::atomic<MeshServer*> server_{nullptr};
};

}  // namespace vg
