// The server's WebSocket connection. Beast performs the opening handshake; after it the
// connection frames its own messages, so that one writer can send every message queued
// meanwhile in a single TLS write (each still its own WebSocket message) instead of paying a
// record, a system call and a timer per message. Internal to src/net.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <deque>
#include <mutex>

#include "net/server_internal.hpp"
#include "net/ws_frame.hpp"

namespace vg::net {

class ServerWsConnection final : public WsConnection, public std::enable_shared_from_this<ServerWsConnection> {
public:
    ServerWsConnection(TlsStream&& stream, std::shared_ptr<WebSocketRoute> route, std::string remote);

    Status sendText(std::shared_ptr<const std::string> message) override;
    // Takes no more messages; what is queued is still written (under the write deadline),
    // then the connection ends.
    void close() override;
    bool isOpen() const override { return open_; }
    const std::string& remoteAddr() const override { return remote_; }

    // Handshake, onOpen, then read until the client closes or the stream fails, answering
    // pings and close frames; then onClose. Runs on the connection's I/O thread. Arguments are
    // the caller's named locals, which outlive the call.
    static asio::awaitable<void> run(const std::shared_ptr<ServerWsConnection>& self, HttpsServer::Impl& srv,
                                     const beast::http::request<beast::http::string_body>& req,
                                     const std::shared_ptr<ConnState>& state);

private:
    struct Outgoing {
        ws::Opcode opcode;
        std::shared_ptr<const std::string> payload;
    };
    // Queues a pong or a close frame from the reader; a close frame ends the connection once
    // written and takes no more messages after it.
    void queueControl(ws::Opcode opcode, std::string payload);
    void startWriter();
    static asio::awaitable<void> writeLoop(std::shared_ptr<ServerWsConnection> self);
    // Reads frames, answering pings; after the client's close frame or a protocol error it
    // queues the close frame and drains. Returns when the stream ends or fails.
    asio::awaitable<void> readFrames();
    // Closes the socket at once, ending the reader and any write. On the I/O thread only.
    void abort();

    TlsStream stream_;
    std::shared_ptr<WebSocketRoute> route_;
    std::string remote_;
    std::atomic<bool> open_{true};
    asio::steady_timer writeDeadline_;  // the writer's only
    std::string wire_;                  // the writer's batch of frames
    // The connection's write lock: guards the send queue and whether a writer runs. Senders
    // hold it only to queue; the writer only to take the next batch.
    std::mutex writeMu_;
    std::deque<Outgoing> queue_;
    size_t queuedMessages_ = 0;  // text messages in queue_, the part bounded by the route
    bool writing_ = false;
    bool closeQueued_ = false;
};

}  // namespace vg::net
