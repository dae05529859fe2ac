// The route table of an HTTPS server. A pattern ending in "/" matches its whole subtree, any
// other pattern exactly that path; the longest matching pattern wins, so "/" catches every
// path no other pattern takes. Routing ignores the method: handlers check it themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_types.hpp"
#include "util/error.hpp"

namespace vg::net {

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// Where a route's handler runs. On the pool it may block on locks, disk and the kernel. On
// the connection's own I/O thread it saves two thread switches per request, but it then
// holds up every connection and trap on that thread while it runs: only for handlers that
// read memory under short locks and never wait.
enum class HandlerThread { Pool, Connection };

// An upgraded WebSocket connection. Thread-safe: any thread may send or close.
class WsConnection {
public:
    virtual ~WsConnection() = default;
    // Queues one text message and returns at once. The connection's single writer sends
    // queued messages in order, each as its own WebSocket message and none interleaved with
    // another; what queued up meanwhile goes out in one write (up to 64 KiB) under the route's
    // write deadline. A write that fails or passes it closes the connection.
    // Errors: "websocket closed" once closed; "websocket send queue full" when the peer has
    // fallen behind by more than the route's queue bound (the connection is then closed).
    virtual Status sendText(std::shared_ptr<const std::string> message) = 0;
    // Takes no more messages, writes what is queued, then ends the connection.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual const std::string& remoteAddr() const = 0;
};

struct WebSocketRoute {
    // Before anything else, e.g. session checks: a response returned here refuses the request.
    std::function<std::optional<HttpResponse>(const HttpRequest&)> precheck;
    // Origin test of the opening handshake; false answers 403.
    std::function<bool(const HttpRequest&)> originAllowed;
    // After the handshake, on the handler pool: register the connection, send its first messages.
    std::function<void(const std::shared_ptr<WsConnection>&)> onOpen;
    // Once the reader ends (peer closed, network failure, or the server closed it).
    std::function<void(const std::shared_ptr<WsConnection>&)> onClose;
    std::chrono::milliseconds writeDeadline{1000};
    size_t maxQueuedMessages = 1024;
    size_t maxIncomingMessage = 64 * 1024;  // incoming messages are read and discarded
};

inline constexpr size_t kDefaultBodyLimit = 1 << 20;

struct Route {
    std::string pattern;
    HttpHandler handler;                        // set for plain HTTP routes
    std::shared_ptr<WebSocketRoute> websocket;  // set for WebSocket routes
    size_t bodyLimit = kDefaultBodyLimit;       // a longer body sets HttpRequest::bodyTooLarge
    HandlerThread runs = HandlerThread::Pool;
};

class Router {
public:
    void handle(std::string pattern, HttpHandler handler, size_t bodyLimit = kDefaultBodyLimit,
                HandlerThread runs = HandlerThread::Pool);
    void handleWebSocket(std::string pattern, WebSocketRoute route);
    // The route for a decoded path; nullptr when nothing matches (no "/" route).
    const Route* match(std::string_view path) const;

private:
    std::vector<Route> routes_;
};

}  // namespace vg::net
