#include "net/ws_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace vg::net {
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// A batch holds whole frames up to this size (a larger single message goes alone), so the
// write deadline bounds a modest amount of data.
constexpr size_t kBatchBytes = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
}  // namespace

ServerWsConnection::ServerWsConnection(TlsStream&& stream, std::shared_ptr<WebSocketRoute> route, std::string remote)
    : stream_(std::move(stream)), route_(std::move(route)), remote_(std::move(remote)),
      writeDeadline_(stream_.get_executor()) {}

Status ServerWsConnection::sendText(std::shared_ptr<const std::string> message) {
    bool overflow = false, start = false;
    {
        std::lock_guard lk(writeMu_);
        if (!open_) return Error{"websocket closed"};
        if (queuedMessages_ >= route_->maxQueuedMessages) {
            queue_.clear();
            queuedMessages_ = 0;
            open_ = false;
            overflow = true;
        } else {
            queue_.push_back({ws::Text, std::move(message)});
            ++queuedMessages_;
            start = !writing_;
            writing_ = true;
        }
    }
    if (overflow) {
        // The client has fallen a whole queue behind: drop it now, not after the deadline.
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->abort(); });
        return Error{"websocket send queue full"};
    }
    // Only an idle connection needs a new writer; a running one picks the message up.
    if (start) startWriter();
    return {};
}

void ServerWsConnection::queueControl(ws::Opcode opcode, std::string payload) {
    bool start = false;
    {
        std::lock_guard lk(writeMu_);
        if (closeQueued_) return;
        if (opcode == ws::Close) {
            closeQueued_ = true;
            open_ = false;
        }
        queue_.push_back({opcode, std::make_shared<const std::string>(std::move(payload))});
        start = !writing_;
        writing_ = true;
    }
    if (start) startWriter();
}

void ServerWsConnection::startWriter() {
    asio::co_spawn(stream_.get_executor(), writeLoop(shared_from_this()), asio::detached);
}

void ServerWsConnection::close() {
    open_ = false;
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        bool idle;
        {
            std::lock_guard lk(self->writeMu_);
            idle = !self->writing_;
        }
        // A running writer sees the connection closed when its queue is empty and ends it.
        if (idle) self->abort();
    });
}

void ServerWsConnection::abort() {
    open_ = false;
    writeDeadline_.cancel();
    beast::get_lowest_layer(stream_).close();
}

asio::awaitable<void> ServerWsConnection::writeLoop(std::shared_ptr<ServerWsConnection> self) {
    std::vector<Outgoing> batch;
    for (;;) {
        bool endAfter = false;
        size_t bytes = 0;
        {
            std::lock_guard lk(self->writeMu_);
            if (self->queue_.empty()) {
                self->writing_ = false;
                endAfter = !self->open_;
            }
            while (!self->queue_.empty()) {
                Outgoing& m = self->queue_.front();
                const size_t size = ws::frameSize(m.payload->size());
                if (!batch.empty() && bytes + size > kBatchBytes) break;
                bytes += size;
                if (m.opcode == ws::Text) --self->queuedMessages_;
                const bool closing = m.opcode == ws::Close;
                batch.push_back(std::move(m));
                self->queue_.pop_front();
                if (closing) {
                    // Nothing follows a close frame on the wire.
                    self->queue_.clear();
                    self->queuedMessages_ = 0;
                    endAfter = true;
                    break;
                }
            }
        }
        if (batch.empty()) {
            if (endAfter) self->abort();
            co_return;
        }
        // Framed outside the lock, so senders never wait for the copying.
        auto& wire = self->wire_;
        wire.clear();
        wire.reserve(bytes);
        for (const auto& m : batch) ws::appendFrame(wire, m.opcode, *m.payload);
        batch.clear();

        self->writeDeadline_.expires_after(self->route_->writeDeadline);
        self->writeDeadline_.async_wait([weak = std::weak_ptr(self)](boost::system::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->abort();
        });
        auto [ec, n] = co_await asio::async_write(self->stream_, asio::buffer(wire), tuple_awaitable);
        self->writeDeadline_.cancel();
        if (ec || endAfter) {
            {
                std::lock_guard lk(self->writeMu_);
                self->queue_.clear();
                self->queuedMessages_ = 0;
                self->writing_ = false;
            }
            if (ec) {
                self->abort();
            } else {
                // The close frame is out: stop sending and give the client the deadline to
                // read it and hang up (the reader drains until then). Closing at once with
                // unread input would reset the connection and could destroy the frame.
                boost::system::error_code ignored;
                beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
                self->writeDeadline_.expires_after(self->route_->writeDeadline);
                self->writeDeadline_.async_wait([weak = std::weak_ptr(self)](boost::system::error_code e) {
                    if (e) return;
                    if (auto s = weak.lock()) s->abort();
                });
            }
            co_return;
        }
    }
}

asio::awaitable<void> ServerWsConnection::readFrames() {
    ws::FrameReader reader(route_->maxIncomingMessage);
    std::string in;
    size_t start = 0;  // parsed bytes at the front of `in`
    bool closing = false;
    char chunk[kReadChunk];
    for (;;) {
        while (!closing) {
            auto f = reader.next(std::string_view(in).substr(start));
            if (f.status == ws::ParsedFrame::NeedMore) break;
            if (f.status == ws::ParsedFrame::Fail) {
                queueControl(ws::Close, ws::closePayload(f.failCode));
                closing = true;
                break;
            }
            start += f.consumed;
            if (f.opcode == ws::Ping) {
                queueControl(ws::Pong, std::move(f.payload));
            } else if (f.opcode == ws::Close) {
                // Echo the client's status code (or none); the writer ends the connection.
                queueControl(ws::Close, f.payload.substr(0, 2));
                closing = true;
            }
        }
        // Once closing, whatever else arrives is read and dropped until the client hangs up.
        if (closing)
            in.clear();
        else
            in.erase(0, start);
        start = 0;
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), tuple_awaitable);
        if (ec) co_return;
        if (!closing) in.append(chunk, n);
    }
}

asio::awaitable<void> ServerWsConnection::run(const std::shared_ptr<ServerWsConnection>& self,
                                              HttpsServer::Impl& srv, const http::request<http::string_body>& req,
                                              const std::shared_ptr<ConnState>& state) {
    beast::get_lowest_layer(self->stream_).expires_never();
    state->phase = ConnPhase::Upgraded;
    state->closeNow = [self] { self->abort(); };
    if (srv.stopping) self->abort();

    {
        // Beast answers the opening handshake (and refuses a malformed one itself).
        websocket::stream<TlsStream&> handshake(self->stream_);
        websocket::stream_base::timeout t{};
        t.handshake_timeout = srv.options.timeouts.readHeader;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        handshake.set_option(t);
        handshake.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "vellgrid"); }));
        auto [ec] = co_await handshake.async_accept(req, tuple_awaitable);
        if (ec) {
            self->abort();
            co_return;
        }
    }
    if (self->route_->onOpen) {
        const std::function<void()> job = [&] { self->route_->onOpen(self); };
        co_await onHandlerPool(srv, &job);
    }

    co_await self->readFrames();
    self->abort();
    if (self->route_->onClose) self->route_->onClose(self);
}

}  // namespace vg::net
