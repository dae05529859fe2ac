// One HTTPS server (HTTP/1.1 over TLS, WebSocket upgrades) shared by the console and the mesh.
//
// Connections are served by coroutines on the server's own I/O threads, each connection on
// one of them; handlers run on a small pool of further threads of its own, so a handler may
// block (locks, disk, kernel maps) without stalling other connections, unless its route asks
// to run on the connection's thread (HandlerThread::Connection). Limits: request headers at
// most maxHeaderBytes (431 beyond), per-route body caps (see Route::bodyLimit), and the four
// timeouts below.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/router.hpp"
#include "net/tls_context.hpp"
#include "util/error.hpp"

namespace vg::net {

struct ServerTimeouts {
    std::chrono::milliseconds readHeader{5000};  // TLS handshake, and each request's header
    std::chrono::milliseconds read{15000};       // whole request, header and body
    std::chrono::milliseconds write{30000};      // writing one response
    std::chrono::milliseconds idle{60000};       // waiting for the next request on keep-alive
};

class IoRuntime;

// Caps on connections that have not finished their TLS handshake (0: no cap). A connection
// beyond either cap is closed as soon as it is accepted; one whose handshake is done no
// longer counts. Sources are keyed by address (an IPv4-mapped IPv6 address as IPv4).
struct HandshakeLimits {
    size_t total = 0;
    size_t perSource = 0;
};

struct ServerOptions {
    ServerTimeouts timeouts;
    HandshakeLimits handshakes;  // off unless set; TLS servers only
    size_t maxHeaderBytes = 16384;
    size_t handlerThreads = 4;
    // The loops connections run on: the node's shared runtime (which must outlive the
    // server), or when null, ioThreads loops of the server's own (0: one per core).
    IoRuntime* runtime = nullptr;
    size_t ioThreads = 0;
};

class HttpsServer {
public:
    // Binds and listens on address ("host:port", IPv6 in brackets) but does not serve yet.
    // Errors: "listen tcp <address>: <cause>", e.g. "... bind: address already in use".
    // Without tls the server speaks plain HTTP/1.1 (for local exporters such as /metrics):
    // the same routes, limits and timeouts, but no WebSocket upgrades and no request bodies.
    static Result<std::unique_ptr<HttpsServer>> listen(std::string_view address,
                                                       std::shared_ptr<TlsContext> tls, Router routes,
                                                       ServerOptions options = {});
    ~HttpsServer();  // shuts down at once if still serving

    // Starts accepting. onServeFailure runs (once, on an io thread) if accepting ends for any
    // reason other than shutdown().
    void start(std::function<void(const Error&)> onServeFailure = {});

    // Stops accepting, closes idle keep-alive and WebSocket connections, lets requests in
    // progress finish, and after grace closes whatever is left. Blocks until done (and its
    // own I/O threads, if it has any, ended); must not be called from a handler. Error "context deadline exceeded"
    // when connections had to be cut off.
    Status shutdown(std::chrono::milliseconds grace);

    uint16_t port() const;

    struct Impl;

private:
    explicit HttpsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace vg::net
