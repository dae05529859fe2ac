// One server connection: for HTTPS the TLS handshake first, then requests one after another
// (keep-alive) until the client leaves, a timeout passes, a request cannot be parsed, or the
// server shuts down. The plain-HTTP listener (metrics) runs the same loop without TLS,
// WebSocket upgrades or request bodies.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <ctime>
#include <type_traits>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "net/server_internal.hpp"
#include "net/url.hpp"
#include "net/ws_connection.hpp"
#include "util/text.hpp"

namespace vg::net {
namespace http = beast::http;
namespace {

// A request body held in a string that grows only with the bytes that arrive. Beast's
// string_body reserves the announced Content-Length before reading, so a client announcing
// 60,000 bytes and sending one every few seconds would hold the whole buffer until the
// read deadline, and a thousand of them 60 MB.
struct ArrivedStringBody {
    using value_type = std::string;
    static std::uint64_t size(const value_type& body) { return body.size(); }

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            std::size_t n = 0;
            for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
                asio::const_buffer b(*it);
                body_.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }
        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
    using writer = http::string_body::writer;
};

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// The Date header changes once a second; each I/O thread formats it once per second.
std::string_view httpDate() {
    thread_local std::time_t cachedAt = -1;
    thread_local char text[32];
    const std::time_t t = std::time(nullptr);
    if (t != cachedAt) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                      months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cachedAt = t;
    }
    return text;
}

HttpResponse plainError(int status, std::string_view msg) {
    HttpResponse r;
    r.status = status;
    r.setHeader("Content-Type", "text/plain; charset=utf-8");
    r.setHeader("X-Content-Type-Options", "nosniff");
    r.body = std::string(msg) + "\n";
    return r;
}

std::string peerCertPem(TlsStream& stream) {
    X509* cert = SSL_get1_peer_certificate(stream.native_handle());
    if (!cert) return {};
    std::string out;
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        if (PEM_write_bio_X509(bio, cert) == 1) {
            char* data = nullptr;
            long n = BIO_get_mem_data(bio, &data);
            out.assign(data, static_cast<size_t>(n));
        }
        BIO_free(bio);
    }
    X509_free(cert);
    return out;
}

// Splits the request target into path and query; origin-form and absolute-form accepted.
bool splitTarget(std::string_view target, HttpRequest& req) {
    if (target.starts_with("http://") || target.starts_with("https://")) {
        auto p = target.find("//");
        auto slash = target.find('/', p + 2);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target.empty() || target[0] != '/') return false;
    auto q = target.find('?');
    req.rawPath = std::string(target.substr(0, q));
    req.rawQuery = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
    auto decoded = percentDecode(req.rawPath);
    if (!decoded) return false;
    req.path = std::move(*decoded);
    return true;
}

// Appends a header value with any CR or LF turned into a space, so no value can end the line.
void appendHeaderValue(std::string& out, std::string_view v) {
    for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// The whole answer as it goes on the wire: status line, the handler's headers in their order,
// then Date (unless set), Content-Length (unless the status has no body) and Connection as
// keep-alive needs it for this HTTP version. A HEAD answer stops after the header.
std::string serializeResponse(HttpResponse&& r, unsigned version, bool keepAlive, bool headOnly) {
    const bool noBody = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    std::string out;
    out.reserve(256 + r.headers.size() * 48 + (noBody || headOnly ? 0 : r.body.size()));
    out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(r.status);
    out += ' ';
    out += http::obsolete_reason(static_cast<http::status>(r.status));
    out += "\r\n";
    bool hasDate = false;
    for (const auto& [k, v] : r.headers) {
        if (equalFold(k, "Content-Length") || equalFold(k, "Connection")) continue;
        hasDate = hasDate || equalFold(k, "Date");
        out += k;
        out += ": ";
        appendHeaderValue(out, v);
        out += "\r\n";
    }
    if (!hasDate) {
        out += "Date: ";
        out += httpDate();
        out += "\r\n";
    }
    if (!noBody) {
        out += "Content-Length: ";
        out += std::to_string(r.body.size());
        out += "\r\n";
    }
    if (version >= 11 && !keepAlive) out += "Connection: close\r\n";
    if (version < 11 && keepAlive) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!noBody && !headOnly) out += r.body;
    return out;
}

template <class Stream>
asio::awaitable<boost::system::error_code> writeResponse(Stream& stream, HttpResponse&& r, unsigned version,
                                                         bool keepAlive, bool headOnly = false) {
    const std::string wire = serializeResponse(std::move(r), version, keepAlive, headOnly);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(wire), tuple_awaitable);
    co_return ec;
}

// Reads until the parser holds a whole request header, parsing what is already buffered before
// reading more. Errors as Beast's read_header gives them: end_of_stream when the client left
// before sending anything, partial_message when it left halfway, or the parser's own error.
template <class Stream>
asio::awaitable<boost::system::error_code> readHeader(Stream& stream, beast::flat_buffer& buf,
                                                      http::request_parser<ArrivedStringBody>& parser) {
    for (;;) {
        if (buf.size() > 0) {
            beast::error_code ec;
            buf.consume(parser.put(buf.data(), ec));
            if (ec != http::error::need_more) {
                if (ec) co_return ec;
                if (parser.is_header_done()) co_return ec;
            }
        }
        auto [rec, n] = co_await stream.async_read_some(buf.prepare(4096), tuple_awaitable);
        if (rec == asio::error::eof) {
            if (!parser.got_some()) co_return http::error::end_of_stream;
            beast::error_code ec;
            parser.put_eof(ec);
            co_return ec ? ec : http::error::partial_message;
        }
        if (rec) co_return rec;
        buf.commit(n);
    }
}

// After answering a request whose body was left unread, stop sending and read the rest for a
// moment before closing: closing with unread input would reset the connection and could
// destroy the answer before the client reads it.
template <class Stream>
asio::awaitable<void> lingerClose(Stream& stream) {
    auto& low = beast::get_lowest_layer(stream);
    boost::system::error_code ec;
    low.socket().shutdown(tcp::socket::shutdown_send, ec);
    low.expires_after(std::chrono::milliseconds(500));
    char sink[4096];
    for (size_t total = 0; total < (1u << 20);) {
        auto [rec, n] = co_await low.async_read_some(asio::buffer(sink), tuple_awaitable);
        if (rec) break;
        total += n;
    }
    low.close();
}


template <class Stream>
constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

template <class Stream>
Stream makeStream(HttpsServer::Impl& srv, tcp::socket socket) {
    if constexpr (kTls<Stream>) {
        return Stream(std::move(socket), srv.tls->ctx);
    } else {
        return Stream(std::move(socket));
    }
}

template <class Stream>
asio::awaitable<void> serve(std::shared_ptr<HttpsServer::Impl> srv, tcp::socket socket, std::shared_ptr<ConnState> state) {
    const auto& to = srv->options.timeouts;
    std::string remote;
    {
        boost::system::error_code ec;
        auto ep = socket.remote_endpoint(ec);
        if (!ec) remote = joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
    }
    Stream stream = makeStream<Stream>(*srv, std::move(socket));
    auto& low = beast::get_lowest_layer(stream);
    state->closeNow = [&low] { low.close(); };
    const auto finish = [&] {
        state->closeNow = nullptr;
        boost::system::error_code ec;
        low.socket().close(ec);
    };
    if (srv->stopping) {
        finish();
        co_return;
    }

    std::string clientCert;
    if constexpr (kTls<Stream>) {
        low.expires_after(to.readHeader);
        auto [hsec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
        srv->endHandshake(*state);
        if (hsec) {
            finish();
            co_return;
        }
        clientCert = peerCertPem(stream);
    }

    beast::flat_buffer buf;
    bool first = true;
    for (;;) {
        if (buf.size() == 0) {
            // Between requests the connection counts as idle: shutdown may close it.
            state->phase = ConnPhase::Idle;
            if (srv->stopping) break;
            low.expires_after(first ? to.readHeader : to.idle);
            auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), tuple_awaitable);
            if (ec) break;
            buf.commit(n);
        }
        state->phase = ConnPhase::Active;
        first = false;
        const auto readStart = Clock::now();
        low.expires_after(to.readHeader);

        http::request_parser<ArrivedStringBody> parser;
        parser.header_limit(static_cast<std::uint32_t>(srv->options.maxHeaderBytes));
        parser.body_limit(boost::none);
        const auto hec = co_await readHeader(stream, buf, parser);
        if (hec) {
            // Plain HTTP answers only an oversized header; HTTPS also a malformed one.
            bool answerable = hec == http::error::header_limit;
            if constexpr (kTls<Stream>) {
                answerable = answerable || (hec.category() == http::make_error_code(http::error::bad_target).category() &&
                                            hec != http::error::end_of_stream && hec != http::error::partial_message);
            }
            if (answerable) {
                auto res = hec == http::error::header_limit ? plainError(431, "431 Request Header Fields Too Large")
                                                            : plainError(400, "400 Bad Request");
                low.expires_after(to.write);
                co_await writeResponse(stream, std::move(res), 11, false);
                co_await lingerClose(stream);
            }
            break;
        }
        auto& msg = parser.get();
        HttpRequest req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        req.remoteAddr = remote;
        req.peerCertificatePem = clientCert;
        for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        // HTTP/1.1 requires a Host header; the origin tests compare against it.
        const bool hostMissing = msg.version() >= 11 && msg.find(http::field::host) == msg.end();
        const bool badTarget = hostMissing || !splitTarget(req.target, req);
        const Route* route = badTarget ? nullptr : srv->router.match(req.path);

        HttpResponse res;
        bool respond = false;     // res is the answer; no handler runs
        bool closeAfter = false;  // answer, then close
        if constexpr (kTls<Stream>) {
            if (badTarget) {
                low.expires_after(to.write);
                co_await writeResponse(stream, plainError(400, "400 Bad Request"), msg.version(), false);
                co_await lingerClose(stream);
                break;
            }
            if (route && route->websocket) {
                HttpResponse refusal;
                bool refused = false;
                if (route->websocket->precheck) {
                    if (auto r = route->websocket->precheck(req)) {
                        refusal = std::move(*r);
                        refused = true;
                    }
                }
                if (!refused && msg.method() != http::verb::get) {
                    refusal = plainError(405, "method not allowed");
                    refused = true;
                } else if (!refused && !beast::websocket::is_upgrade(msg)) {
                    refusal = plainError(400, "bad request");
                    refused = true;
                } else if (!refused && route->websocket->originAllowed && !route->websocket->originAllowed(req)) {
                    refusal = plainError(403, "forbidden");
                    refused = true;
                }
                if (refused) {
                    low.expires_after(to.write);
                    co_await writeResponse(stream, std::move(refusal), msg.version(), false);
                    co_await lingerClose(stream);
                    break;
                }
                // Bytes already buffered past the header belong to the WebSocket; a client may
                // not send frames before the handshake answer, so nothing is lost here.
                state->closeNow = nullptr;
                auto ws = std::make_shared<ServerWsConnection>(std::move(stream), route->websocket, remote);
                auto released = parser.release();
                const http::request<http::string_body> upgradeRequest(std::move(released.base()),
                                                                      std::move(released.body()));
                co_await ServerWsConnection::run(ws, *srv, upgradeRequest, state);
                co_return;
            }

            if (!parser.is_done()) {
                const size_t cap = route ? route->bodyLimit : 0;
                auto len = parser.content_length();
                if (len && *len > cap) {
                    req.bodyTooLarge = true;
                    closeAfter = true;  // the body stays unread
                } else {
                    if (auto expect = req.header("Expect"); equalFold(expect, "100-continue")) {
                        http::response<http::empty_body> cont{http::status::continue_, msg.version()};
                        low.expires_after(to.write);
                        auto [cec, cn] = co_await http::async_write(stream, cont, tuple_awaitable);
                        if (cec) break;
                    }
                    parser.body_limit(cap);
                    low.expires_at(readStart + to.read);
                    auto [bec, bn] = co_await http::async_read(stream, buf, parser, tuple_awaitable);
                    if (bec == http::error::body_limit) {
                        req.bodyTooLarge = true;
                        closeAfter = true;
                    } else if (bec) {
                        // A malformed body (a chunk size of "-1", say) is the client's error and
                        // gets its answer; a transport error or a timeout has nobody to answer.
                        if (bec.category() == http::make_error_code(http::error::bad_chunk).category() &&
                            bec != http::error::end_of_stream && bec != http::error::partial_message) {
                            low.expires_after(to.write);
                            co_await writeResponse(stream, plainError(400, "400 Bad Request"), msg.version(), false);
                            co_await lingerClose(stream);
                        }
                        break;
                    }
                }
            }
            req.body = std::move(msg.body());
            if (!route) {
                res = plainError(404, "404 page not found");
                respond = true;
            }
        } else {
            // Bodies are never read here: a request with one is answered and the connection closed.
            if (badTarget) {
                res = plainError(400, "400 Bad Request");
                respond = closeAfter = true;
            } else if (!parser.is_done()) {
                res = plainError(413, "413 Request Entity Too Large");
                respond = closeAfter = true;
            } else if (!route || route->websocket) {
                res = plainError(404, "404 page not found");
                respond = true;
            }
        }

        if (!respond) {
            const std::function<void()> job = [&] {
                try {
                    route->handler(req, res);
                } catch (const std::exception&) {
                    res = plainError(500, "internal error");
                }
            };
            if (route->runs == HandlerThread::Connection)
                job();
            else
                co_await onHandlerPool(*srv, &job);
        }
        const bool keepAlive = msg.keep_alive() && !closeAfter && !srv->stopping;
        low.expires_after(to.write);
        const auto wec =
            co_await writeResponse(stream, std::move(res), msg.version(), keepAlive, msg.method() == http::verb::head);
        if (wec) break;
        if (!keepAlive) {
            co_await lingerClose(stream);
            break;
        }
    }
    finish();
}

}  // namespace

asio::awaitable<void> serveConnection(std::shared_ptr<HttpsServer::Impl> srv, tcp::socket socket,
                                      std::shared_ptr<ConnState> state) {
    return serve<TlsStream>(std::move(srv), std::move(socket), std::move(state));
}

asio::awaitable<void> servePlainConnection(std::shared_ptr<HttpsServer::Impl> srv, tcp::socket socket,
                                           std::shared_ptr<ConnState> state) {
    return serve<beast::tcp_stream>(std::move(srv), std::move(socket), std::move(state));
}

}  // namespace vg::net
