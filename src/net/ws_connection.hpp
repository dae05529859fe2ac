// The server's WebSocket connection: owns the upgraded stream, a bounded send queue drained by
// one writer at a time under a per-message write deadline. Internal to src/net.
#pragma once

#include <boost/beast/websocket/stream.hpp>

#include <deque>
#include <mutex>

#include "net/server_internal.hpp"

namespace vg::net {

class ServerWsConnection final : public WsConnection, public std::enable_shared_from_this<ServerWsConnection> {
public:
    ServerWsConnection(TlsStream&& stream, std::shared_ptr<WebSocketRoute> route, std::string remote);

    Status sendText(std::shared_ptr<const std::string> message) override;
    void close() override;
    bool isOpen() const override { return open_; }
    const std::string& remoteAddr() const override { return remote_; }

    // Handshake, onOpen, then read and discard until the stream fails. Runs on the strand.
    // Arguments are the caller's named locals, which outlive the call.
    static asio::awaitable<void> run(const std::shared_ptr<ServerWsConnection>& self, HttpsServer::Impl& srv,
                                     const beast::http::request<beast::http::string_body>& req,
                                     const std::shared_ptr<ConnState>& state);

private:
    static asio::awaitable<void> writeLoop(std::shared_ptr<ServerWsConnection> self);
    void closeOnStrand();

    beast::websocket::stream<TlsStream> ws_;
    std::shared_ptr<WebSocketRoute> route_;
    std::string remote_;
    std::atomic<bool> open_{true};
    // The connection's write lock: guards the send queue and whether a writer runs. Senders
    // hold it only to queue; the writer only to take the next message.
    std::mutex writeMu_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool writing_ = false;
};

}  // namespace vg::net
