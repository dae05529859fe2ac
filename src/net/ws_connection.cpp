#include "net/ws_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vg::net {
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
}

ServerWsConnection::ServerWsConnection(TlsStream&& stream, std::shared_ptr<WebSocketRoute> route, std::string remote)
    : ws_(std::move(stream)), route_(std::move(route)), remote_(std::move(remote)) {}

Status ServerWsConnection::sendText(std::shared_ptr<const std::string> message) {
    if (!open_) return Error{"websocket closed"};
    bool startWriter = false;
    {
        std::lock_guard lk(writeMu_);
        if (queue_.size() >= route_->maxQueuedMessages) {
            queue_.clear();
            open_ = false;
        } else {
            queue_.push_back(std::move(message));
            startWriter = !writing_;
            writing_ = true;
        }
    }
    if (!open_) {
        close();
        return Error{"websocket send queue full"};
    }
    // Only an idle connection needs a new writer; a running one picks the message up.
    if (startWriter) asio::co_spawn(ws_.get_executor(), writeLoop(shared_from_this()), asio::detached);
    return {};
}

void ServerWsConnection::close() {
    open_ = false;
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->closeOnStrand(); });
}

void ServerWsConnection::closeOnStrand() {
    open_ = false;
    // Closing the socket aborts the pending read and any write; both tasks then end.
    beast::get_lowest_layer(ws_).close();
}

asio::awaitable<void> ServerWsConnection::writeLoop(std::shared_ptr<ServerWsConnection> self) {
    for (;;) {
        std::shared_ptr<const std::string> msg;
        {
            std::lock_guard lk(self->writeMu_);
            if (self->queue_.empty() || !self->open_) {
                self->queue_.clear();
                self->writing_ = false;
                co_return;
            }
            msg = std::move(self->queue_.front());
            self->queue_.pop_front();
        }
        asio::steady_timer deadline(self->ws_.get_executor(), self->route_->writeDeadline);
        deadline.async_wait([weak = std::weak_ptr(self)](boost::system::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->closeOnStrand();
        });
        self->ws_.text(true);
        auto [ec, n] = co_await self->ws_.async_write(asio::buffer(*msg), tuple_awaitable);
        deadline.cancel();
        if (ec) self->closeOnStrand();
    }
}

asio::awaitable<void> ServerWsConnection::run(const std::shared_ptr<ServerWsConnection>& self,
                                              HttpsServer::Impl& srv, const http::request<http::string_body>& req,
                                              const std::shared_ptr<ConnState>& state) {
    auto& ws = self->ws_;
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = srv.options.timeouts.readHeader;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "vellgrid"); }));
    ws.read_message_max(self->route_->maxIncomingMessage);

    state->phase = ConnPhase::Upgraded;
    state->closeNow = [self] { self->closeOnStrand(); };
    if (srv.stopping) self->closeOnStrand();

    auto [ec] = co_await ws.async_accept(req, tuple_awaitable);
    if (ec) {
        self->open_ = false;
        beast::get_lowest_layer(ws).close();
        co_return;
    }
    if (self->route_->onOpen) {
        const std::function<void()> job = [&] { self->route_->onOpen(self); };
        co_await onHandlerPool(srv, &job);
    }

    beast::flat_buffer buf;
    for (;;) {
        auto [rec, n] = co_await ws.async_read(buf, tuple_awaitable);
        if (rec) break;
        buf.clear();
    }
    self->closeOnStrand();
    if (self->route_->onClose) self->route_->onClose(self);
}

}  // namespace vg::net
