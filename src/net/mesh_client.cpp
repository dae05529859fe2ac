/*
 * An HTTPS client for node-to-node calls over mutually authenticated TLS 1.3. request() spawns a
 * coroutine on the given io_context that parses the URL and takes a pooled connection for the same
 * host:port if one is young enough. Otherwise it resolves, connects and handshakes, then writes
 * one GET or POST and reads the reply. Idle connections sit in per-key deques guarded by mu, and a
 * successful exchange returns its connection there unless the peer refused keep-alive. A single
 * deadline, settings.timeout from the start of run, bounds the whole call including the retry.
 */
#include "net/mesh_client.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "net/url.hpp"

namespace vg::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// This is 1 MiB; a reply with a longer body fails the read with an error.
constexpr size_t kMaxResponseBody = 1 << 20;

struct Conn {
    std::unique_ptr<TlsStream> stream;
    beast::flat_buffer buffer;
    std::chrono::steady_clock::time_point idleSince;
};

struct Target {
    std::string host;  // without brackets
    std::string port;
    std::string hostHeader;
    std::string path;
    std::string key;  // host:port, connection-pool key
};

Result<Target> parseTarget(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    // rfind at position 0 is a prefix test. Everything after the first slash, query included,
    // becomes the path.
    if (url.rfind(scheme, 0) != 0) return Error{"unsupported protocol scheme in " + url};
    std::string rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    Target t;
    t.hostHeader = rest.substr(0, slash);
    t.path = slash == std::string::npos ? "/" : rest.substr(slash);
    auto hp = splitHostPort(t.hostHeader);
    if (hp) {
        t.host = hp->first;
        t.port = hp->second.empty() ? "443" : hp->second;
    } else {
        t.host = t.hostHeader;
        // When splitHostPort rejects the authority, it is taken as a bare host with brackets
        // stripped and port 443. For example, "[::1]" would become host "::1", port "443".
        if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
        t.port = "443";
    }
    if (t.host.empty()) return Error{"no host in request URL " + url};
    t.key = joinHostPort(t.host, t.port);
    return t;
}

bool isIPLiteral(const std::string& h) {
    unsigned char buf[16];
    // A 16-byte buffer fits either address form; the parsed bytes are discarded.
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string errText(const boost::system::error_code& ec) {
    // Both a Beast expiry and a cancelled operation are reported with the same deadline text.
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) return "context deadline exceeded";
    return ec.message();
}

}  // namespace

struct MeshHttpClient::Impl {
    asio::io_context& io;
    asio::ssl::context ctx{asio::ssl::context::tls_client};
    MeshClientSettings settings;
    std::mutex mu;
    std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle;
    std::atomic<uint64_t> opened{0};

    explicit Impl(asio::io_context& i) : io(i) {}

    // Connections are popped from the back, newest first, and stale ones are destroyed along the
    // way. Entries are pushed in time order, so a stale newest entry means the rest are staler and
    // the loop empties the deque.
    std::unique_ptr<Conn> takeIdle(const std::string& key) {
        std::lock_guard lk(mu);
        auto it = idle.find(key);
        if (it == idle.end()) return nullptr;
        auto now = std::chrono::steady_clock::now();
        while (!it->second.empty()) {
            auto c = std::move(it->second.back());
            it->second.pop_back();
            if (now - c->idleSince < settings.maxIdleAge) return c;
        }
        return nullptr;
    }

    void putIdle(const std::string& key, std::unique_ptr<Conn> c) {
        c->idleSince = std::chrono::steady_clock::now();
        // The expiry is cleared so the last request's deadline cannot fire on a parked connection.
        c->stream->next_layer().expires_never();
        std::lock_guard lk(mu);
        auto& q = idle[key];
        // When the peer's queue is full, c is destroyed on return, closing its stream.
        if (q.size() >= settings.maxIdlePerPeer) return;  // dropped: closes
        q.push_back(std::move(c));
    }

    asio::awaitable<Result<std::unique_ptr<Conn>>> dial(const Target& t, std::chrono::steady_clock::time_point deadline) {
        auto ex = co_await asio::this_coro::executor;
        tcp::resolver resolver(ex);
        asio::steady_timer timer(ex, deadline);
        // Resolution races the deadline timer. The || operator cancels the loser, and index 1
        // means the timer fired first.
        auto raced = co_await (resolver.async_resolve(t.host, t.port, tuple_awaitable) || timer.async_wait(tuple_awaitable));
        if (raced.index() == 1) co_return Error{"dial tcp " + t.key + ": context deadline exceeded"};
        auto [rec, endpoints] = std::get<0>(raced);
        if (rec) co_return Error{"dial tcp " + t.key + ": lookup " + t.host + ": " + rec.message()};

        auto c = std::make_unique<Conn>();
        c->stream = std::make_unique<TlsStream>(ex, ctx);
        auto& tcpStream = c->stream->next_layer();
        // This one expiry bounds the connect and, through the stream's lower layer, the TLS
        // handshake.
        tcpStream.expires_at(deadline);
        auto [cec, ep] = co_await tcpStream.async_connect(endpoints, tuple_awaitable);
        if (cec) co_return Error{"dial tcp " + t.key + ": " + errText(cec)};
        opened.fetch_add(1, std::memory_order_relaxed);

        SSL* ssl = c->stream->native_handle();
        // SNI is sent only for names. An IP literal is checked against IP entries in the
        // certificate.
        if (!isIPLiteral(t.host)) SSL_set_tlsext_host_name(ssl, t.host.c_str());
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (isIPLiteral(t.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str());
        } else {
            // Names are matched without partial wildcards and never against the subject common
            // name.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
            X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size());
        }
        auto [hec] = co_await c->stream->async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
        if (hec) co_return Error{"tls handshake with " + t.key + ": " + errText(hec)};
        co_return c;
    }

    // One attempt on conn. fresh: the connection was just made (a failure is final).
    asio::awaitable<Result<ClientResponse>> exchange(Conn& c, const Target& t, const std::string& method,
                                                     const std::string& body, std::chrono::steady_clock::time_point deadline) {
        // The deadline is re-armed here because putIdle cleared the expiry while the connection
        // was parked.
        c.stream->next_layer().expires_at(deadline);
        // Any method other than "GET" is sent as POST with a JSON content type; prepare_payload
        // sets its Content-Length.
        http::request<http::string_body> req{method == "GET" ? http::verb::get : http::verb::post, t.path, 11};
        req.set(http::field::host, t.hostHeader);
        req.set(http::field::user_agent, "vellgrid-mesh");
        if (method != "GET") {
            req.set(http::field::content_type, "application/json");
            req.body() = body;
            req.prepare_payload();
        }
        req.keep_alive(true);
        auto [wec, wn] = co_await http::async_write(*c.stream, req, tuple_awaitable);
        if (wec) co_return Error{"write: " + errText(wec)};
        http::response_parser<http::string_body> parser;
        parser.body_limit(kMaxResponseBody);
        auto [rec, rn] = co_await http::async_read(*c.stream, c.buffer, parser, tuple_awaitable);
        if (rec) co_return Error{"read: " + errText(rec)};
        auto& res = parser.get();
        ClientResponse out;
        out.status = static_cast<int>(res.result_int());
        out.reason = std::string(res.reason());
        out.body = std::move(res.body());
        // Dropping the stream marks the connection as unreusable; run checks stream before pooling
        // it.
        if (!res.keep_alive()) c.stream.reset();
        co_return out;
    }

    asio::awaitable<Result<ClientResponse>> run(std::string method, std::string url, std::string body) {
        const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
        auto t = parseTarget(url);
        if (!t) co_return wrapError(method == "GET" ? "Get \"" + url + "\"" : "Post \"" + url + "\"", t.error());
        const std::string ctxText = (method == "GET" ? "Get \"" : "Post \"") + url + "\"";
        // A kept-alive connection may have been closed by the peer meanwhile; such a failure
        // is retried once on a fresh connection.
        if (auto c = takeIdle(t->key)) {
            // Any failure on a pooled connection before the deadline falls through to one attempt
            // on a new connection. The failed connection is destroyed when it leaves scope.
            auto r = co_await exchange(*c, *t, method, body, deadline);
            if (r) {
                if (c->stream) putIdle(t->key, std::move(c));
                co_return r;
            }
            if (std::chrono::steady_clock::now() >= deadline) co_return wrapError(ctxText, r.error());
        }
        auto c = co_await dial(*t, deadline);
        if (!c) co_return wrapError(ctxText, c.error());
        auto r = co_await exchange(**c, *t, method, body, deadline);
        if (!r) co_return wrapError(ctxText, r.error());
        if ((*c)->stream) putIdle(t->key, std::move(*c));
        co_return r;
    }
};

MeshHttpClient::MeshHttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MeshHttpClient::~MeshHttpClient() = default;

Result<std::shared_ptr<MeshHttpClient>> MeshHttpClient::create(asio::io_context& io, const MeshClientSettings& s) {
    auto impl = std::make_unique<Impl>(io);
    impl->settings = s;
    SSL_CTX* ctx = impl->ctx.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, s.certFile.c_str()) != 1) {
        ERR_clear_error();
        return Error{"load client certificate " + s.certFile};
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, s.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        return Error{"load client key " + s.keyFile};
    }
    if (SSL_CTX_load_verify_locations(ctx, s.peerCaFile.c_str(), nullptr) != 1) {
        ERR_clear_error();
        return Error{"load peer CA " + s.peerCaFile};
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return std::shared_ptr<MeshHttpClient>(new MeshHttpClient(std::move(impl)));
}

void MeshHttpClient::request(std::string method, std::string url, std::string body, Done done) {
    auto self = shared_from_this();
    auto shared = std::make_shared<Done>(std::move(done));
    // Everything is taken as parameters, not captures, so it is copied into the coroutine frame.
    // self keeps the client alive until the call completes.
    auto task = [](std::shared_ptr<MeshHttpClient> self, std::string method, std::string url, std::string body,
                   std::shared_ptr<Done> done) -> asio::awaitable<void> {
        auto r = co_await self->impl_->run(std::move(method), std::move(url), std::move(body));
        if (*done) (*done)(std::move(r));
    };
    asio::co_spawn(impl_->io, task(self, std::move(method), std::move(url), std::move(body), shared),
                   [shared](std::exception_ptr e) {
                       if (!e) return;
                       try {
                           std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                           if (*shared) (*shared)(Error{ex.what()});
                       }
                   });
}

Result<ClientResponse> MeshHttpClient::requestSync(std::string method, std::string url, std::string body) {
    std::promise<Result<ClientResponse>> p;
    auto f = p.get_future();
    // Capturing p by reference is sound because f.get() blocks until the callback has run. If no
    // other thread runs io, calling this on an io thread waits forever.
    request(std::move(method), std::move(url), std::move(body), [&p](Result<ClientResponse> r) { p.set_value(std::move(r)); });
    return f.get();
}

uint64_t MeshHttpClient::connectionsOpened() const { return impl_->opened.load(); }

void MeshHttpClient::closeIdle() {
    std::lock_guard lk(impl_->mu);
    // Only parked connections are dropped and closed; connections in use return to the pool
    // afterwards as usual.
    impl_->idle.clear();
}

}  // namespace vg::net
