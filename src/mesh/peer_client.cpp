// The client half of the mesh server: heartbeat loops, peer-list fetches, joining and the
// ban and allow broadcasts, all as tasks on the node's I/O runtime.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <set>

#include "core/log.hpp"
#include "mesh/server.hpp"
#include "net/mesh_client.hpp"
#include "net/url.hpp"

namespace vg {

// Shared by the loops and their pending timer handlers, which hold it only weakly; once loops_ no
// longer owns it, a late handler finds it gone and does nothing. timers maps each heartbeat's peer
// key, plus one reconnect entry, to its timer. Nothing here resets stopping once it is set.
struct MeshServer::Loops {
    std::mutex mu;
    bool stopping = false;
    std::map<std::string, std::shared_ptr<boost::asio::steady_timer>> timers;  // one per peer key
};

// Must run before ConnectToPeer or startMeshReconnectLoop, which do nothing while loops_ is null.
// Calling it again replaces the record, so handlers of the old record lose their weak reference
// and stop.
void MeshServer::startLoops() { loops_ = std::make_shared<Loops>(); }

// Cancelling makes each pending wait complete with an error code, so its handler returns without
// re-arming. The stopping flag also catches a handler already queued before the cancel, and it
// blocks any new loop.
void MeshServer::stopLoops() {
    if (!loops_) return;
    std::lock_guard lk(loops_->mu);
    loops_->stopping = true;
    for (auto& [k, t] : loops_->timers) t->cancel();
}

std::string MeshServer::peerURL(const std::string& key, const char* path) const {
    return "https://" + net::joinHostPort(peerHost(key), std::to_string(opts_.peerPort)) + path;
}

// The reconnect loop shares the timer map, so its entry (zero or one) is subtracted to count only
// the per-peer heartbeat loops.
size_t MeshServer::heartbeatLoops() const {
    if (!loops_) return 0;
    std::lock_guard lk(loops_->mu);
    return loops_->timers.size() - loops_->timers.count("\n reconnect");
}

// Starts at most one heartbeat loop per normalised peer key. Entries are never removed from the
// timer map, so once a key has a loop, later calls and calls after stopLoops only record the peer
// as known. The timer is created before the lock and discarded when the key already has one.
void MeshServer::ConnectToPeer(const std::string& peer) {
    if (!hooks_.sharingEnabled() || peer.empty() || !client_ || !loops_) return;
    const std::string key = normalizePeer(peer);
    if (key == selfAddr()) return;
    peers_.addKnownPeer(peer, clock_.now());
    auto timer = std::make_shared<boost::asio::steady_timer>(*opts_.io);
    {
        std::lock_guard lk(loops_->mu);
        if (loops_->stopping || loops_->timers.count(key)) return;
        loops_->timers[key] = timer;
    }
    armHeartbeat(key, timer);
}

void MeshServer::armHeartbeat(const std::string& key, std::shared_ptr<boost::asio::steady_timer> timer) {
    // A periodic timer: each tick is one period after the previous one was due, so a slow
    // peer does not stretch the period. Timer calls are serialised by the loops' mutex.
    std::weak_ptr<Loops> loops = loops_;
    std::lock_guard lk(loops_->mu);
    if (loops_->stopping) return;
    // A default (zero) expiry marks a fresh timer, which is first due one period from now. With a
    // 10 s period, a tick due at T+10 that runs at T+13 still re-arms for T+20.
    timer->expires_at(timer->expiry() == boost::asio::steady_timer::time_point{}
                          ? boost::asio::steady_timer::clock_type::now() + opts_.heartbeatPeriod
                          : timer->expiry() + opts_.heartbeatPeriod);
    // The handler keeps the timer alive through its own copy. ec is set when stopLoops cancels the
    // wait, and a failed lock means the loops record is gone.
    timer->async_wait([this, key, timer, loops](const boost::system::error_code& ec) {
        auto l = loops.lock();
        if (ec || !l) return;
        {
            std::lock_guard lk(l->mu);
            // Checks again under the mutex, because a wait that completed just before stopLoops
            // ran carries no error code.
            if (l->stopping) return;
        }
        heartbeatTick(key);
        armHeartbeat(key, timer);
    });
}

// Each period the function is asked for addresses to connect to. ConnectToPeer ignores keys that
// already have a loop, so each round only starts loops for keys not yet dialled.
void MeshServer::startMeshReconnectLoop(std::function<std::vector<std::string>()> peers, std::chrono::milliseconds period) {
    if (!client_ || !loops_) return;
    auto timer = std::make_shared<boost::asio::steady_timer>(*opts_.io);
    {
        std::lock_guard lk(loops_->mu);
        if (loops_->stopping) return;
        loops_->timers["\n reconnect"] = timer;  // cancelled with the heartbeat loops; no peer key has a newline
    }
    // Wrapped in a shared pointer so that each re-arm copies a pointer instead of the function and
    // its captures.
    armReconnect(timer, std::make_shared<std::function<std::vector<std::string>()>>(std::move(peers)), period);
}

void MeshServer::armReconnect(std::shared_ptr<boost::asio::steady_timer> timer,
                              std::shared_ptr<std::function<std::vector<std::string>()>> peers,
                              std::chrono::milliseconds period) {
    std::weak_ptr<Loops> loops = loops_;
    std::lock_guard lk(loops_->mu);
    if (loops_->stopping) return;
    // Unlike the heartbeat, the period counts from each re-arm, so a late handler shifts every
    // later round.
    timer->expires_after(period);
    timer->async_wait([this, timer, peers, period, loops](const boost::system::error_code& ec) {
        auto l = loops.lock();
        if (ec || !l) return;
        // Empty addresses are skipped. The mutex is not held here because ConnectToPeer takes it
        // itself.
        for (const auto& p : (*peers)()) {
            if (!p.empty()) ConnectToPeer(p);
        }
        armReconnect(timer, peers, period);
    });
}

// Runs one heartbeat round: it sends this node's address, capability and optional statistics. On
// any reply, whatever its HTTP status, it goes on to fetch the peer's list; a transport failure
// skips the fetch until the next tick.
void MeshServer::heartbeatTick(const std::string& key) {
    if (!hooks_.sharingEnabled()) return;
    std::optional<HeartbeatStats> stats;
    if (opts_.statsFn) stats = opts_.statsFn();
    std::string body = encodeHeartbeatRequest(selfAddr(), hooks_.localPeerCapability(), stats);
    std::weak_ptr<Loops> loops = loops_;
    client_->request("POST", peerURL(key, "/mesh/heartbeat"), std::move(body),
                     [this, key, loops](Result<net::ClientResponse> r) {
                         if (!r || !loops.lock()) return;  // tick skipped silently
                         fetchPeers(key);
                     });
}

// Adds every IP-literal address in a 200 reply, other than this node, as a known peer. An error
// status or a body that does not decode changes nothing.
void MeshServer::fetchPeers(const std::string& key) {
    std::weak_ptr<Loops> loops = loops_;
    client_->request("GET", peerURL(key, "/mesh/peers"), "", [this, loops](Result<net::ClientResponse> r) {
        if (!r || r->status != 200 || !loops.lock()) return;
        auto list = decodePeerList(r->body);
        if (!list) return;
        const std::string self = selfAddr();
        for (const auto& p : *list) {
            // Peer lists name their reader too; a node is not its own peer.
            if (isPeerAddress(p) && normalizePeer(p) != self) peers_.addKnownPeer(p, clock_.now());
        }
    });
}

// Blocks until the reply arrives. A transport error comes back unchanged, and a non-200 answer
// comes back as "join rejected: " plus its status text. A 200 whose body does not decode still
// counts as success, with no peers learned.
Status MeshServer::Join(const std::string& peer, const std::string& token, const std::string& ownAddr) {
    if (!client_) return Error{"mesh client is not running"};
    auto r = client_->requestSync("POST", "https://" + peer + "/mesh/join",
                                  encodeJoinRequest(token, ownAddr, hooks_.localPeerCapability()));
    if (!r) return r.error();
    if (r->status != 200) return Error{"join rejected: " + r->statusText()};
    if (auto list = decodePeerList(r->body)) {
        // The reply lists the joiner itself, recorded active a moment ago.
        const std::string self = selfAddr();
        for (const auto& p : *list)
            if (isPeerAddress(p) && normalizePeer(p) != self) peers_.addKnownPeer(p, clock_.now());
    }
    return {};
}

void MeshServer::BroadcastBan(const BanSignal& signal) {
    if (!hooks_.sharingEnabled() || !client_) return;
    // Sends to a snapshot of the contacted peers. Sharing is checked again for each peer, so
    // turning it off mid-loop stops the remaining sends.
    for (const auto& key : peers_.ActivePeerKeys()) {
        if (!hooks_.sharingEnabled()) return;
        // The IP is copied so the failure log has it without the handler holding the signal.
        const std::string ip = signal.ip;
        client_->request("POST", peerURL(key, "/mesh/ban"), encodeBanRequest(signal, clock_.now()),
                         [key, ip](Result<net::ClientResponse> r) {
                             if (!r) {
                                 logf("[MESH] Ban broadcast failed peer={} ip={} err={}", key, ip, r.message());
                             } else if (r->status != 200) {
                                 logf("[MESH] Ban broadcast rejected peer={} ip={} status={}", key, ip, r->statusText());
                             }
                         });
    }
}

void MeshServer::BroadcastAllow(const std::string& ip, const std::string& reason, std::chrono::nanoseconds ttl) {
    if (!hooks_.sharingEnabled() || !client_) return;
    // Converts to whole seconds, truncated: 1500 ms gives 1 and 500 ms gives 0, and a zero or
    // negative TTL also gives 0.
    const int64_t ttlSeconds = ttl > std::chrono::nanoseconds::zero()
                                   ? std::chrono::duration_cast<std::chrono::seconds>(ttl).count()
                                   : 0;
    for (const auto& key : peers_.ActivePeerKeys()) {
        if (!hooks_.sharingEnabled()) return;
        // Replies and failures are dropped without logging, unlike ban broadcasts.
        client_->request("POST", peerURL(key, "/mesh/allow"), encodeAllowRequest(ip, clock_.now(), reason, ttlSeconds),
                         [](Result<net::ClientResponse>) {});
    }
}

}  // namespace vg
