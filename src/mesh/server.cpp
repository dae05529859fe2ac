/*
 * Serves the mesh endpoints and keeps the peer tables they feed. StartMeshServer builds the server
 * on the heap, binds the HTTPS listener with the router from routes(), and creates the outgoing
 * client and loops only when an io_context is given. Every route passes one gate (sharing,
 * revocation, method, body size) before its handler runs. Join and heartbeat go through
 * recordClaim, which picks the key a peer is stored under from what its certificate proves, while
 * ban and allow hand their payloads to the option callbacks under the connection's own key.
 */
#include "mesh/server.hpp"

#include "core/log.hpp"
#include "net/mesh_client.hpp"
#include "net/url.hpp"
#include "util/ip.hpp"
#include "util/text.hpp"

namespace vg {

namespace {

// Plain-text error reply; the trailing newline and nosniff header are set on every error path so
// all refusals look alike.
void textError(net::HttpResponse& res, int status, std::string_view msg) {
    res.status = status;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.body = std::string(msg) + "\n";
}

// Always answers 200; callers reach it only after every check has passed.
void jsonReply(net::HttpResponse& res, std::string body) {
    res.status = 200;
    res.setHeader("Content-Type", "application/json");
    res.body = std::move(body) + "\n";
}

// The key of the connection's own address: what a peer is recorded under when nothing better
// is proved.
std::string connectionKey(const net::HttpRequest& req) { return remotePeerKey(req.remoteAddr); }

}  // namespace


namespace {

// What of a peer's capability and statistics is kept for display: its texts cut, its lists
// capped. The capability is not signed, so none of it is believed beyond that.
constexpr size_t kMaxListedItems = 32;

// Copies the capability and bounds only the display texts and the list: node_id and public_key are
// left as received. A capability with 40 names keeps the first 32, each cut to 64 characters.
PeerCapability keptCapability(const PeerCapability& c) {
    PeerCapability k = c;
    k.tenant_id = remoteText(c.tenant_id);
    k.cluster_id = remoteText(c.cluster_id);
    k.schema_version = remoteText(c.schema_version);
    if (k.capabilities.size() > kMaxListedItems) k.capabilities.resize(kMaxListedItems);
    for (auto& name : k.capabilities) name = sanitizePayload(name, 64);
    return k;
}

// An empty optional passes through unchanged; otherwise at most 32 addresses are kept, each cut to
// 64 characters.
std::optional<HeartbeatStats> keptStats(const std::optional<HeartbeatStats>& s) {
    if (!s) return s;
    HeartbeatStats k = *s;
    if (k.ips.size() > kMaxListedItems) k.ips.resize(kMaxListedItems);
    for (auto& ip : k.ips) ip = sanitizePayload(ip, 64);
    return k;
}

}  // namespace

MeshServer::MeshServer(MeshServerOptions opts, MeshHooks hooks, const Clock& clock)
    : opts_(std::move(opts)),
      hooks_(std::move(hooks)),
      clock_(clock),
      peers_(clock) {}

// Zero grace: in-flight requests are not waited for when the server is destroyed without an
// earlier shutdown.
MeshServer::~MeshServer() { (void)shutdown(std::chrono::milliseconds(0)); }

Result<std::unique_ptr<MeshServer>> MeshServer::StartMeshServer(MeshServerOptions opts, MeshHooks hooks,
                                                                const Clock& clock,
                                                                std::function<void(const Error&)> onServeFailure) {
    // Both sides of mutual TLS are needed, the server settings to listen and the client settings
    // for outgoing requests, so a missing one fails before anything binds.
    if (!opts.serverTls || !opts.clientTls) return Error{"mesh TLS configuration is required"};
    // Heap allocation keeps the address stable: routes() captures this, and the server is returned
    // by pointer. The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<MeshServer> srv(new MeshServer(std::move(opts), std::move(hooks), clock));
    auto tls = net::makeServerTlsContext(*srv->opts_.serverTls);
    if (!tls) return tls.error();
    const std::string& ip = srv->opts_.bindIP;
    std::string address = ip.find(':') != std::string::npos ? "[" + ip + "]:" + std::to_string(srv->opts_.port)
                                                            : ip + ":" + std::to_string(srv->opts_.port);
    net::ServerOptions so;  // 5 s header, 15 s request, 30 s write, 60 s idle, 16 KiB headers
    so.ioThreads = srv->opts_.ioThreads;
    so.handlerThreads = srv->opts_.handlerThreads;
    so.runtime = srv->opts_.runtime;
    so.handshakes = {256, 16};  // unfinished TLS handshakes: in total, and from one address
    auto http = net::HttpsServer::listen(address, *tls, srv->routes(), so);
    if (!http) return wrapError("listen on mesh address " + address, http.error());
    // Without an io_context the server only answers; no heartbeat loops, joins or broadcasts can
    // run.
    if (srv->opts_.io) {
        auto client = net::MeshHttpClient::create(
            *srv->opts_.io, {srv->opts_.clientTls->certFile, srv->opts_.clientTls->keyFile,
                             srv->opts_.clientTls->peerCaFile, srv->opts_.requestTimeout});
        if (!client) return client.error();
        srv->client_ = std::move(*client);
        srv->startLoops();
    }
    // The listener is stored before it starts, so port() and shutdown() see it once requests can
    // arrive.
    srv->httpServer_ = std::move(*http);
    srv->httpServer_->start(std::move(onServeFailure));
    return srv;
}

std::string MeshServer::selfAddr() const { return vg::selfAddr(opts_.advIP, opts_.bindIP, opts_.port); }

// 0 before the listener is stored and after shutdown.
uint16_t MeshServer::port() const { return httpServer_ ? httpServer_->port() : 0; }

Status MeshServer::shutdown(std::chrono::milliseconds grace) {
    // Loops stop first so no heartbeat is scheduled against a listener being torn down; a second
    // call only repeats this and returns success, since httpServer_ is then empty.
    stopLoops();
    if (!httpServer_) return {};
    auto st = httpServer_->shutdown(grace);
    httpServer_.reset();
    return st;
}

// The lambda captures r by reference, so every route must be registered before r is returned.
net::Router MeshServer::routes() {
    net::Router r;
    // Participation is asked first, then the method: a node that is out answers 403 to anything.
    auto route = [&](const char* path, const char* method, Handler h) {
        r.handle(
            path,
            [this, method, h](const net::HttpRequest& req, net::HttpResponse& res) {
                if (!hooks_.sharingEnabled()) return textError(res, 403, "trusted network sharing disabled");
                const PeerCertificate cert = inspectPeerCertificate(req.peerCertificatePem);
                // Revocation is checked before the method, so a revoked certificate gets 403 even
                // on a wrong method; an empty certificate skips the check.
                if (!cert.empty() && hooks_.CertificateRevoked && hooks_.CertificateRevoked(cert.fingerprint))
                    return textError(res, 403, "peer revoked");
                if (req.method != method) return textError(res, 405, "method not allowed");
                if (req.bodyTooLarge) return textError(res, 400, "bad request");
                (this->*h)(req, res, cert);
            },
            kMeshBodyLimit);
    };
    route("/mesh/join", "POST", &MeshServer::handleJoin);
    route("/mesh/heartbeat", "POST", &MeshServer::handleHeartbeat);
    route("/mesh/peers", "GET", &MeshServer::handlePeers);
    route("/mesh/ban", "POST", &MeshServer::handleBan);
    route("/mesh/allow", "POST", &MeshServer::handleAllow);
    // The catch-all has no gate: unknown paths answer 404 even while sharing is disabled.
    r.handle("/", [](const net::HttpRequest&, net::HttpResponse& res) { textError(res, 404, "404 page not found"); });
    return r;
}

std::string MeshServer::recordClaim(const std::string& claimedAddr, const net::HttpRequest& req,
                                    const PeerCertificate& cert, const PeerCapability& cap,
                                    const std::optional<HeartbeatStats>& stats, bool& backed) {
    // An empty or unspecified claimed host is replaced by the connection's host, so such a claim
    // names the connection itself.
    const std::string claimed = normalizeAddrFromReq(claimedAddr, req.remoteAddr);
    // The certificate is the identity: an address it does not name is only a claim, shown
    // under the address the connection really came from and added nowhere. (An IPv6 key is
    // the bare address, so the host is taken by peerHost, not by splitting off a port.)
    backed = !claimed.empty() && cert.provesHost(peerHost(claimed));
    const std::string key = backed ? claimed : connectionKey(req);
    if (!backed)
        logf("[MESH] Peer claim not backed by its certificate addr={} remote={}", remoteText(claimedAddr),
             remoteText(req.remoteAddr));
    const PeerCapability kept = keptCapability(cap);
    // Heartbeats always pass stats (an absent one becomes an empty HeartbeatStats), so they take
    // recordHeartbeat; joins pass nullopt and take the three separate updates.
    if (stats) {
        peers_.recordHeartbeat(key, kept, keptStats(stats));
    } else {
        const TimePoint now = clock_.now();
        peers_.setPeer(key, now);
        peers_.setCapability(key, kept);
        peers_.addKnownPeer(key, now);
    }
    // The fingerprint is remembered under whichever key was chosen, backed or not, so revocation
    // can later find it.
    peers_.recordCertificate(key, cert.fingerprint);
    if (hooks_.PeerCapabilityObserved) hooks_.PeerCapabilityObserved(key, kept, req.peerCertificatePem);
    return key;
}

void MeshServer::handleJoin(const net::HttpRequest& req, net::HttpResponse& res, const PeerCertificate& cert) {
    auto body = decodeJoinRequest(req.body);
    if (!body || body->token.empty() || body->addr.empty()) return textError(res, 400, "bad request");
    // The token is spent before the capability is judged: a refused capability costs the token.
    if (!hooks_.ValidateJoinToken || !hooks_.ValidateJoinToken(body->token)) return textError(res, 401, "unauthorized");
    if (hooks_.ValidatePeerCapability) {
        if (auto st = hooks_.ValidatePeerCapability(body->capability); !st) return textError(res, 403, st.message());
    }
    bool backed = false;
    const std::string key = recordClaim(body->addr, req, cert, body->capability, std::nullopt, backed);
    // Only a backed claim reaches onPeer; an unbacked joiner is still recorded under its
    // connection key and still gets the list.
    if (backed && opts_.onPeer) opts_.onPeer(key);
    std::vector<std::string> active;
    // PeerStats cleans up first, so the joiner receives only peers still within the age limit,
    // including itself.
    for (const auto& [k, t] : peers_.PeerStats()) active.push_back(k);
    jsonReply(res, encodePeerList(active));
}

void MeshServer::handleHeartbeat(const net::HttpRequest& req, net::HttpResponse& res, const PeerCertificate& cert) {
    auto body = decodeHeartbeatRequest(req.body);
    if (!body) return textError(res, 400, "bad request");
    // A heartbeat without addr records nothing but still receives the active table.
    if (!body->addr.empty()) {
        if (hooks_.ValidatePeerCapability) {
            if (auto st = hooks_.ValidatePeerCapability(body->capability); !st) return textError(res, 403, st.message());
        }
        if (opts_.strictHeartbeatAddr) {
            std::string remote = remotePeerHost(req.remoteAddr);
            auto hp = net::splitHostPort(body->addr);
            // Compared in address-key form, as the remote host is (2001:DB8::1 is 2001:db8::1).
            std::string claimed = normalizeIPKey(trimSpace(hp ? hp->first : body->addr));
            if (!claimed.empty() && claimed != "0.0.0.0" && claimed != "::" && !remote.empty() && claimed != remote) {
                logf("[MESH] Heartbeat addr mismatch addr={} remote={}", remoteText(body->addr), remote);
                res.status = 200;  // dropped: success with an empty body
                return;
            }
        }
        bool backed = false;
        const std::string key =
            recordClaim(body->addr, req, cert, body->capability, body->stats.value_or(HeartbeatStats{}), backed);
        if (backed && opts_.onPeer) opts_.onPeer(key);
    }
    jsonReply(res, encodeHeartbeatReply(peers_.activeAfterCleanup()));
}

void MeshServer::handlePeers(const net::HttpRequest&, net::HttpResponse& res, const PeerCertificate&) {
    jsonReply(res, encodePeerList(peers_.KnownPeers()));
}

void MeshServer::handleBan(const net::HttpRequest& req, net::HttpResponse& res, const PeerCertificate& cert) {
    auto body = decodeBanRequest(req.body);
    if (!body || body->signal.ip.empty()) return textError(res, 400, "bad request");
    if (opts_.onBan) {
        // The ban is attributed to the connection's key, never to an address in the body.
        const std::string peer = remotePeerKey(req.remoteAddr);
        if (hooks_.ValidateBanSignal) {
            if (auto st = hooks_.ValidateBanSignal(peer, cert.fingerprint, body->signal); !st)
                return textError(res, 403, st.message());
        }
        peers_.recordCertificate(peer, cert.fingerprint);
        // Without onBan nothing is validated or recorded, yet the sender still gets the OK reply.
        opts_.onBan(peer, cert.fingerprint, body->signal, body->observedAt);
    }
    jsonReply(res, encodeStatusOK());
}

void MeshServer::handleAllow(const net::HttpRequest& req, net::HttpResponse& res, const PeerCertificate&) {
    auto body = decodeAllowRequest(req.body);
    if (!body || body->ip.empty()) return textError(res, 400, "bad request");
    if (opts_.onAllow) {
        // Allow requests go through no validation hook here; onAllow receives the connection's key
        // and the ttl in whole seconds.
        opts_.onAllow(remotePeerKey(req.remoteAddr), body->ip, body->reason, body->observedAt,
                      std::chrono::seconds(body->ttlSeconds));
    }
    jsonReply(res, encodeStatusOK());
}

}  // namespace vg
