/*
 * Listens on a TCP acceptor and runs each accepted socket as a coroutine on one of the server's
 * I/O loops, after a handshake-cap check. listen() resolves, opens, binds and listens, and start()
 * launches the accept loop. shutdown() closes the acceptor, asks connections to close and waits on
 * cv under mu until the conn set is empty. The accept loop and each connection's completion
 * handler hold the shared Impl, so it outlives the HttpsServer object while they run. Blocking
 * handler jobs are moved onto the separate pool through onHandlerPool.
 */
#include "net/https_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>

#include "core/log.hpp"
#include "core/sys_error.hpp"
#include "net/server_internal.hpp"
#include "net/url.hpp"

namespace vg::net {

// malloc_trim(0) asks glibc to hand freed heap pages back to the operating system, keeping no
// extra padding at the top of the heap.
void HttpsServer::Impl::returnFreedMemory() { ::malloc_trim(0); }
namespace {

using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);

// These errors mean a resource shortage, a peer that gave up before accept, or an interrupted
// call. They are waited out and retried; any other error ends the accept loop.
bool temporaryAcceptError(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
           ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
           ec == asio::error::connection_aborted || ec == errc::interrupted;
}

// Operating-system errors in the node's lower-case errno wording; others as their category says.
std::string errorText(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
    return ec.message();
}

// The address a connection comes from, as the handshake caps count it.
template <class Socket>
std::string sourceKey(const Socket& socket) {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    // The key is empty when the peer endpoint can no longer be read, for example after a reset.
    if (ec) return {};
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

asio::awaitable<void> acceptLoop(std::shared_ptr<HttpsServer::Impl> srv) {
    // The backoff doubles on each temporary error (5, 10, 20 … ms) up to 1000 ms, and resets to 5
    // ms after any successful accept.
    std::chrono::milliseconds backoff{5};
    for (;;) {
        // Each socket is created on the next loop in round robin, and its whole connection runs
        // there.
        auto [ec, socket] = co_await srv->acceptor.async_accept(srv->threads.next(), tuple_awaitable);
        // This is checked before ec, because shutdown closes the acceptor, which ends this accept
        // with an error that must not be reported through onServeFailure.
        if (srv->stopping) co_return;
        if (ec) {
            if (temporaryAcceptError(ec)) {
                // Out of descriptors or memory: wait a little rather than spin.
                asio::steady_timer t(srv->acceptor.get_executor(), backoff);
                co_await t.async_wait(tuple_awaitable);
                backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
                continue;
            }
            if (srv->onServeFailure) srv->onServeFailure(Error{"accept: " + errorText(ec)});
            co_return;
        }
        backoff = std::chrono::milliseconds(5);
        auto state = std::make_shared<ConnState>(socket.get_executor());
        // A connection over either handshake cap is closed before any TLS bytes are exchanged.
        if (!srv->admitHandshake(*state, sourceKey(socket))) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        srv->addConn(state);
        auto serve = srv->tls ? serveConnection(srv, std::move(socket), state)
                              : servePlainConnection(srv, std::move(socket), state);
        // The completion handler runs whether the coroutine returned or threw. It clears closeNow,
        // so a close posted by shutdown finds nothing to call, and then removes the connection
        // from the tracked set.
        asio::co_spawn(state->executor, std::move(serve),
                       [srv, state](std::exception_ptr e) {
                           if (e) {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const std::exception& ex) {
                                   logf("[NET] connection task failed: {}", ex.what());
                               }
                           }
                           state->closeNow = nullptr;
                           srv->removeConn(state);
                       });
    }
}

}  // namespace

namespace {
// The job is borrowed: the caller must keep the function alive until the awaitable completes.
asio::awaitable<void> runJob(const std::function<void()>* job) {
    (*job)();
    co_return;
}
}  // namespace

// The job runs on a handler-pool thread and the awaiting connection coroutine resumes afterwards;
// an exception from the job is rethrown into the awaiter.
asio::awaitable<void> onHandlerPool(HttpsServer::Impl& srv, const std::function<void()>* job) {
    return asio::co_spawn(srv.pool.get_executor(), runJob(job), use_awaitable);
}

Result<std::unique_ptr<HttpsServer>> HttpsServer::listen(std::string_view address,
                                                         std::shared_ptr<TlsContext> tls, Router routes,
                                                         ServerOptions options) {
    const std::string where = "listen tcp " + std::string(address);
    auto hp = splitHostPort(address);
    if (!hp) return Error{where + ": address " + std::string(address) + ": " + hp.message()};
    auto impl = std::make_shared<Impl>(std::move(tls), std::move(routes), options);

    boost::system::error_code ec;
    tcp::resolver resolver(impl->threads.first());
    // An empty host binds all IPv4 addresses. An empty port lets the kernel choose one, which
    // port() reads back. Only the first resolved endpoint is used.
    auto results = resolver.resolve(hp->first.empty() ? "0.0.0.0" : hp->first, hp->second.empty() ? "0" : hp->second,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return Error{where + ": lookup: " + (ec ? errorText(ec) : "no address")};
    tcp::endpoint ep = results.begin()->endpoint();

    auto& a = impl->acceptor;
    if (a.open(ep.protocol(), ec); ec) return Error{where + ": socket: " + errorText(ec)};
    a.set_option(asio::socket_base::reuse_address(true), ec);
    // Asks for dual stack, so IPv4 clients reach an IPv6 listener as mapped addresses. Failures of
    // this option and of reuse_address are ignored.
    if (ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
    if (a.bind(ep, ec); ec) return Error{where + ": bind: " + errorText(ec)};
    if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return Error{where + ": listen: " + errorText(ec)};
    return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

void HttpsServer::start(std::function<void(const Error&)> onServeFailure) {
    impl_->onServeFailure = std::move(onServeFailure);
    asio::co_spawn(impl_->acceptor.get_executor(), acceptLoop(impl_), asio::detached);
}

uint16_t HttpsServer::port() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    // The port is 0 once the acceptor is closed or unreadable.
    return ec ? 0 : ep.port();
}

Status HttpsServer::shutdown(std::chrono::milliseconds grace) {
    auto srv = impl_;
    // exchange makes every later call, including the destructor's, return success at once.
    if (srv->stopping.exchange(true)) return {};
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // The acceptor is closed on its own executor, where the accept loop uses it, rather than from
    // this thread.
    asio::post(srv->acceptor.get_executor(), [srv] {
        boost::system::error_code ec;
        srv->acceptor.close(ec);
    });

    auto closeMatching = [&](bool all) {
        std::lock_guard lk(srv->mu);
        for (const auto& c : srv->conns) {
            asio::post(c->executor, [c, all] {
                // With all false, only connections not in the Active phase are closed; with true,
                // every one is. Each close runs on the connection's own executor.
                if ((all || c->phase != ConnPhase::Active) && c->closeNow) c->closeNow();
            });
        }
    };
    closeMatching(false);

    std::unique_lock lk(srv->mu);
    bool drained = srv->cv.wait_until(lk, deadline, [&] { return srv->conns.empty(); });
    lk.unlock();
    if (!drained) {
        // Past the grace period, requests still running are cut off as well.
        closeMatching(true);
        lk.lock();
        // Cancelled operations finish promptly; the wait only bounds a wedged handler.
        srv->cv.wait_for(lk, std::chrono::seconds(2), [&] { return srv->conns.empty(); });
        lk.unlock();
    }
    // The pool is joined only after the connection wait, so handler jobs still running there can
    // finish.
    srv->pool.join();
    // With every connection gone the threads have nothing left but cancelled operations. A
    // shared runtime runs on for its other sockets.
    if (srv->ownLoops) srv->threads.stop(std::chrono::seconds(2));
    // This is reported after full cleanup whenever connections outlived the grace period.
    if (!drained) return Error{"context deadline exceeded"};
    return {};
}

HttpsServer::~HttpsServer() {
    if (impl_) (void)shutdown(std::chrono::milliseconds(0));  // nothing to report to in a destructor
}

}  // namespace vg::net
