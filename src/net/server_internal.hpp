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

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "net/https_server.hpp"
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
};

// The server's connection threads: one io_context per thread, so a connection's work never
// changes thread and no two threads contend for one event queue.
class IoThreads {
public:
    explicit IoThreads(size_t n);
    ~IoThreads();  // stop() and join
    asio::io_context& first() { return *contexts_.front(); }
    asio::io_context& next();  // round robin, for the next accepted connection
    // Lets each thread finish the work it still has for up to `grace`, then stops and joins
    // them. Idempotent. Called on one of these threads (the server's last owner let go
    // there), it leaves that thread to end on its own.
    void stop(std::chrono::milliseconds grace);

private:
    // Declared first so the contexts, and any handler still queued in them, go last.
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> next_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    size_t finished_ = 0;  // guarded by mu_
};

struct HttpsServer::Impl : std::enable_shared_from_this<HttpsServer::Impl> {
    Impl(std::shared_ptr<TlsContext> t, Router r, ServerOptions o)
        : threads(o.ioThreads ? o.ioThreads : std::max(1u, std::thread::hardware_concurrency())),
          acceptor(threads.first()), tls(std::move(t)), router(std::move(r)), options(o),
          pool(o.handlerThreads ? o.handlerThreads : 1) {}

    IoThreads threads;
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

    void addConn(const std::shared_ptr<ConnState>& c) {
        std::lock_guard lk(mu);
        conns.insert(c);
    }
    void removeConn(const std::shared_ptr<ConnState>& c) {
        {
            std::lock_guard lk(mu);
            conns.erase(c);
        }
        cv.notify_all();
    }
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
