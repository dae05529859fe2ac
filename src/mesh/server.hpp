// The mesh protocol server: five endpoints over mutual TLS on the node's HTTPS server
// component, with the peer tables they feed. Policy lives elsewhere: the node answers the
// hooks and callbacks below once at start (an absent one has the documented effect).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mesh/mesh_tls.hpp"
#include "mesh/peers.hpp"
#include "mesh/wire.hpp"
#include "net/https_server.hpp"
#include "util/clock.hpp"

namespace boost::asio {
class io_context;
class any_io_executor;
template <typename Clock, typename WaitTraits, typename Executor>
class basic_waitable_timer;
template <typename Clock>
struct wait_traits;
using steady_timer = basic_waitable_timer<std::chrono::steady_clock, wait_traits<std::chrono::steady_clock>, any_io_executor>;
}
namespace vg::net {
class MeshHttpClient;
}

namespace vg {

// Filled once before the server starts, never changed afterwards. `cert` is what the
// connection proved (PeerCertificate in mesh_tls.hpp), `certPem` the certificate itself.
struct MeshHooks {
    std::function<bool()> SharingEnabled;                             // absent: on
    std::function<PeerCapability()> LocalPeerCapability;              // absent: an empty capability
    std::function<bool(const std::string& token)> ValidateJoinToken;  // absent: every join refused; true spends it
    std::function<Status(const PeerCapability&)> ValidatePeerCapability;              // absent: accepted
    // absent: accepted
    std::function<Status(const std::string& peer, const std::string& certFingerprint, const BanSignal&)> ValidateBanSignal;
    // A capability heard on a join or heartbeat, under the key it was recorded with.
    std::function<void(const std::string& peer, const PeerCapability&, const std::string& certPem)> PeerCapabilityObserved;
    // True for a certificate the operator revoked: every endpoint answers it 403 "peer revoked".
    std::function<bool(const std::string& certFingerprint)> CertificateRevoked;  // absent: none

    bool sharingEnabled() const { return !SharingEnabled || SharingEnabled(); }
    PeerCapability localPeerCapability() const { return LocalPeerCapability ? LocalPeerCapability() : PeerCapability{}; }
};

using BanHandler = std::function<void(const std::string& peer, const std::string& certFingerprint, const BanSignal&,
                                      TimePoint observedAt)>;
using AllowHandler = std::function<void(const std::string& peer, const std::string& ip, const std::string& reason,
                                        TimePoint observedAt, std::chrono::seconds ttl)>;
// A peer whose claimed address its certificate proves (an IP SAN): the only claims that may
// reach the peer list and the trusted peers.
using PeerHandler = std::function<void(const std::string& peer)>;

struct MeshServerOptions {
    std::string bindIP;
    std::string advIP;
    int port = 9000;
    std::optional<net::TlsSettings> serverTls;
    std::optional<MeshClientTlsSettings> clientTls;
    BanHandler onBan;
    AllowHandler onAllow;
    PeerHandler onPeer;
    std::function<HeartbeatStats()> statsFn;
    bool strictHeartbeatAddr = false;
    size_t ioThreads = 1;
    size_t handlerThreads = 2;
    // Connections run on the node's shared loops when set (it must outlive the server);
    // otherwise on ioThreads loops of the server's own.
    net::IoRuntime* runtime = nullptr;
    // Outgoing requests, heartbeat loops and broadcasts run here (the node's I/O runtime).
    boost::asio::io_context* io = nullptr;
    std::chrono::milliseconds heartbeatPeriod{10000};
    std::chrono::milliseconds requestTimeout{5000};
    int peerPort = 9000;  // every peer's mesh port after joining
};

// Destroy it only once its io_context has stopped running (or after shutdown() with the
// io_context still running to completion): pending client callbacks refer to it.
class MeshServer {
public:
    // Listens and serves. Errors: "mesh TLS configuration is required",
    // "listen on mesh address <addr>: <cause>", or the TLS context's load error.
    // onServeFailure runs if serving ends other than by shutdown (the node then exits with
    // "[MESH] Server failed: ...").
    static Result<std::unique_ptr<MeshServer>> StartMeshServer(MeshServerOptions opts, MeshHooks hooks,
                                                               const Clock& clock,
                                                               std::function<void(const Error&)> onServeFailure = {});
    ~MeshServer();

    PeerTables& peers() { return peers_; }
    const MeshHooks& hooks() const { return hooks_; }
    std::string selfAddr() const;
    uint16_t port() const;
    // Stops serving and the heartbeat loops; in-flight requests get up to grace to finish.
    Status shutdown(std::chrono::milliseconds grace);

    // Client side (needs opts.io). One heartbeat loop per peer key: a later call for a peer
    // whose loop runs adds nothing.
    void ConnectToPeer(const std::string& peer);
    // Joins the node at peer (an address as given, not normalised). Blocks: never call it
    // from the I/O threads. Errors: the transport error, or "join rejected: 401 Unauthorized".
    Status Join(const std::string& peer, const std::string& token, const std::string& ownAddr);
    void BroadcastBan(const BanSignal& signal);
    void BroadcastAllow(const std::string& ip, const std::string& reason, std::chrono::nanoseconds ttl);
    size_t heartbeatLoops() const;
    // Every period (30 s in the node), ConnectToPeer for each non-empty entry that peers()
    // returns at that moment (mesh.peers). Ends with shutdown(). First tick one period after start.
    void startMeshReconnectLoop(std::function<std::vector<std::string>()> peers,
                                std::chrono::milliseconds period = std::chrono::seconds(30));
    // "https://<host>:<peer port><path>" for a peer key.
    std::string peerURL(const std::string& key, const char* path) const;

private:
    MeshServer(MeshServerOptions opts, MeshHooks hooks, const Clock& clock);
    net::Router routes();

    using Handler = void (MeshServer::*)(const net::HttpRequest&, net::HttpResponse&, const PeerCertificate&);
    void handleJoin(const net::HttpRequest&, net::HttpResponse&, const PeerCertificate&);
    void handleHeartbeat(const net::HttpRequest&, net::HttpResponse&, const PeerCertificate&);
    void handlePeers(const net::HttpRequest&, net::HttpResponse&, const PeerCertificate&);
    void handleBan(const net::HttpRequest&, net::HttpResponse&, const PeerCertificate&);
    void handleAllow(const net::HttpRequest&, net::HttpResponse&, const PeerCertificate&);
    // Records a join's or heartbeat's capability under the claimed key when the certificate
    // proves its host, else under the connection's own key; the key used is returned.
    std::string recordClaim(const std::string& claimedAddr, const net::HttpRequest& req, const PeerCertificate& cert,
                            const PeerCapability& cap, const std::optional<HeartbeatStats>& stats, bool& backed);

    MeshServerOptions opts_;
    MeshHooks hooks_;
    const Clock& clock_;
    PeerTables peers_;
    std::unique_ptr<net::HttpsServer> httpServer_;
    std::shared_ptr<net::MeshHttpClient> client_;
    struct Loops;
    std::shared_ptr<Loops> loops_;

    void startLoops();
    void stopLoops();
    void armReconnect(std::shared_ptr<boost::asio::steady_timer> timer,
                      std::shared_ptr<std::function<std::vector<std::string>()>> peers, std::chrono::milliseconds period);
    void armHeartbeat(const std::string& key, std::shared_ptr<boost::asio::steady_timer> timer);
    void heartbeatTick(const std::string& key);
    void fetchPeers(const std::string& key);
};

}  // namespace vg
