/*
 * Implements the console test clients on Boost.Asio/Beast and OpenSSL. connectFrom opens TCP
 * sockets with the right address family, an optional receive buffer and an optional source bind;
 * both https and WsClient use it. https sends one HTTP/1.1 request with Connection: close over
 * fresh TLS and parses the whole response. WsClient performs TLS and the /ws upgrade, then a
 * reader thread appends each message under mu_ and signals cv_, which waitFor, messages and ended
 * read. sessionCookie signs a cookie with HMAC-SHA256, and touchTcp makes a bare connect, write
 * and close.
 */
#include "support/console_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>

namespace vgtest::console {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Milliseconds are split into seconds and microseconds, e.g. 2500 ms gives 2 s and 500000 µs. Zero
// means no timeout, so reads and writes block.
void setTimeouts(int fd, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = t.count() / 1000;
    tv.tv_usec = (t.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Opens a TCP socket from ep.source to ep.host:port.
boost::system::error_code connectFrom(tcp::socket& s, const std::string& source, const std::string& host, int port,
                                      int recvBuffer = 0) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return ec;
    // The family follows the target address, so an IPv6 host gets an IPv6 socket and must be given
    // an IPv6 source.
    s.open(addr.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (ec) return ec;
    // SO_RCVBUF is set before connect so it takes effect before the connection is established.
    if (recvBuffer > 0) s.set_option(asio::socket_base::receive_buffer_size(recvBuffer), ec);
    // An empty source leaves the local address to the system; port 0 picks any local port.
    if (!source.empty()) {
        s.bind(tcp::endpoint(asio::ip::make_address(source, ec), 0), ec);
        if (ec) return ec;
    }
    s.connect(tcp::endpoint(addr, static_cast<unsigned short>(port)), ec);
    return ec;
}

// No peer verification: any server certificate is accepted.
asio::ssl::context clientTls() {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    return ctx;
}

}  // namespace

// First match wins in a linear scan over the stored, lower-cased names. A missing header and an
// empty one both yield "".
std::string HttpResult::header(const std::string& lowerName) const {
    for (const auto& [k, v] : headers)
        if (k == lowerName) return v;
    return {};
}

HttpResult https(const Endpoint& ep, const std::string& method, const std::string& target, const Headers& headers,
                 const std::string& body) {
    HttpResult out;
    asio::io_context io;
    auto tls = clientTls();
    beast::ssl_stream<tcp::socket> stream(io, tls);
    // std::stoi throws if ep.port is not numeric.
    if (auto ec = connectFrom(stream.next_layer(), ep.source, ep.host, std::stoi(ep.port))) {
        out.error = "connect: " + ec.message();
        return out;
    }
    // The 10 s limits cover the TLS handshake, the write and the read.
    setTimeouts(stream.next_layer().native_handle(), std::chrono::seconds(10));
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) {
        out.error = "handshake: " + ec.message();
        return out;
    }
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    // A caller's Host header, in any letter case, replaces the default.
    bool hasHost = false;
    for (const auto& [k, v] : headers) {
        req.insert(k, v);
        if (lower(k) == "host") hasHost = true;
    }
    if (!hasHost) req.set(http::field::host, ep.hostHeader());
    // The server closes after one response, so each call uses exactly one connection.
    req.set(http::field::connection, "close");
    // prepare_payload sets Content-Length, so an empty POST still sends Content-Length: 0.
    if (!body.empty() || method == "POST") {
        req.body() = body;
        req.prepare_payload();
    }
    http::write(stream, req, ec);
    // A failed write is recorded but not returned, so a response sent before the server closed can
    // still be read.
    if (ec) {
        out.error = "write: " + ec.message();
        // The server may have answered early and closed; try to read what it said.
    }
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // 64 << 20 = 67108864 bytes (64 MiB) is the most body accepted.
    parser.body_limit(64u << 20);
    http::read(stream, buf, parser, ec);
    // An error after the headers are parsed is tolerated: the response counts as answered, with
    // whatever body arrived.
    if (ec && !parser.is_header_done()) {
        out.error += (out.error.empty() ? "" : "; ") + std::string("read: ") + ec.message();
        return out;
    }
    auto& res = parser.get();
    out.answered = true;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
        out.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
        if (f.name() == http::field::set_cookie) out.setCookies.emplace_back(f.value());
    }
    out.body = res.body();
    return out;
}

// The signed head is "<expiry>.<fixed 32 hex digits>". The 32-byte MAC keyed by token is appended
// as 64 lowercase hex digits after another dot.
std::string sessionCookie(const std::string& token, int64_t expiry) {
    const std::string head = std::to_string(expiry) + ".00112233445566778899aabbccddeeff";
    unsigned char mac[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(head.data()),
         head.size(), mac, &len);
    static const char* hex = "0123456789abcdef";
    std::string out = "vg_ws_session=" + head + ".";
    for (unsigned i = 0; i < len; ++i) {
        out += hex[mac[i] >> 4];
        out += hex[mac[i] & 15];
    }
    return out;
}

// IPv4 only. Open and bind errors show up as a failed connect. The result reflects only the
// connect; a failed write still returns true.
bool touchTcp(const std::string& source, const std::string& host, int port, const std::string& data,
              std::chrono::milliseconds timeout) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.open(tcp::v4(), ec);
    setTimeouts(s.native_handle(), timeout);
    if (!source.empty()) s.bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
    s.connect(tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port)), ec);
    if (ec) return false;
    if (!data.empty()) asio::write(s, asio::buffer(data), ec);
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
    return true;
}

// Members are built in declaration order, so io and tls exist before the stream that refers to
// them.
struct WsClient::Impl {
    asio::io_context io;
    asio::ssl::context tls = clientTls();
    ws::stream<beast::ssl_stream<tcp::socket>> stream{io, tls};
};

std::unique_ptr<WsClient> WsClient::connect(const Endpoint& ep, const std::string& cookie, const std::string& origin,
                                            bool paused, int recvBuffer) {
    // Every failure still returns a client. refusalBody_ holds the reason and the status stays 0
    // or the refusal's status, so open() is false.
    std::unique_ptr<WsClient> c(new WsClient());
    c->impl_ = std::make_shared<Impl>();
    auto& s = c->impl_->stream;
    auto& sock = beast::get_lowest_layer(s);
    if (auto ec = connectFrom(sock, ep.source, ep.host, std::stoi(ep.port), recvBuffer)) {
        c->refusalBody_ = "connect: " + ec.message();
        return c;
    }
    c->localPort_ = sock.local_endpoint().port();
    setTimeouts(sock.native_handle(), std::chrono::seconds(10));
    boost::system::error_code ec;
    s.next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (ec) {
        c->refusalBody_ = "tls: " + ec.message();
        return c;
    }
    // Cookie and Origin are added to the upgrade request only when non-empty.
    s.set_option(ws::stream_base::decorator([cookie, origin](ws::request_type& req) {
        if (!cookie.empty()) req.set(http::field::cookie, cookie);
        if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    ws::response_type res;
    s.handshake(res, ep.hostHeader(), "/ws", ec);
    c->handshakeStatus_ = static_cast<int>(res.result_int());
    if (ec) {
        c->refusalBody_ = res.body();
        // A 101 with a failed handshake is reset to 0, so open() never reports a broken upgrade as
        // success.
        if (c->handshakeStatus_ == 101) c->handshakeStatus_ = 0;
        return c;
    }
    // Reads block until a message or the end of the connection: no read timeout from here on.
    setTimeouts(sock.native_handle(), std::chrono::milliseconds(0));
    // A paused client reads nothing until resume(), so the server's sends back up against the
    // receive window.
    if (!paused) c->resume();
    return c;
}

// Calling it again while the reader is running starts no second thread.
void WsClient::resume() {
    if (!reader_.joinable()) reader_ = std::thread([this] { readLoop(); });
}

// Each message read is stored whole. The first read error, including a close or EOF, ends the loop
// and marks the connection ended.
void WsClient::readLoop() {
    auto& s = impl_->stream;
    for (;;) {
        beast::flat_buffer buf;
        boost::system::error_code ec;
        s.read(buf, ec);
        if (ec) break;
        std::lock_guard lk(mu_);
        messages_.push_back({beast::buffers_to_string(buf.data()), std::chrono::steady_clock::now()});
        cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
}

// The predicate is checked under mu_ at each notification. It returns its final value when the
// limit passes.
bool WsClient::waitFor(const std::function<bool(const std::vector<Message>&)>& pred, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(messages_); });
}

std::vector<WsClient::Message> WsClient::messages() const {
    std::lock_guard lk(mu_);
    return messages_;
}

bool WsClient::ended() const {
    std::lock_guard lk(mu_);
    return ended_;
}

// Reads have no timeout, so the socket is shut down first to wake the blocked reader; otherwise
// the join would never return.
WsClient::~WsClient() {
    if (impl_) {
        auto& sock = beast::get_lowest_layer(impl_->stream);
        if (sock.is_open()) ::shutdown(sock.native_handle(), SHUT_RDWR);
    }
    if (reader_.joinable()) reader_.join();
}

}  // namespace vgtest::console
