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

namespace vg {

// Filled once before the server starts, never changed afterwards.
struct MeshHooks {
    std::function<bool()> SharingEnabled;                             // absent: on
    std::function<PeerCapability()> LocalPeerCapability;              // absent: an empty capability
    std::function<bool(const std::string& token)> ValidateJoinToken;  // absent: every join refused; true spends it
    std::function<Status(const PeerCapability&)> ValidatePeerCapability;              // absent: accepted
    std::function<Status(const std::string& peer, const BanSignal&)> ValidateBanSignal;  // absent: accepted
    std::function<void(const std::string& peer, const PeerCapability&)> PeerCapabilityObserved;

    bool sharingEnabled() const { return !SharingEnabled || SharingEnabled(); }
    PeerCapability localPeerCapability() const { return LocalPeerCapability ? LocalPeerCapability() : PeerCapability{}; }
};

using BanHandler = std::function<void(const std::string& peer, const BanSignal&, TimePoint observedAt)>;
using AllowHandler = std::function<void(const std::string& peer, const std::string& ip, const std::string& reason,
                                        TimePoint observedAt, std::chrono::seconds ttl)>;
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
};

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
    // Stops serving; in-flight requests get up to grace to finish.
    Status shutdown(std::chrono::milliseconds grace);

private:
    MeshServer(MeshServerOptions opts, MeshHooks hooks, const Clock& clock);
    net::Router routes();

    void handleJoin(const net::HttpRequest&, net::HttpResponse&);
    void handleHeartbeat(const net::HttpRequest&, net::HttpResponse&);
    void handlePeers(const net::HttpRequest&, net::HttpResponse&);
    void handleBan(const net::HttpRequest&, net::HttpResponse&);
    void handleAllow(const net::HttpRequest&, net::HttpResponse&);

    MeshServerOptions opts_;
    MeshHooks hooks_;
    const Clock& clock_;
    PeerTables peers_;
    std::unique_ptr<net::HttpsServer> httpServer_;
};

}  // namespace vg
