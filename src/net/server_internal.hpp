// Internals shared by the server's sources: the server state, per-connection bookkeeping
// for shutdown, and the Asio/Beast types. Not for use outside src/net.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/https_server.hpp"
#include "net/io_runtime.hpp"
#include "net/tls_context_impl.hpp"

namespace vg::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// What shutdown may do to a connection: an idle or upgraded one is closed at once, an
// active one is left to finish its request.
enum class ConnPhase { Active, Idle, Upgraded };

struct ConnState {
    explicit ConnState(asio::any_io_executor ex) : executor(std::move(ex)) {}
    asio::any_io_executor executor;          // the connection's I/O thread
    ConnPhase phase = ConnPhase::Active;     // read and written on that thread only
    std::function<void()> closeNow;          // on that thread only; empty once finished
    std::string handshakeSource;             // guarded by the server's handshakeMu
    bool inHandshake = false;                // counted against the handshake caps; handshakeMu
};

struct HttpsServer::Impl : std::enable_shared_from_this<HttpsServer::Impl> {
    Impl(std::shared_ptr<TlsContext> t, Router r, ServerOptions o)
        : ownLoops(o.runtime ? nullptr : std::make_unique<IoRuntime>(o.ioThreads)),
          threads(o.runtime ? *o.runtime : *ownLoops),
          acceptor(threads.first()), tls(std::move(t)), router(std::move(r)), options(o),
          pool(o.handlerThreads ? o.handlerThreads : 1) {}

    std::unique_ptr<IoRuntime> ownLoops;  // when not given a shared runtime
    IoRuntime& threads;
    tcp::acceptor acceptor;
    std::shared_ptr<TlsContext> tls;
    Router router;
    ServerOptions options;
    asio::thread_pool pool;
    std::function<void(const Error&)> onServeFailure;
    std::atomic<bool> stopping{false};

    std::mutex mu;
    std::condition_variable cv;
    std::unordered_set<std::shared_ptr<ConnState>> conns;  // guarded by mu
    size_t burstPeak = 0;                                   // guarded by mu

    void addConn(const std::shared_ptr<ConnState>& c) {
        std::lock_guard lk(mu);
        conns.insert(c);
        burstPeak = std::max(burstPeak, conns.size());
    }
    void removeConn(const std::shared_ptr<ConnState>& c) {
        endHandshake(*c);
        bool burstOver = false;
        {
            std::lock_guard lk(mu);
            conns.erase(c);
            if (burstPeak >= kBurstConnections && conns.size() <= burstPeak / 8) {
                burstPeak = conns.size();
                burstOver = true;
            }
        }
        cv.notify_all();
        if (burstOver) returnFreedMemory();
    }

    // Takes a handshake slot for a connection from source; false when a cap is reached.
    bool admitHandshake(ConnState& c, std::string source) {
        const HandshakeLimits& lim = options.handshakes;
        if (!tls || (lim.total == 0 && lim.perSource == 0)) return true;
        std::lock_guard lk(handshakeMu);
        if (lim.total != 0 && handshaking >= lim.total) return false;
        auto it = handshakingFrom.find(source);
        if (lim.perSource != 0 && it != handshakingFrom.end() && it->second >= lim.perSource) return false;
        if (it == handshakingFrom.end()) it = handshakingFrom.emplace(source, 0).first;
        ++it->second;
        ++handshaking;
        c.handshakeSource = std::move(source);
        c.inHandshake = true;
        return true;
    }
    // Gives the slot back (handshake done, failed or connection gone); idempotent.
    void endHandshake(ConnState& c) {
        std::lock_guard lk(handshakeMu);
        if (!c.inHandshake) return;
        c.inHandshake = false;
        --handshaking;
        if (auto it = handshakingFrom.find(c.handshakeSource);
            it != handshakingFrom.end() && --it->second == 0)
            handshakingFrom.erase(it);
    }

    std::mutex handshakeMu;
    size_t handshaking = 0;                                   // guarded by handshakeMu
    std::unordered_map<std::string, size_t> handshakingFrom;  // guarded by handshakeMu

    // A burst of connections leaves their TLS and request buffers freed but scattered over
    // the threads' malloc arenas, where the process keeps them; once the burst has ebbed,
    // the allocator is asked to give the free pages back.
    static constexpr size_t kBurstConnections = 256;
    static void returnFreedMemory();
};

// Serves one accepted connection until it closes.
asio::awaitable<void> serveConnection(std::shared_ptr<HttpsServer::Impl> srv, tcp::socket socket,
                                      std::shared_ptr<ConnState> state);

// The same for a server without TLS: plain HTTP/1.1 requests without bodies.
asio::awaitable<void> servePlainConnection(std::shared_ptr<HttpsServer::Impl> srv, tcp::socket socket,
                                           std::shared_ptr<ConnState> state);

// Runs *job on the handler pool and resumes the caller when it returns. The job is passed by
// pointer to a named local of the caller: g++ 12 mishandles non-trivial temporaries that live
// across a co_await (destroys them twice), so coroutine code here never creates one.
asio::awaitable<void> onHandlerPool(HttpsServer::Impl& srv, const std::function<void()>* job);

}  // namespace vg::net
