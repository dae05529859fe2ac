// The HTTPS server over real loopback TLS: protocol versions, client certificates, header and
// body limits, routing, graceful shutdown and WebSocket upgrades.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <span>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "net/https_server.hpp"
#include "support/poll_until.hpp"
#include "unit/net/test_pki.hpp"
#include "unit/net/tls_client.hpp"

using namespace std::chrono_literals;
using vg::net::HttpRequest;
using vg::net::HttpResponse;
using vgtest::ClientOptions;
using vgtest::httpsRequest;
using vgtest::TlsClient;

namespace {

// One PKI shared by the whole suite; built once in SetUpTestSuite and deleted in
// TearDownTestSuite.
vgtest::TestPki pki;

vg::net::TlsSettings files(std::string cert, std::string key) {
    vg::net::TlsSettings t;
    t.certFile = std::move(cert);
    t.keyFile = std::move(key);
    return t;
}

// Records WebSocket lifecycle events from server threads: open is guarded by mu, and closed is
// atomic so tests can poll it without the lock.
struct WsProbe {
    std::mutex mu;
    std::vector<std::shared_ptr<vg::net::WsConnection>> open;
    std::atomic<int> closed{0};
};

class ServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = vgtest::makeTestPki(); }
    static void TearDownTestSuite() { vgtest::removePki(pki); }

    // Every test needs the generated certificates, so a failed openssl run stops each test here.
    void SetUp() override {
        ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
    }
    void TearDown() override {
        // Shutdown runs before reset so that the server's connections, and their onClose calls
        // into probe, finish while probe is still alive.
        if (server_) (void)server_->shutdown(1s);  // the tests that care check it themselves
        server_.reset();
    }

    // Binds port 0 so the OS picks a free port, and returns the port actually bound. Without a
    // cert file it uses the suite's default server pair.
    uint16_t start(vg::net::Router router, vg::net::TlsSettings tls = {}, vg::net::ServerOptions opts = {}) {
        if (tls.certFile.empty()) tls.certFile = pki.serverCert, tls.keyFile = pki.serverKey;
        auto ctx = vg::net::makeServerTlsContext(tls);
        EXPECT_TRUE(ctx.isOk()) << (ctx ? "" : ctx.message());
        auto srv = vg::net::HttpsServer::listen("127.0.0.1:0", *ctx, std::move(router), opts);
        EXPECT_TRUE(srv.isOk()) << (srv ? "" : srv.message());
        server_ = std::move(*srv);
        // Any error reported by the serving loop fails the running test.
        server_->start([](const vg::Error& e) { ADD_FAILURE() << "serving failed: " << e.msg; });
        return server_->port();
    }

    // "/" is the catch-all and echoes the path. "/small" caps bodies at 16 bytes and, when the cap
    // is exceeded, answers 400 itself from the bodyTooLarge flag.
    static vg::net::Router echoRouter() {
        vg::net::Router r;
        r.handle("/", [](const HttpRequest& q, HttpResponse& s) { s.body = "root " + q.path; });
        r.handle("/small", [](const HttpRequest& q, HttpResponse& s) {
            if (q.bodyTooLarge) {
                s.status = 400;
                s.body = "bad request\n";
                return;
            }
            s.body = "got " + std::to_string(q.body.size());
        }, 16);
        return r;
    }

    // Declared before server_, so it outlives the connections whose end it records: the
    // server still runs (and closes them) in TearDown.
    WsProbe probe;
    std::unique_ptr<vg::net::HttpsServer> server_;
};

// Patterns ending in a slash match their whole subtree, other patterns match only exactly, and
// anything unmatched falls to "/". "/api/bans/" therefore goes to "/", because "/api/bans" is
// exact.
TEST(RouterTest, SubtreesExactPathsAndTheCatchAll) {
    vg::net::Router r;
    for (const char* p : {"/", "/static/", "/api/bans", "/api/bans/meta", "/ws"})
        r.handle(p, [](const HttpRequest&, HttpResponse&) {});
    struct Case {
        const char* path;
        const char* pattern;
    } cases[] = {
        {"/", "/"},
        {"/nonexistent", "/"},
        {"/api/unknown", "/"},
        {"/static/", "/static/"},
        {"/static/css/app.css", "/static/"},
        {"/static", "/"},  // the subtree pattern needs its slash
        {"/api/bans", "/api/bans"},
        {"/api/bans/meta", "/api/bans/meta"},
        {"/api/bans/other", "/"},
        {"/api/bans/", "/"},
        {"/wsx", "/"},
    };
    for (const auto& c : cases) {
        const auto* route = r.match(c.path);
        ASSERT_NE(route, nullptr) << c.path;
        EXPECT_EQ(route->pattern, c.pattern) << c.path;
    }
    // With no "/" route registered, an unmatched path yields nullptr instead of a fallback.
    vg::net::Router noRoot;
    noRoot.handle("/only", [](const HttpRequest&, HttpResponse&) {});
    EXPECT_EQ(noRoot.match("/other"), nullptr);
}

TEST_F(ServerTest, ConsoleProfileTakesTls12And13AndRefusesTls11) {
    auto port = start(echoRouter());
    struct Case {
        int version;
        bool accepted;
    } cases[] = {{TLS1_1_VERSION, false}, {TLS1_2_VERSION, true}, {TLS1_3_VERSION, true}};
    for (const auto& c : cases) {
        ClientOptions o;
        o.minVersion = o.maxVersion = c.version;
        auto res = httpsRequest(port, "GET", "/x", "", "", o);
        // Version constants print in hex so they match the OpenSSL defines.
        EXPECT_EQ(res.has_value(), c.accepted) << "version " << std::hex << c.version;
        if (res) {
            EXPECT_EQ(res->body, "root /x");
        }
    }
}

// TLS 1.2 suites are checked once against the RSA certificate and once against the default (ECDSA)
// one, since the key type decides which suites can be negotiated at all.
TEST_F(ServerTest, Tls12OffersOnlyForwardSecretAeadSuites) {
    struct Case {
        const char* suites;
        bool accepted;
    };
    const Case rsa[] = {
        {"AES128-SHA:AES256-SHA", false},              // RSA key exchange, CBC with SHA-1
        {"AES128-GCM-SHA256:AES256-GCM-SHA384", false},  // RSA key exchange
        {"DHE-RSA-AES128-GCM-SHA256", false},
        {"ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", false},  // CBC
        {"ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE-RSA-AES256-GCM-SHA384", true},
        {"ECDHE-RSA-CHACHA20-POLY1305", true},
    };
    const Case ecdsa[] = {
        {"ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA", false},
        {"ECDHE-ECDSA-AES128-SHA256", false},
        {"ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
    };
    // Pins the client to TLS 1.2 and one cipher list, so the handshake succeeds only when the
    // server shares a suite from it.
    auto check = [](uint16_t port, std::span<const Case> cases) {
        for (const auto& c : cases) {
            ClientOptions o;
            o.minVersion = o.maxVersion = TLS1_2_VERSION;
            o.tls12Ciphers = c.suites;
            EXPECT_EQ(httpsRequest(port, "GET", "/x", "", "", o).has_value(), c.accepted) << c.suites;
        }
    };
    check(start(echoRouter(), files(pki.rsaServerCert, pki.rsaServerKey)), rsa);
    // start replaces server_, so the RSA server is shut down and checked first.
    ASSERT_TRUE(server_->shutdown(1s).isOk());
    check(start(echoRouter()), ecdsa);
}

TEST_F(ServerTest, MutualTlsProfileNeedsTls13AndAVerifiedClientCertificate) {
    vg::net::Router r;
    // Answers "cert" only when the server exposed the verified peer certificate to the handler.
    r.handle("/", [](const HttpRequest& q, HttpResponse& s) { s.body = q.peerCertificatePem.empty() ? "none" : "cert"; });
    // Positional settings: server pair, TLS 1.3 minimum, and the flag plus CA file that make the
    // server demand a client certificate issued by that CA.
    vg::net::TlsSettings tls{pki.serverCert, pki.serverKey, vg::net::TlsMinVersion::Tls13, true, pki.caCert};
    auto port = start(std::move(r), tls);

    ClientOptions withCert;
    withCert.certFile = pki.clientCert, withCert.keyFile = pki.clientKey;
    auto ok = httpsRequest(port, "GET", "/", "", "", withCert);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->body, "cert");

    // Each refusal below differs from the good request in one respect: no certificate, TLS capped
    // at 1.2, or a certificate from an unrelated CA.
    EXPECT_FALSE(httpsRequest(port, "GET", "/").has_value()) << "no client certificate";
    ClientOptions tls12 = withCert;
    tls12.maxVersion = TLS1_2_VERSION;
    EXPECT_FALSE(httpsRequest(port, "GET", "/", "", "", tls12).has_value()) << "TLS 1.2";
    // A certificate from another CA: the server's own leaf is not signed for client use by the pool.
    auto otherPki = vgtest::makeTestPki();
    ClientOptions foreign;
    foreign.certFile = otherPki.clientCert, foreign.keyFile = otherPki.clientKey;
    EXPECT_FALSE(httpsRequest(port, "GET", "/", "", "", foreign).has_value()) << "foreign CA";
    vgtest::removePki(otherPki);
}

TEST_F(ServerTest, CertificateLoadErrorsNameTheProblem) {
    // Error text follows an "open <path>: <reason>" form, so callers can show it as is.
    auto missing = vg::net::makeServerTlsContext(files("/nonexistent/cert.pem", pki.serverKey));
    ASSERT_FALSE(missing.isOk());
    EXPECT_EQ(missing.message(), "open /nonexistent/cert.pem: no such file or directory");
    // Swapping the files must fail, but only the outcome is checked, not the text.
    auto swapped = vg::net::makeServerTlsContext(files(pki.serverKey, pki.serverCert));
    EXPECT_FALSE(swapped.isOk());
    auto mismatch = vg::net::makeServerTlsContext(files(pki.serverCert, pki.clientKey));
    ASSERT_FALSE(mismatch.isOk());
    EXPECT_EQ(mismatch.message(), "private key does not match certificate");
}

TEST_F(ServerTest, ListenErrorsNameTheAddress) {
    auto port = start(echoRouter());
    auto ctx = vg::net::makeServerTlsContext(files(pki.serverCert, pki.serverKey));
    // Listening again on a port the running server holds must fail, and the message names both the
    // address and the bind error.
    auto again = vg::net::HttpsServer::listen("127.0.0.1:" + std::to_string(port), *ctx, echoRouter());
    ASSERT_FALSE(again.isOk());
    EXPECT_EQ(again.message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

TEST_F(ServerTest, ListensOnAnIPv6LiteralInBrackets) {
    auto ctx = vg::net::makeServerTlsContext(files(pki.serverCert, pki.serverKey));
    auto srv = vg::net::HttpsServer::listen("[::1]:0", *ctx, echoRouter());
    // Hosts without an IPv6 loopback skip the test instead of failing it.
    if (!srv.isOk() && srv.message().find("Cannot assign requested address") != std::string::npos)
        GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(srv.isOk()) << srv.message();
    server_ = std::move(*srv);
    server_->start();
    ClientOptions v6;
    v6.host = "::1";
    auto res = httpsRequest(server_->port(), "GET", "/six", "", "", v6);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->body, "root /six");
}

TEST_F(ServerTest, HeadersAreCappedAt16KiB) {
    auto port = start(echoRouter());
    // 15000 bytes of padding plus the rest of the head stays under 16 KiB, so the request is
    // served normally.
    auto under = httpsRequest(port, "GET", "/a", "X-Pad: " + std::string(15000, 'a') + "\r\n");
    ASSERT_TRUE(under.has_value());
    EXPECT_EQ(under->status, 200);

    auto c = TlsClient::connect(port);
    ASSERT_TRUE(c);
    // 17 × 1024 bytes of padding exceeds the cap, so the answer must be 431 and the connection
    // must then be closed.
    c->write("GET /a HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(17 * 1024, 'a') + "\r\n\r\n");
    auto over = c->readResponse();
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->status, 431);
    EXPECT_TRUE(c->waitClosed(2s));
}

TEST_F(ServerTest, BodyCapIsPerRouteAndTheHandlerDecides) {
    auto port = start(echoRouter());
    // Exactly 16 bytes fits the route's cap; 17 sets bodyTooLarge and the handler answers 400.
    auto atCap = httpsRequest(port, "POST", "/small", "", std::string(16, 'x'));
    ASSERT_TRUE(atCap.has_value());
    EXPECT_EQ(atCap->body, "got 16");
    auto over = httpsRequest(port, "POST", "/small", "", std::string(17, 'x'));
    ASSERT_TRUE(over.has_value());
    EXPECT_EQ(over->status, 400);
    // Chunked bodies are counted as they arrive.
    auto c = TlsClient::connect(port);
    ASSERT_TRUE(c);
    // A chunk of 0x10 = 16 bytes reaches the cap, and the next 1-byte chunk makes 17, which
    // exceeds it even though no Content-Length was sent.
    c->write("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'x') +
             "\r\n1\r\nx\r\n0\r\n\r\n");
    auto chunked = c->readResponse();
    ASSERT_TRUE(chunked.has_value());
    EXPECT_EQ(chunked->status, 400);
    // Other routes keep the large default cap.
    auto big = httpsRequest(port, "POST", "/other", "", std::string(100000, 'x'));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->status, 200);
}

TEST_F(ServerTest, MalformedRequestsAreAnswered400AndClosed) {
    auto port = start(echoRouter());
    // Each request is sent on a fresh connection, because the server answers 400 and then closes.
    for (const char* raw : {"GET / HTTP/1.1\r\n\r\n",                   // no Host
                            "GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n",  // broken escape
                            "GET nothing HTTP/1.1\r\nHost: x\r\n\r\n",  // not a path
                            "BLAH\r\n\r\n",
                            // a negative chunk size
                            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\nx\r\n0\r\n\r\n",
                            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
        auto c = TlsClient::connect(port);
        ASSERT_TRUE(c);
        c->write(raw);
        auto res = c->readResponse(2s);
        ASSERT_TRUE(res.has_value()) << raw;
        EXPECT_EQ(res->status, 400) << raw;
        EXPECT_TRUE(c->waitClosed(2s)) << raw;
    }
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsAndHeadHasNoBody) {
    auto port = start(echoRouter());
    auto c = TlsClient::connect(port);
    ASSERT_TRUE(c);
    // The second path checks that %20 is decoded before the handler sees it; p[1] chooses which
    // expected body applies.
    for (const char* p : {"/one", "/two%20x"}) {
        c->write(std::string("GET ") + p + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto r = c->readResponse();
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->header("date").empty());
        EXPECT_EQ(r->body, std::string("root ") + (p[1] == 'o' ? "/one" : "/two x"));
    }
    // HEAD and GET are pipelined in one write, and reading continues until the GET's body arrives.
    c->write("HEAD /three HTTP/1.1\r\nHost: x\r\n\r\nGET /four HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string both;
    while (both.find("root /four") == std::string::npos) {
        auto more = c->readSome(4096, 2s);
        if (more.empty()) break;
        both += more;
    }
    auto headEnd = both.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    // The HEAD response still advertises the GET length: "root /three" is 5 + 6 = 11 bytes.
    EXPECT_NE(both.substr(0, headEnd).find("Content-Length: 11"), std::string::npos);
    // The HEAD answer carried no body, so the next bytes are the next response.
    EXPECT_EQ(both.substr(headEnd + 4, 15), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, AnswerHeadFollowsTheVersionAndKeepsEachHeaderOnItsLine) {
    vg::net::Router r;
    r.handle("/split", [](const HttpRequest&, HttpResponse& s) {
        // CR and LF in a header value are each turned into a space, which is where the double
        // space in the expected header comes from; no injected Set-Cookie line may appear.
        s.setHeader("X-Echo", "a\r\nSet-Cookie: stolen=1\nb");
        s.body = "ok";
    });
    r.handle("/none", [](const HttpRequest&, HttpResponse& s) { s.status = 204; });
    auto port = start(std::move(r));
    struct Case {
        const char* request;
        const char* statusLine;
        std::vector<const char*> present, absent;
        bool staysOpen;
    };
    // HTTP/1.1 keeps the connection open unless asked to close, and then says so. HTTP/1.0 closes
    // by default and echoes keep-alive only when the client asked for it. A 204 carries no
    // Content-Length.
    const Case cases[] = {
        {"GET /split HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
         {"\r\nX-Echo: a  Set-Cookie: stolen=1 b\r\n", "\r\nContent-Length: 2\r\n"}, {"\r\nSet-Cookie", "Connection:"}, true},
        {"GET /split HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK",
         {"\r\nConnection: close\r\n"}, {}, false},
        {"GET /split HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", {"\r\nContent-Length: 2\r\n"}, {"Connection:"}, false},
        {"GET /split HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK",
         {"\r\nConnection: keep-alive\r\n"}, {}, true},
        {"GET /none HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content", {"\r\nDate: "}, {"Content-Length"}, true},
    };
    for (const auto& c : cases) {
        auto conn = TlsClient::connect(port);
        ASSERT_TRUE(conn);
        conn->write(c.request);
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
            auto more = conn->readSome(4096, 2s);
            if (more.empty()) break;
            got += more;
        }
        // Keeps the CRLF that ends the last header, so every "\r\n<name>" pattern, including one
        // for the last header, finds its match.
        const std::string head = got.substr(0, got.find("\r\n\r\n") + 2);
        EXPECT_TRUE(head.starts_with(std::string(c.statusLine) + "\r\n")) << c.request << head;
        for (const char* s : c.present) EXPECT_NE(head.find(s), std::string::npos) << c.request << "wants " << s;
        for (const char* s : c.absent) EXPECT_EQ(head.find(s), std::string::npos) << c.request << "refuses " << s;
        if (c.staysOpen) {
            conn->write("GET /split HTTP/1.1\r\nHost: x\r\n\r\n");
            auto again = conn->readResponse(2s);
            ASSERT_TRUE(again.has_value()) << c.request;
            EXPECT_EQ(again->body, "ok");
        } else {
            EXPECT_TRUE(conn->waitClosed(2s)) << c.request;
        }
    }
}

TEST_F(ServerTest, SlowHeadersAreCutOffByTheReadHeaderTimeout) {
    vg::net::ServerOptions opts;
    // A head left unfinished past 300 ms ends the connection; the 2 s bound leaves room for
    // scheduling.
    opts.timeouts.readHeader = 300ms;
    auto port = start(echoRouter(), {}, opts);
    auto c = TlsClient::connect(port);
    ASSERT_TRUE(c);
    c->write("GET / HTTP/1.1\r\nHost: x\r\n");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c->waitClosed(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAtOnceAndFinishesRequestsInProgress) {
    std::promise<void> entered;
    vg::net::Router r = echoRouter();
    // entered fires once the handler is running, so shutdown is called only after the request is
    // in progress.
    r.handle("/slow", [&](const HttpRequest&, HttpResponse& s) {
        entered.set_value();
        std::this_thread::sleep_for(400ms);
        s.body = "done";
    });
    auto port = start(std::move(r));
    auto idle = TlsClient::connect(port);
    ASSERT_TRUE(idle);
    idle->write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(idle->readResponse().has_value());

    auto busy = TlsClient::connect(port);
    ASSERT_TRUE(busy);
    busy->write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    entered.get_future().wait();
    auto t0 = std::chrono::steady_clock::now();
    auto st = server_->shutdown(5s);
    EXPECT_TRUE(st.isOk()) << (st ? "" : st.message());
    // Shutdown returns once the 400 ms handler finishes, well before the 5 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    auto res = busy->readResponse(1s);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->body, "done");
    // A request answered during shutdown is marked Connection: close, while the idle connection is
    // closed without waiting.
    EXPECT_EQ(res->header("connection"), "close");
    EXPECT_TRUE(idle->waitClosed(1s));
    EXPECT_FALSE(TlsClient::connect(port)) << "still accepting after shutdown";
}

TEST_F(ServerTest, ShutdownCutsAHeldConnectionAtTheDeadline) {
    auto port = start(echoRouter());
    auto held = TlsClient::connect(port);
    ASSERT_TRUE(held);
    // Two pipelined requests, the second never finished: the answer to the first shows that the
    // server has read the unfinished one too and is waiting for the rest of its header.
    held->write("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n");
    ASSERT_TRUE(held->readResponse().has_value());
    auto t0 = std::chrono::steady_clock::now();
    // The half-read header never completes, so shutdown waits out the full 500 ms and then reports
    // the deadline error.
    auto st = server_->shutdown(500ms);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(st.isOk());
    EXPECT_EQ(st.message(), "context deadline exceeded");
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(held->waitClosed(1s));
}

// A TCP connection from a chosen loopback source that never starts its TLS handshake.
class IdleTcp {
public:
    // The source address is bound before connect, so each connection can come from its own
    // loopback address and be counted separately by the server.
    IdleTcp(uint16_t port, const char* source) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~IdleTcp() { ::close(fd_); }
    bool connected() const { return connected_; }
    // True when the server has closed it (end of stream or reset) within limit.
    bool closedWithin(std::chrono::milliseconds limit) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(limit.count())) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
    }

private:
    int fd_;
    bool connected_ = false;
};

TEST_F(ServerTest, UnfinishedHandshakesAreCappedInTotalAndPerSourceAtAccept) {
    vg::net::ServerOptions opts;
    // A cap of 20 unfinished handshakes in total and 16 per source address, matching the 17th and
    // 21st refusals below.
    opts.handshakes = {20, 16};
    opts.timeouts.readHeader = 60s;  // idle connections stay until the cap decides
    auto port = start(echoRouter(), {}, opts);

    std::vector<std::unique_ptr<IdleTcp>> one, two;
    for (int i = 0; i < 16; ++i) {
        one.push_back(std::make_unique<IdleTcp>(port, "127.0.0.1"));
        ASSERT_TRUE(one.back()->connected());
    }
    IdleTcp seventeenth(port, "127.0.0.1");
    ASSERT_TRUE(seventeenth.connected());
    EXPECT_TRUE(seventeenth.closedWithin(2s)) << "17th unfinished handshake from one source kept";
    // Accepted in order, so the first 16 were admitted before the 17th was refused.
    for (const auto& c : one) EXPECT_FALSE(c->closedWithin(0ms));

    for (int i = 0; i < 4; ++i) {
        two.push_back(std::make_unique<IdleTcp>(port, "127.0.0.2"));
        ASSERT_TRUE(two.back()->connected());
    }
    IdleTcp overTotal(port, "127.0.0.2");
    EXPECT_TRUE(overTotal.closedWithin(2s)) << "21st unfinished handshake kept";
    for (const auto& c : two) EXPECT_FALSE(c->closedWithin(0ms));

    // A source that leaves gives its slot back, and a finished handshake holds none: with 19
    // idle connections, two clients in turn complete their handshakes and are served (an
    // answer shows the server's side of the handshake done).
    one.pop_back();
    auto served = [&](TlsClient& c) {
        if (!c.write("GET /x HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
        auto res = c.readResponse();
        return res && res->body == "root /x";
    };
    std::unique_ptr<TlsClient> first;
    ASSERT_TRUE(vgtest::pollUntil([&] { return (first = TlsClient::connect(port)) != nullptr; }));
    ASSERT_TRUE(served(*first));
    // This connect succeeds only if the first client's finished handshake no longer counts toward
    // the 20.
    auto second = TlsClient::connect(port);
    ASSERT_TRUE(second) << "a finished handshake still counted";
    EXPECT_TRUE(served(*second));
}

TEST_F(ServerTest, WithoutHandshakeCapsIdleConnectionsAreNotRefused) {
    auto port = start(echoRouter());
    std::vector<std::unique_ptr<IdleTcp>> idle;
    // 40 idle sockets exceed both caps above; with the defaults none is closed and a real client
    // still connects.
    for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<IdleTcp>(port, "127.0.0.1"));
    auto c = TlsClient::connect(port);
    ASSERT_TRUE(c);
    for (const auto& t : idle) EXPECT_FALSE(t->closedWithin(0ms));
}

vg::net::Router wsRouter(WsProbe& probe, std::chrono::milliseconds writeDeadline = 1000ms) {
    vg::net::Router r;
    r.handle("/", [](const HttpRequest&, HttpResponse& s) { s.body = "page"; });
    vg::net::WebSocketRoute ws;
    ws.precheck = [](const HttpRequest& q) -> std::optional<HttpResponse> {
        if (q.header("X-Session") == "good") return std::nullopt;
        HttpResponse s;
        s.status = 401;
        s.body = "unauthorized\n";
        return s;
    };
    ws.originAllowed = [](const HttpRequest& q) { return q.header("Origin").empty() || q.header("Origin") == "https://ok"; };
    ws.onOpen = [&probe](const std::shared_ptr<vg::net::WsConnection>& c) {
        EXPECT_TRUE(c->sendText(std::make_shared<const std::string>("hello")).isOk());
        std::lock_guard lk(probe.mu);
        probe.open.push_back(c);
    };
    ws.onClose = [&probe](const std::shared_ptr<vg::net::WsConnection>&) { probe.closed++; };
    ws.writeDeadline = writeDeadline;
    r.handleWebSocket("/ws", std::move(ws));
    return r;
}

// A WebSocket client past the handshake and the route's greeting; nullptr when either failed.
std::unique_ptr<TlsClient> openWs(uint16_t port) {
    auto cl = TlsClient::connect(port);
    if (!cl) return nullptr;
    auto res = cl->wsHandshake("/ws", "X-Session: good\r\n");
    if (!res || res->status != 101 || cl->wsReadText() != "hello") return nullptr;
    return cl;
}

TEST_F(ServerTest, WebSocketRoundTripWithChecksBeforeTheHandshake) {
    auto port = start(wsRouter(probe));
    struct Refusal {
        const char* headers;
        int status;
    } refusals[] = {
        {"Origin: https://ok\r\n", 401},                    // precheck first
        {"X-Session: good\r\nOrigin: https://evil\r\n", 403},  // then the origin hook
    };
    for (const auto& c : refusals) {
        auto cl = TlsClient::connect(port);
        ASSERT_TRUE(cl);
        auto res = cl->wsHandshake("/ws", c.headers);
        ASSERT_TRUE(res.has_value());
        EXPECT_EQ(res->status, c.status) << c.headers;
    }
    // A plain GET to the WebSocket path, with a valid session but no upgrade headers, is answered
    // 400.
    auto notUpgrade = httpsRequest(port, "GET", "/ws", "X-Session: good\r\n");
    ASSERT_TRUE(notUpgrade.has_value());
    EXPECT_EQ(notUpgrade->status, 400);

    auto cl = TlsClient::connect(port);
    ASSERT_TRUE(cl);
    auto res = cl->wsHandshake("/ws", "X-Session: good\r\nOrigin: https://ok\r\n");
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 101);
    EXPECT_EQ(cl->wsReadText(), "hello");
    std::shared_ptr<vg::net::WsConnection> conn;
    {
        std::lock_guard lk(probe.mu);
        ASSERT_EQ(probe.open.size(), 1u);
        conn = probe.open[0];
    }
    // The route has no message callback, so client text is read and dropped; the next frames seen
    // are the server's own.
    EXPECT_TRUE(cl->wsSendText("ignored by the server"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn->sendText(std::make_shared<const std::string>("m" + std::to_string(i))).isOk());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cl->wsReadText(), "m" + std::to_string(i));
    cl.reset();  // client goes away
    // onClose runs on a server thread after the client disconnects; polling for up to 2 s lets it
    // happen.
    for (int i = 0; i < 100 && probe.closed == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(probe.closed, 1);
    EXPECT_FALSE(conn->isOpen());
    // After close the connection reports closed, and further sends fail instead of queuing.
    EXPECT_FALSE(conn->sendText(std::make_shared<const std::string>("late")).isOk());
}

TEST_F(ServerTest, WebSocketAnswersPingsAndEndsOnCloseOrProtocolErrors) {
    auto port = start(wsRouter(probe));
    {
        auto cl = openWs(port);
        ASSERT_TRUE(cl);
        // A ping (opcode 0x9) must be answered with a pong (0xA) carrying the same payload.
        ASSERT_TRUE(cl->wsSendFrame(0x9, "are you there"));
        auto pong = cl->wsReadFrame();
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->opcode, 0xA);
        EXPECT_EQ(pong->payload, "are you there");
    }
    struct Case {
        const char* name;
        int opcode;
        std::string payload;
        bool masked;
        std::string closePayload;  // what the server's close frame carries
    } cases[] = {
        {"client close", 0x8, "\x03\xe9going", true, "\x03\xe9"},
        {"client close without a code", 0x8, "", true, ""},
        {"unmasked frame", 0x1, "hi", false, "\x03\xea"},
        {"message over 64 KiB", 0x1, std::string(64 * 1024 + 1, 'x'), true, "\x03\xf1"},
    };
    for (const auto& c : cases) {
        auto cl = openWs(port);
        ASSERT_TRUE(cl) << c.name;
        const int closedBefore = probe.closed;
        ASSERT_TRUE(cl->wsSendFrame(c.opcode, c.payload, c.masked)) << c.name;
        auto f = cl->wsReadFrame();
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(f->opcode, 0x8) << c.name;
        EXPECT_EQ(f->payload, c.closePayload) << c.name;
        // After its close frame the server sends nothing more and closes the stream.
        EXPECT_TRUE(cl->waitClosed(2s)) << c.name << ": the server stops sending after its close frame";
        cl.reset();  // the client hangs up in turn
        for (int i = 0; i < 200 && probe.closed == closedBefore; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(probe.closed, closedBefore + 1) << c.name;
    }
}

TEST_F(ServerTest, WebSocketBurstArrivesAsSeparateMessagesInOrder) {
    auto port = start(wsRouter(probe));
    auto cl = openWs(port);
    ASSERT_TRUE(cl);
    std::shared_ptr<vg::net::WsConnection> conn;
    {
        std::lock_guard lk(probe.mu);
        conn = probe.open.at(0);
    }
    // Queued faster than they are written: sizes cross every length form and the writer's
    // batch limit, one message alone is larger than a batch.
    std::vector<std::string> sent;
    for (int i = 0; i < 1000; ++i) {
        // Payload lengths cycle through i × 37 mod 400: i = 11 gives 407 mod 400 = 7 copies of 'l'
        // after "11:". Message 500 gets an extra 100 KiB.
        std::string m = std::to_string(i) + ":" + std::string(static_cast<size_t>(i * 37 % 400), 'a' + i % 26);
        if (i == 500) m += std::string(100 * 1024, 'L');
        sent.push_back(m);
        ASSERT_TRUE(conn->sendText(std::make_shared<const std::string>(m)).isOk()) << i;
    }
    // Every queued message must come back as its own final text frame, in the order it was sent.
    for (size_t i = 0; i < sent.size(); ++i) {
        auto f = cl->wsReadFrame();
        ASSERT_TRUE(f) << i;
        ASSERT_EQ(f->opcode, 0x1) << i;
        ASSERT_TRUE(f->fin) << i;
        ASSERT_EQ(f->payload, sent[i]) << i;
    }
}

TEST_F(ServerTest, WebSocketClientThatStopsReadingIsClosedAfterTheWriteDeadline) {
    auto port = start(wsRouter(probe, 1000ms));
    auto stalled = TlsClient::connect(port);
    auto live = TlsClient::connect(port);
    ASSERT_TRUE(stalled && live);
    ASSERT_EQ(stalled->wsHandshake("/ws", "X-Session: good\r\n")->status, 101);
    ASSERT_EQ(live->wsHandshake("/ws", "X-Session: good\r\n")->status, 101);
    EXPECT_EQ(live->wsReadText(), "hello");
    // A 4096-byte receive buffer on the stalled client lets the server's writes back up quickly
    // once it stops reading.
    int rcvbuf = 4096;
    setsockopt(stalled->fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    std::vector<std::shared_ptr<vg::net::WsConnection>> conns;
    {
        std::lock_guard lk(probe.mu);
        conns = probe.open;
    }
    ASSERT_EQ(conns.size(), 2u);
    auto big = std::make_shared<const std::string>(64 * 1024, 'z');
    auto t0 = std::chrono::steady_clock::now();
    int received = 0;
    // 256 rounds of 64 KiB to both clients. The live client reads each one within 2 s, while the
    // stalled one never reads and must be dropped after the 1000 ms write deadline.
    for (int i = 0; i < 256; ++i) {
        // Sends to the stalled client fail once it is closed: that is what this test provokes.
        for (auto& c : conns) (void)c->sendText(big);
        if (live->wsReadText(2s) == *big) ++received;
    }
    for (int i = 0; i < 150 && probe.closed == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(probe.closed, 1) << "exactly the stalled client is dropped";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_EQ(received, 256) << "the live client kept receiving";
    int stillOpen = 0;
    // Adds 1 for each connection still open; only the live one should be.
    for (auto& c : conns) stillOpen += c->isOpen();
    EXPECT_EQ(stillOpen, 1);
}

TEST_F(ServerTest, ShutdownClosesWebSockets) {
    auto port = start(wsRouter(probe));
    auto cl = openWs(port);
    ASSERT_TRUE(cl);
    auto t0 = std::chrono::steady_clock::now();
    // An open WebSocket must not hold shutdown back: it must finish in under a second and close
    // the client.
    EXPECT_TRUE(server_->shutdown(5s).isOk());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(cl->waitClosed(1s));
}

}  // namespace

namespace {

// Writes the request on a plain TCP connection and reads until the server closes it.
std::string plainExchange(uint16_t port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buf[4096];
        // Reads until the server closes or the timeout ends the wait, so the result holds every
        // response on the connection.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

TEST(PlainHttpServer, ServesRoutesOnKeepAliveButNoBodiesOrWebSockets) {
    vg::net::Router r;
    r.handle("/", [](const HttpRequest& q, HttpResponse& s) { s.body = "root " + q.path; });
    r.handleWebSocket("/ws", vg::net::WebSocketRoute{});
    // A null TLS context makes the server speak plain HTTP on the same router.
    auto srv = vg::net::HttpsServer::listen("127.0.0.1:0", nullptr, std::move(r));
    ASSERT_TRUE(srv.isOk()) << srv.message();
    (*srv)->start();
    const uint16_t port = (*srv)->port();

    // Two pipelined requests; the second asks for close, so the server ends the connection and
    // plainExchange returns.
    const std::string two = plainExchange(port, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                                "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(two.find("root /a"), std::string::npos) << two;
    EXPECT_NE(two.find("root /b"), std::string::npos) << two;

    const struct {
        const char* request;
        const char* status;
    } refused[] = {
        {"POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 413 "},
        {"GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         "HTTP/1.1 404 "},
        {"GET /a HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
        // A TLS ClientHello is not HTTP: the connection ends without an answer.
        {"\x16\x03\x01\x00\x05hello", ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.request);
        const std::string got = plainExchange(port, c.request);
        EXPECT_EQ(got.substr(0, std::strlen(c.status)), c.status) << got;
        // An empty expected status means the server must close without sending anything.
        if (!*c.status) {
            EXPECT_EQ(got, "");
        }
    }
    EXPECT_TRUE((*srv)->shutdown(1s).isOk());
}
