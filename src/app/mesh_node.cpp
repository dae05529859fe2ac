/*
 * Builds the mesh into the running node. The constructor creates the identity store, signal
 * checks, join-token store and federation policy over the shared configuration and clock, and
 * hooks() answers the server's questions through those members. start uses the mesh TLS settings
 * to decide whether a server runs at all, and publishes the server pointer atomically once it has
 * started. The MeshControl and FederationNodePort methods check server() first and answer as for a
 * stopped mesh when it is null. Received bans go to the event pipeline and then the trust store.
 * Local bans are signed on the caller's thread and broadcast from the I/O runtime. Peer-list
 * changes are written to the config store, saved, and announced on the console feed.
 */
#include "app/mesh_node.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

#include "console/live_feed.hpp"
#include "core/log.hpp"
#include "detect/allowlist.hpp"
#include "detect/ban_engine.hpp"
#include "detect/event_pipeline.hpp"
#include "exchange/exchange_config.hpp"
#include "kernel/kernel_filter.hpp"
#include "mesh/mesh_tls.hpp"
#include "mesh/peer_view.hpp"
#include "mesh/remote_signals.hpp"
#include "net/io_runtime.hpp"
#include "net/url.hpp"
#include "util/text.hpp"

namespace vg {

using namespace std::chrono_literals;

namespace {

// A peer is online for the health figures while its last contact is at most this old.
constexpr auto kOnlineAge = 60s;

}  // namespace

// The initialisers run in declaration order: identity_, audit_, signals_, tokens_, policy_.
// signals_ needs identity_ and audit_, and policy_ needs signals_, so each is built before the
// member that uses it.
MeshNode::MeshNode(MeshNodeParts parts)
    : p_(std::move(parts)),
      identity_("identity.key", &p_.clock),
      signals_(p_.config.store(), identity_, p_.cluster, audit_, p_.clock),
      tokens_("", &p_.clock),
      policy_(p_.config.store(), signals_, p_.cluster, p_.trust, *this, p_.clock) {}

MeshNode::~MeshNode() = default;

void MeshNode::initIdentity() { initNodeIdentity(identity_); }

MeshHooks MeshNode::hooks() {
    MeshHooks h;
    // Every hook captures this. The server that calls them is held in serverOwner_, a member of
    // this object.
    h.SharingEnabled = [this] { return policy_.trustedMeshNetworkEnabled(); };
    h.LocalPeerCapability = [this] { return signals_.currentPeerCapability(); };
    h.ValidateJoinToken = [this](const std::string& token) { return tokens_.validateAndUseJoinToken(token); };
    h.ValidatePeerCapability = [this](const PeerCapability& c) { return signals_.validatePeerCapability(c); };
    h.ValidateBanSignal = [this](const std::string& peer, const std::string& cert, const BanSignal& s) {
        return policy_.validateTrustedNetworkSignal(peer, cert, s);
    };
    h.PeerCapabilityObserved = [this](const std::string& peer, const PeerCapability& c, const std::string& pem) {
        policy_.applyTrustedMeshNetworkPolicy(peer, c, pem);
    };
    h.CertificateRevoked = [this](const std::string& fingerprint) { return certificateRevoked(fingerprint); };
    return h;
}

void MeshNode::start() {
    const auto cfg = p_.config.get();
    const int port = cfg->effectiveMeshPort();
    logf("[Vellgrid][Mesh] Starting trusted network controller...");
    logf("[MESH] Controller listening at {}:{}", cfg->bind_ip, port);

    // The same advertised address goes to both the TLS setup and the server options, so the two
    // agree.
    const std::string advertised = p_.kernel.advertiseAddr(cfg->bind_ip);
    auto tls = meshTLSConfigs(*cfg, cfg->trusted_mesh_network_enabled, advertised);
    if (!tls) {
        // When meshTLSRequired holds, the failure is fatal. Otherwise the node goes on without a
        // server, and server() stays null.
        if (meshTLSRequired(*cfg)) fatalf("[Mesh] TLS setup failed: {}", tls.message());
        // Nothing asked for a mesh: a node without mesh certificates keeps running alone.
        logf("[MESH] Mesh server not started (trusted mesh off, no mesh TLS): {}", tls.message());
        return;
    }

    MeshServerOptions opts;
    opts.bindIP = cfg->bind_ip;
    opts.advIP = advertised;
    opts.port = port;
    opts.serverTls = tls->server;
    opts.clientTls = tls->client;
    // The server gives observedAt last, but the bridge takes it before the signal, so the
    // arguments are reordered here.
    opts.onBan = [this](const std::string& peer, const std::string& cert, const BanSignal& s, TimePoint observedAt) {
        handleRemoteBan(peer, cert, observedAt, s);
    };
    opts.onAllow = [this](const std::string& peer, const std::string& ip, const std::string& reason,
                          TimePoint observedAt, std::chrono::seconds ttl) {
        handleRemoteAllow(peer, ip, reason, observedAt, ttl);
    };
    // A failed save is logged there; the peer's next heartbeat tries again.
    opts.onPeer = [this](const std::string& peer) { (void)addPeer(peer); };
    opts.statsFn = p_.heartbeatStats;
    opts.strictHeartbeatAddr = cfg->strictHeartbeatAddr();
    opts.runtime = &p_.io;
    opts.io = &p_.io.first();
    // Received bans wait on the kernel and the trust store: a few handler threads keep one
    // slow request from holding up heartbeats.
    opts.handlerThreads = 4;
    // Both a failed start and a later server error end the process.
    auto srv = MeshServer::StartMeshServer(std::move(opts), hooks(), p_.clock, [](const Error& e) {
        fatalf("[MESH] Server failed: {}", e.msg);
    });
    if (!srv) fatalf("[MESH] Startup failed: {}", srv.message());
    serverOwner_ = std::move(*srv);
    MeshServer* started = serverOwner_.get();
    // This release store pairs with the acquire load in server(): any thread that sees the pointer
    // also sees the fully started server.
    server_.store(started, std::memory_order_release);

    // Peers are dialled at once only when the trusted mesh is on. The reconnect loop below starts
    // either way, and its lambda rereads mesh.peers each round, so peers added later are picked
    // up.
    if (cfg->trusted_mesh_network_enabled) {
        for (const auto& peer : cfg->mesh.peers) {
            // Never dial ourselves, by the address we listen on or the one we heartbeat as.
            if (peerHost(peer) == peerHost(cfg->bind_ip) || normalizePeer(peer) == started->selfAddr()) continue;
            started->ConnectToPeer(peer);
        }
    }
    started->startMeshReconnectLoop([this] { return p_.config.get()->mesh.peers; });
}

void MeshNode::stop(std::chrono::milliseconds grace) {
    // There is nothing to stop when start returned early or never ran.
    if (!server()) return;
    if (Status st = server()->shutdown(grace); !st) logf("[MESH] Shutdown: {}", st.message());
}

Status MeshNode::shareBan(const BanSignalFacts& f) {
    if (!server()) {
        // Without a server the only thing to report is whether sharing was allowed at all:
        // the exchange publish that follows depends on it.
        if (!policy_.trustedMeshNetworkEnabled()) return Error{"sharing disabled"};
        return {};
    }
    // The facts are copied field by field into an unsigned signal, which is then signed by
    // prepareTrustedNetworkSignal.
    BanSignal base;
    base.ip = f.ip;
    base.reason = f.reason;
    base.ja4 = f.ja4;
    base.ja3 = f.ja3;
    base.target_ip = f.target_ip;
    base.target = f.target;
    base.service = f.service;
    base.category = f.category;
    base.interface = f.interface;
    base.event_type = f.event_type;
    base.payload = f.payload;
    // Signing is CPU work of a few tens of microseconds and decides the error contract; the
    // network part runs on the I/O runtime so the banning thread never waits for a peer.
    auto signal = signals_.prepareTrustedNetworkSignal(std::move(base));
    // Preparation errors return before anything is posted, so the caller sees them synchronously,
    // and the ban stays on this node.
    if (!signal) return signal.error();
    postBroadcast(std::move(*signal));
    return {};
}

void MeshNode::postBroadcast(BanSignal signal) {
    MeshServer* srv = server();
    // The pointer is read once and captured by the task. server_ is only ever set to a non-null
    // value here, so after shareBan's check srv is non-null.
    boost::asio::post(p_.io.first(), [srv, s = std::move(signal)] { srv->BroadcastBan(s); });
}

void MeshNode::handleRemoteBan(const std::string& peer, const std::string& cert, TimePoint observedAt,
                               const BanSignal& signal) {
    // The pipeline sees the signal first; after that, the trust store weighs the report.
    emitRemoteMeshSignal(p_.pipeline, p_.clock, peer, observedAt, signal);
    p_.trust.handleRemoteReport(peer, cert, observedAt, signal);
}

bool MeshNode::certificateRevoked(const std::string& fingerprint) const {
    // An empty fingerprint never counts as revoked, even if a revocation entry holds an empty
    // string.
    if (fingerprint.empty()) return false;
    const auto cfg = p_.config.get();
    // Each call scans the current configuration snapshot, so a revocation written by revokePeer
    // applies to the very next lookup.
    for (const auto& r : cfg->mesh.revoked_peers)
        for (const auto& fp : r.cert_sha256)
            if (fp == fingerprint) return true;
    return false;
}

void MeshNode::handleRemoteAllow(const std::string& peer, const std::string& ip, const std::string& reason,
                                 TimePoint observedAt, std::chrono::seconds ttl) {
    p_.trust.handleRemoteAllowReport(peer, ip, reason, observedAt, ttl);
}

// --- MeshControl ---

int64_t MeshNode::peerCount() const { return server() ? static_cast<int64_t>(server()->peers().PeerCount()) : 0; }

std::map<std::string, TimePoint> MeshNode::peerStats() const {
    return server() ? server()->peers().PeerStats() : std::map<std::string, TimePoint>{};
}

std::optional<std::string> MeshNode::peerSnapshotJson() const {
    if (!server()) return std::nullopt;
    PeerTables& peers = server()->peers();
    const auto cfg = p_.config.get();
    PeerSnapshotInput in;
    in.contacted = peers.PeerStats();
    in.known = peers.KnownPeerStats();
    in.detailed = peers.PeerStatsDetailed();
    in.advertiseAddr = p_.kernel.advertiseAddr(cfg->bind_ip);
    in.meshPort = cfg->effectiveMeshPort();
    in.now = p_.clock.now();
    // The ban counts use the same now as the snapshot, taken from the remote bans and their
    // sources.
    in.banCounts = peerBanCounts(p_.bans.remoteBanSnapshot(), p_.bans.remoteBanSourcesSnapshot(), in.now);
    return encodePeerViews(peerSnapshot(in));
}

MeshHealth MeshNode::health() const {
    MeshHealth h;
    const NodeIdentityState id = identity_.currentNodeIdentity();
    h.identityEstablished = id.established();
    h.nodeId = id.NodeID;
    h.remoteBanReports = static_cast<int64_t>(p_.trust.meshThreatCount());
    h.meshIntelReceived = audit_.accepted();
    h.meshIntelRejected = audit_.rejected();
    h.meshIntelContributed = audit_.contributed();
    h.rejectionReasons = audit_.federationRejectReasonsSnapshot();
    // The identity and audit figures are filled even without a server; the peer figures keep their
    // defaults.
    if (!server()) return h;
    PeerTables& peers = server()->peers();
    h.peerTotal = static_cast<int64_t>(peers.KnownPeerCount());
    const TimePoint now = p_.clock.now();
    for (const auto& [key, st] : peers.PeerStatsDetailed()) {
        // The test uses > rather than >=. A peer last seen exactly 60 s ago is online; one seen 61
        // s ago is skipped.
        if (now - st.LastSeen > kOnlineAge) continue;
        ++h.peersOnline;
        // A peer that reports no addresses counts as one interface. A peer that reports three
        // addresses counts three.
        h.peerIfacesOnline += st.Stats.ips.empty() ? 1 : static_cast<int64_t>(st.Stats.ips.size());
    }
    h.meshSurface = peers.SurfaceTotal();
    return h;
}

Status MeshNode::join(const std::string& peer, const std::string& token, const std::string& self) {
    if (!server()) return Error{"mesh not running"};
    return server()->Join(peer, token, self);
}

Status MeshNode::addPeer(const std::string& peer) {
    // An empty peer succeeds without changing anything.
    if (peer.empty()) return {};
    // Every accepted heartbeat lands here: look before copying the configuration.
    const auto cfg = p_.config.get();
    const std::string host = peerHost(peer);  // a bare IPv6 key has no port to split off
    const std::string trustedEntry = Allowlist::trustedPeerEntry(host);
    const bool listed = std::find(cfg->mesh.peers.begin(), cfg->mesh.peers.end(), peer) != cfg->mesh.peers.end();
    // An empty entry from trustedPeerEntry counts as trusted, so then only the listed check can
    // lead to a write.
    const bool trusted = trustedEntry.empty() || std::find(cfg->security.trusted_peers.begin(),
                                                           cfg->security.trusted_peers.end(),
                                                           trustedEntry) != cfg->security.trusted_peers.end();
    Status saved;
    // If either list lacks the peer, both the allowlist add and the config update run, followed by
    // a save.
    if (!listed || !trusted) {
        p_.allowlist.addTrustedPeerIP(host);
        p_.config.store().update([&](Config& c) {
            // The update checks the list again, because another heartbeat may have added the peer
            // since the snapshot was taken.
            if (std::find(c.mesh.peers.begin(), c.mesh.peers.end(), peer) == c.mesh.peers.end()) c.mesh.peers.push_back(peer);
        });
        if (!p_.config.saveConfig()) {
            logf("[MESH] Could not save mesh peer {}", peer);
            saved = Error{kSaveFailed};
        }
    }
    // The feed is told on every call, including when nothing changed.
    broadcastPeers();
    return saved;
}

void MeshNode::removeFromServer(const std::string& peer) {
    if (server()) server()->peers().RemovePeer(peer);
}

bool MeshNode::removePeer(const std::string& peer) {
    // This always returns true, and a failed save is only logged. The live server tables are left
    // alone; removeFromServer handles those.
    if (peer.empty()) return true;
    p_.config.store().update([&](Config& c) { std::erase(c.mesh.peers, peer); });
    if (!p_.config.saveConfig()) logf("[MESH] Could not save mesh peers after removing {}", peer);
    return true;
}

Status MeshNode::revokePeer(const std::string& peer) {
    const std::string key = normalizePeer(peer);
    const std::string host = peerHost(key);
    if (trimSpace(peer).empty() || host.empty()) return Error{"bad request"};
    std::vector<std::string> certs;
    if (server()) {
        // The peer's certificates are read first, while the peer is still in the tables. Without a
        // server, certs stays empty, and the revocation records the peer alone.
        certs = server()->peers().certificatesOf(key);
        server()->peers().RemovePeer(key);
    }
    p_.allowlist.removeTrustedPeerIP(host);
    const std::string trustKey = normalizePeerAddr(key);
    p_.config.store().update([&](Config& c) {
        // mesh.peers entries are matched by normalised peer. Authoritative entries are matched by
        // either the normalised address or the normalised peer.
        std::erase_if(c.mesh.peers, [&](const std::string& p) { return normalizePeer(p) == key; });
        std::erase_if(c.mesh.authoritative_peers, [&](const std::string& a) {
            return normalizePeerAddr(a) == trustKey || normalizePeer(a) == key;
        });
        auto it = std::find_if(c.mesh.revoked_peers.begin(), c.mesh.revoked_peers.end(),
                               [&](const RevokedPeer& r) { return r.peer == key; });
        // An existing entry for the key is reused, and fingerprints are merged without duplicates,
        // so revoking twice only adds new certificates.
        if (it == c.mesh.revoked_peers.end()) it = c.mesh.revoked_peers.insert(c.mesh.revoked_peers.end(), RevokedPeer{key, {}});
        for (const auto& fp : certs)
            if (std::find(it->cert_sha256.begin(), it->cert_sha256.end(), fp) == it->cert_sha256.end())
                it->cert_sha256.push_back(fp);
    });
    // The trust removal and the feed broadcast happen before the save. A failed save returns
    // kSaveFailed, but the in-memory revocation stays in force.
    p_.trust.removeTrust(trustKey);
    logf("[MESH] Peer revoked peer={} certificates={}", key, certs.size());
    broadcastPeers();
    if (!p_.config.saveConfig()) return Error{kSaveFailed};
    return {};
}

Status MeshNode::unrevokePeer(const std::string& peer) {
    const std::string key = normalizePeer(peer);
    if (trimSpace(peer).empty()) return Error{"bad request"};
    bool lifted = false;
    p_.config.store().update([&](Config& c) {
        // erase_if returns the number of entries removed; a count above zero means a revocation
        // was lifted.
        lifted = std::erase_if(c.mesh.revoked_peers, [&](const RevokedPeer& r) { return r.peer == key; }) > 0;
    });
    // When nothing was revoked, there is also no save.
    if (!lifted) return Error{kNotRevoked};
    logf("[MESH] Revocation lifted peer={}", key);
    if (!p_.config.saveConfig()) return Error{kSaveFailed};
    return {};
}

std::vector<RevokedPeer> MeshNode::revokedPeers() const { return p_.config.get()->mesh.revoked_peers; }

bool MeshNode::isLocalAuthoritative() const { return p_.trust.isLocalAuthoritative(); }

void MeshNode::broadcastAllow(const std::string& ip, const std::string& reason, std::chrono::seconds ttl) {
    if (server()) server()->BroadcastAllow(ip, reason, ttl);
}

std::vector<TrustView> MeshNode::trustSnapshot() { return p_.trust.trustSnapshot(); }

void MeshNode::penalizePeer(const std::string& peer) { p_.trust.updateTrustOnValidity({peer}, false); }

Status MeshNode::setTrustLevel(const std::string& peer, int level) {
    const std::string key = normalizePeerAddr(peer);
    // Levels outside the range kTrustUntrusted..kTrustAuthoritative are rejected, and so is an
    // address that normalises to empty.
    if (key.empty() || level < kTrustUntrusted || level > kTrustAuthoritative) return Error{"bad request"};
    // Only the authoritative-list change decides whether a save error is reported. The trust level
    // below is set either way.
    const bool saved =
        level == kTrustAuthoritative ? p_.trust.addAuthoritativePeer(key) : p_.trust.removeAuthoritativePeer(key);
    p_.trust.setTrustLevel(key, level);
    if (!saved) return Error{kSaveFailed};
    return {};
}

Result<JoinInvite> MeshNode::issueJoinToken(std::chrono::minutes lifetime) {
    auto issued = tokens_.issueJoinToken(lifetime);
    if (!issued) return issued.error();
    return JoinInvite{issued->token, issued->expiresAt};
}

void MeshNode::setTrustedNetworkSharing(bool enabled) { policy_.setTrustedNetworkSharing(enabled); }

void MeshNode::setTrustedMeshNetwork(bool enabled) { policy_.setTrustedMeshNetwork(enabled); }

// --- FederationNodePort ---

void MeshNode::connectToPeer(const std::string& peer) {
    if (server()) server()->ConnectToPeer(peer);
}

void MeshNode::clearPeerState() {
    if (server()) server()->peers().ClearPeerState();
}

void MeshNode::clearRemoteBans() { p_.bans.clearRemoteBans(); }
void MeshNode::broadcastBans() { p_.feed.broadcastBans(); }
void MeshNode::broadcastPeers() { p_.feed.broadcastPeers(); }
// The vg:: qualifier is needed because this member function has the same name as the free function
// and would otherwise hide it.
bool MeshNode::exchangeConfigured() { return vg::exchangeConfigured(p_.config.get()->exchange); }
bool MeshNode::saveConfig() { return p_.config.saveConfig(); }

}  // namespace vg
