// The console listener over real loopback TLS: the page for unrouted paths, static files,
// the session endpoint, the WebSocket feed's checks, snapshot and broadcasts, start-up errors.
#include <gtest/gtest.h>


#include <filesystem>
#include <fstream>
#include <thread>

#include "console/console_server.hpp"
#include "console/dashboard_page.hpp"
#include "console/rest_backend.hpp"
#include "unit/net/test_pki.hpp"
#include "unit/net/tls_client.hpp"

using namespace std::chrono_literals;

namespace vg::console {
namespace {

// The key material is shared by the whole suite. It is built once in SetUpTestSuite and removed in
// TearDownTestSuite, and each SetUp asserts it was built.
vgtest::TestPki pki;
// The same value goes into Config::admin_token, so session and REST requests that send it pass the
// token check.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Builds event number i with a zero-padded seconds field and address 192.0.2.i, so the snapshot
// test can tell from raw text which events were sent.
Event eventNo(int i) {
    Event e;
    e.timestamp = "2026-12-15T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z";
    e.attacker = "192.0.2." + std::to_string(i);
    e.type = "TRAP";
    e.ja3 = "ja3-" + std::to_string(i);
    return e;
}

class ConsoleServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = vgtest::makeTestPki(); }
    static void TearDownTestSuite() { vgtest::removePki(pki); }

    // Binds the console to loopback with the suite's certificate. The feed sources are fixed: one
    // permanent ban, one listening trap on 22, a label only for ja3-19, no interface list, and the
    // mode read from mode_.
    void SetUp() override {
        ASSERT_TRUE(pki.ok);
        Config c;
        c.bind_ip = "127.0.0.1";
        c.admin_token = kToken;
        c.security.cert_file = pki.serverCert;
        c.security.key_file = pki.serverKey;
        // Replaces the whole config rather than patching fields, so each test starts from the same
        // values.
        config_.update([&](Config& cur) { cur = c; });
        staticDir_ = pki.dir + "/web";
        std::filesystem::create_directories(staticDir_);
        std::ofstream(staticDir_ + "/app.css") << "body{}";
        // The secret sits in the parent of the static directory, so only a path escaping that
        // directory could serve it.
        std::ofstream(pki.dir + "/secret.txt") << "SECRET";
        LiveFeedSources src;
        src.eventsHeld = [this] { return events_; };
        src.banTable = [] { return std::map<std::string, BanTime>{{"198.51.100.7", permanentBanExpiry()}}; };
        src.labels.ja3 = [](std::string_view v) { return v == "ja3-19" ? std::string("known-bot") : std::string(); };
        src.trapSnapshot = [] { return std::map<std::string, TrapView>{{"22", TrapView{true, false, "tcp", "", true, "listening", ""}}}; };
        // An empty optional is what makes the ifaces snapshot message carry null.
        src.collectIfaces = [] { return std::optional<std::vector<IfaceInfo>>(); };
        src.mode = [this] { return mode_.load(); };
        feed_.setSources(src);
    }
    void TearDown() override {
        // The shutdown result is discarded here, because tests that cut connections short can make
        // it report an error.
        if (server_) (void)server_->shutdown(1s);  // tests that cut connections short see an error here
        server_.reset();
    }

    ConsoleContext context() {
        ConsoleContext ctx;
        ctx.config = &config_;
        ctx.clock = &clock_;
        ctx.feed = &feed_;
        ctx.staticDir = staticDir_;
        // Any serve-loop error becomes a test failure instead of passing silently.
        ctx.onServeFailure = [](const Error& e) { ADD_FAILURE() << e.msg; };
        return ctx;
    }
    uint16_t start(ConsoleContext ctx) {
        // Port "0" lets the system pick a free port, and port() reads back the one actually bound.
        auto s = ConsoleServer::startSecureDashboard(std::move(ctx), "0");
        EXPECT_TRUE(s.isOk()) << (s ? "" : s.message());
        server_ = std::move(*s);
        return server_->port();
    }
    // The Host header the test clients send.
    std::string hostHeader() const { return "127.0.0.1"; }
    // Built from the same Host the clients send, so it passes the exact host:port comparison of
    // the session endpoint.
    std::string sameOrigin() const { return "Origin: https://" + hostHeader() + "\r\n"; }

    // A session cookie from /api/session.
    std::string session(uint16_t port) {
        auto res = vgtest::httpsRequest(port, "POST", "/api/session",
                                        "X-Vellgrid-Token: " + kToken + "\r\n" + sameOrigin());
        EXPECT_TRUE(res && res->status == 204);
        auto cookie = res ? res->header("set-cookie") : "";
        // Keeps only name=value before the first ';'. Cookie attributes must not be replayed in a
        // request Cookie header.
        return cookie.substr(0, cookie.find(';'));
    }

    // status becomes 0 when the handshake yields no response. If the connection itself fails,
    // nullptr is returned and status is left as it was.
    std::unique_ptr<vgtest::TlsClient> openFeed(uint16_t port, const std::string& headers, int* status) {
        auto c = vgtest::TlsClient::connect(port);
        if (!c) return nullptr;
        auto res = c->wsHandshake("/ws", headers);
        *status = res ? res->status : 0;
        return c;
    }

    ConfigStore config_;
    ManualClock clock_;
    LiveFeed feed_;
    std::vector<Event> events_;
    std::atomic<int> mode_{0};
    std::string staticDir_;
    std::unique_ptr<ConsoleServer> server_;
};

// Any GET that no route claims, including a bare "/static", is answered with the dashboard page,
// and framing is forbidden by both headers.
TEST_F(ConsoleServerTest, UnroutedPathsGetThePageAndStaticFilesStayInTheirDirectory) {
    auto port = start(context());
    for (const char* p : {"/", "/nonexistent", "/api/unknown", "/static"}) {
        auto res = vgtest::httpsRequest(port, "GET", p);
        ASSERT_TRUE(res) << p;
        EXPECT_EQ(res->status, 200) << p;
        EXPECT_EQ(res->header("content-type"), "text/html") << p;
        EXPECT_EQ(res->header("content-security-policy"), "frame-ancestors 'none'") << p;
        EXPECT_EQ(res->header("x-frame-options"), "DENY") << p;
        EXPECT_EQ(res->body, dashboardHTML()) << p;
    }
    auto css = vgtest::httpsRequest(port, "GET", "/static/app.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->body, "body{}");
    // Raw and percent-encoded traversal forms in both letter cases are tried. The test only
    // requires that the secret never appears in the body, whatever status is returned.
    for (const char* p : {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/%2E%2E%2Fsecret.txt",
                          "/static/..%2fsecret.txt"}) {
        auto res = vgtest::httpsRequest(port, "GET", p);
        ASSERT_TRUE(res) << p;
        EXPECT_EQ(res->body.find("SECRET"), std::string::npos) << p;
    }
}

TEST_F(ConsoleServerTest, SessionEndpointChecksMethodOriginAndToken) {
    auto port = start(context());
    const std::string tok = "X-Vellgrid-Token: " + kToken + "\r\n";
    struct Case {
        const char* what;
        std::string method, headers;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "GET", tok + sameOrigin(), 405, "method not allowed\n"},
        {"no origin", "POST", tok, 401, "unauthorized\n"},
        {"http origin", "POST", tok + "Origin: http://" + hostHeader() + "\r\n", 401, "unauthorized\n"},
        {"other port", "POST", tok + "Origin: https://127.0.0.1:1\r\n", 401, "unauthorized\n"},
        {"wrong token", "POST", "X-Vellgrid-Token: nope\r\n" + sameOrigin(), 401, "unauthorized\n"},
        {"ok", "POST", tok + sameOrigin(), 204, ""},
    };
    for (const auto& c : cases) {
        auto res = vgtest::httpsRequest(port, c.method, "/api/session", c.headers);
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
        EXPECT_EQ(res->body, c.body) << c.what;
        // Every refusal is plain text with nosniff and never sets a cookie.
        if (c.status != 204) {
            EXPECT_EQ(res->header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(res->header("x-content-type-options"), "nosniff");
            EXPECT_TRUE(res->header("set-cookie").empty());
        }
    }
    auto ok = vgtest::httpsRequest(port, "POST", "/api/session", tok + sameOrigin());
    const std::string cookie = ok->header("set-cookie");
    // The cookie's expiry field is the manual clock's current second plus 900.
    EXPECT_TRUE(cookie.starts_with("vg_ws_session=" + std::to_string(clock_.unixNow() + 900) + "."));
    EXPECT_TRUE(cookie.ends_with("; Path=/ws; Max-Age=900; HttpOnly; Secure; SameSite=Strict"));
}

TEST_F(ConsoleServerTest, SessionFailsCleanlyWhenTheRandomSourceFails) {
    auto ctx = context();
    // A failing random source yields a 500 with "session unavailable" instead of a session issued
    // without a nonce.
    ctx.random = [](size_t) -> Result<Bytes> { return Error{"no entropy"}; };
    auto port = start(std::move(ctx));
    auto res = vgtest::httpsRequest(port, "POST", "/api/session", "X-Vellgrid-Token: " + kToken + "\r\n" + sameOrigin());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "session unavailable\n");
}

TEST_F(ConsoleServerTest, FeedRefusesMissingExpiredOrForeignSessions) {
    auto port = start(context());
    const std::string cookie = session(port);
    int status = 0;
    // The returned client is discarded; only the handshake status matters for each refusal case.
    openFeed(port, sameOrigin(), &status);
    EXPECT_EQ(status, 401) << "no cookie";
    openFeed(port, "Cookie: " + cookie + "\r\nOrigin: https://evil.example\r\n", &status);
    EXPECT_EQ(status, 401) << "foreign origin";
    openFeed(port, "Cookie: " + cookie + "\r\n", &status);
    EXPECT_EQ(status, 401) << "no origin";
    // After 900 s the cookie sits exactly at its expiry second, which the validator already
    // refuses.
    clock_.advance(900s);
    openFeed(port, "Cookie: " + cookie + "\r\n" + sameOrigin(), &status);
    EXPECT_EQ(status, 401) << "expired";
    // No refused handshake leaves a registered client behind.
    EXPECT_EQ(feed_.clientCount(), 0u);
}

TEST_F(ConsoleServerTest, FeedSendsTheSnapshotInOrderThenBroadcasts) {
    // Twenty events are held, but the snapshot carries only the last 15, so its first event is
    // number 5 and number 4 is absent.
    for (int i = 0; i < 20; ++i) events_.push_back(eventNo(i));
    auto port = start(context());
    const std::string headers = "Cookie: " + session(port) + "\r\n" + sameOrigin();
    int status = 0;
    auto a = openFeed(port, headers, &status);
    ASSERT_EQ(status, 101);
    std::vector<std::string> got;
    // The snapshot is six messages in a fixed order: traps, bans, ifaces, peers, mode, events.
    // Peers is null because no peer source is set, and mode 0 is shown as TEST.
    for (int i = 0; i < 6; ++i) got.push_back(a->wsReadText().value_or("<none>"));
    EXPECT_EQ(got[0], "{\"type\":\"traps\",\"data\":{\"22\":{\"enabled\":true,\"watchdog\":false,\"proto\":\"tcp\","
                      "\"banner\":\"\",\"running\":true,\"status\":\"listening\"}}}\n");
    // permanentBanExpiry() is rendered as its fixed far-future instant.
    EXPECT_EQ(got[1], "{\"type\":\"bans\",\"data\":{\"198.51.100.7\":\"9999-12-31T23:59:59Z\"}}\n");
    EXPECT_EQ(got[2], "{\"type\":\"ifaces\",\"data\":null}\n");
    EXPECT_EQ(got[3], "{\"type\":\"peers\",\"data\":null}\n");
    EXPECT_EQ(got[4], "{\"type\":\"mode\",\"data\":{\"mode\":\"TEST\"}}\n");
    ASSERT_TRUE(got[5].starts_with("{\"type\":\"events\",\"data\":[{\"timestamp\":\"2026-12-15T10:00:05Z\""));
    // The label source is applied to each event's ja3 while the snapshot is built.
    EXPECT_NE(got[5].find("\"ja3\":\"ja3-19\",\"ja3_label\":\"known-bot\""), std::string::npos);
    EXPECT_EQ(got[5].find("192.0.2.4\""), std::string::npos) << "only the last 15 events";
    EXPECT_NE(got[5].find("192.0.2.19\""), std::string::npos);

    auto b = openFeed(port, headers, &status);
    ASSERT_EQ(status, 101);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(b->wsReadText());
    // Registration with the feed can trail the 101 response, so the test polls for up to 500 ms
    // before broadcasting.
    for (int i = 0; i < 50 && feed_.clientCount() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(feed_.clientCount(), 2u);
    mode_ = 1;
    feed_.broadcastMode();
    EXPECT_EQ(a->wsReadText(), "{\"type\":\"mode\",\"data\":{\"mode\":\"ENFORCE\"}}\n");
    EXPECT_EQ(b->wsReadText(), "{\"type\":\"mode\",\"data\":{\"mode\":\"ENFORCE\"}}\n");

    // Closing one client must unregister it. The test waits up to one second for the count to drop
    // before broadcasting.
    a.reset();  // one client leaves; the other keeps receiving
    for (int i = 0; i < 100 && feed_.clientCount() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(feed_.clientCount(), 1u);
    feed_.broadcastEvent(eventNo(42));
    auto ev = b->wsReadText();
    ASSERT_TRUE(ev);
    // A single broadcast event goes out with type "event" and an object, unlike the snapshot's
    // "events" array.
    EXPECT_TRUE(ev->starts_with("{\"type\":\"event\",\"data\":{\"timestamp\":\"2026-12-15T10:00:42Z\""));
}

TEST_F(ConsoleServerTest, NoEventsHeldMeansNoEventsMessage) {
    auto port = start(context());
    int status = 0;
    auto a = openFeed(port, "Cookie: " + session(port) + "\r\n" + sameOrigin(), &status);
    ASSERT_EQ(status, 101);
    // With no events held, only five snapshot messages arrive and the events message is left out.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(a->wsReadText());
    // 7 is outside the known modes, so it is shown as UNKNOWN.
    mode_ = 7;
    for (int i = 0; i < 50 && feed_.clientCount() < 1; ++i) std::this_thread::sleep_for(10ms);
    feed_.broadcastMode();
    EXPECT_EQ(a->wsReadText(), "{\"type\":\"mode\",\"data\":{\"mode\":\"UNKNOWN\"}}\n");
}

TEST_F(ConsoleServerTest, StartUpErrorsAreWrappedWithTheirContext) {
    config_.update([](Config& c) { c.security.cert_file = "/nonexistent/console.pem"; });
    auto bad = ConsoleServer::startSecureDashboard(context(), "0");
    ASSERT_FALSE(bad.isOk());
    // Start-up errors carry the failing step as a prefix in front of the underlying error text.
    EXPECT_EQ(bad.message(), "load dashboard TLS certificate: open /nonexistent/console.pem: no such file or directory");

    config_.update([](Config& c) { c.security.cert_file = pki.serverCert; });
    auto port = start(context());
    // A second server on the port already in use fails at listen with the address in both parts of
    // the message.
    auto busy = ConsoleServer::startSecureDashboard(context(), std::to_string(port));
    ASSERT_FALSE(busy.isOk());
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(busy.message(), "listen on dashboard address " + addr + ": listen tcp " + addr + ": bind: address already in use");
}

TEST_F(ConsoleServerTest, RestBodyCapsAndHeaderCapOverTheWire) {
    RestContext rest;
    rest.config = &config_;
    rest.clock = &clock_;
    rest.feed = &feed_;
    // Counts ban calls so the test can show that an oversized body never reaches the node.
    struct CountingNode : OperatorControl {
        std::atomic<int> bans{0};
        void triggerBan(const BanRequest&) override { ++bans; }
    } node;
    rest.node = &node;
    auto& bans = node.bans;
    auto ctx = context();
    ctx.routes = restRoutes(rest);
    auto port = start(std::move(ctx));
    const std::string headers = "X-Vellgrid-Token: " + kToken + "\r\nContent-Type: application/json\r\n";
    std::string atCap = "{\"ip\":\"192.0.2.1\"}";
    // Padding with spaces keeps the JSON valid and makes the body exactly 65536 bytes, the largest
    // size accepted.
    atCap.resize(65536, ' ');
    auto ok = vgtest::httpsRequest(port, "POST", "/api/ban", headers, atCap);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    auto over = vgtest::httpsRequest(port, "POST", "/api/ban", headers, atCap + " ");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 400);
    EXPECT_EQ(over->body, "bad request\n");
    // Only the request at the cap reached triggerBan; the one byte over was refused with 400
    // before it.
    EXPECT_EQ(bans, 1);

    for (const char* p : {"/api/mode", "/api/health"}) {
        auto res = vgtest::httpsRequest(port, "GET", p);
        ASSERT_TRUE(res) << p;
        EXPECT_EQ(res->status, 200) << p;
        EXPECT_EQ(res->header("content-type"), "application/json") << p;
    }
    // Without the token header, a POST to change the mode is refused with 401.
    auto noToken = vgtest::httpsRequest(port, "POST", "/api/mode", "", "{\"mode\":\"ENFORCE\"}");
    ASSERT_TRUE(noToken);
    EXPECT_EQ(noToken->status, 401);
    // A 17 KiB header line exceeds the header cap and is refused with 431 before routing.
    auto bigHeader = vgtest::httpsRequest(port, "GET", "/api/health", "X-Pad: " + std::string(17 * 1024, 'a') + "\r\n");
    ASSERT_TRUE(bigHeader);
    EXPECT_EQ(bigHeader->status, 431);
}

TEST(ConsoleAddressTest, ListenAddressRules) {
    // IPv6 addresses get brackets, and an empty bind IP becomes 0.0.0.0.
    EXPECT_EQ(dashboardListenAddress("::1", "8443"), "[::1]:8443");
    EXPECT_EQ(dashboardListenAddress("", "8443"), "0.0.0.0:8443");
    EXPECT_EQ(dashboardListenAddress("10.1.2.3", "9443"), "10.1.2.3:9443");
}

TEST(ConsoleViewsTest, InstantsModesAndAbsentLists) {
    // Pins the process time zone so the expected strings do not depend on the host's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(formatBanInstant(TimePoint(std::chrono::seconds(1'700'000'000))), "2023-11-14T22:13:20Z");
    // Fractional seconds are printed without trailing zeros: 250 ms becomes ".25".
    EXPECT_EQ(formatBanInstant(TimePoint(std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250))),
              "2023-11-14T22:13:20.25Z");
    EXPECT_EQ(formatBanInstant(permanentBanExpiry()), "9999-12-31T23:59:59Z");
    EXPECT_EQ(modeObjectJson(2), "{\"mode\":\"LOCKDOWN\"}");
    EXPECT_EQ(modeObjectJson(-1), "{\"mode\":\"UNKNOWN\"}");
    // Empty event and interface lists are rendered as null, not [].
    EXPECT_EQ(eventViewsJson({}, {}), "null");
    EXPECT_EQ(ifaceListJson(std::vector<IfaceInfo>{}), "null");
    EXPECT_EQ(trapListJson({{"23", TrapView{false, true, "tcp", "<b>", false, "watchdog", "bind: denied"}}}),
              "{\"23\":{\"enabled\":false,\"watchdog\":true,\"proto\":\"tcp\",\"banner\":\"\\u003cb\\u003e\","
              "\"running\":false,\"status\":\"watchdog\",\"error\":\"bind: denied\"}}");
}

}  // namespace
}  // namespace vg::console
