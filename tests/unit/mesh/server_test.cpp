/*
 * Runs the mesh HTTPS server on an OS-chosen loopback port and drives it with real TLS requests.
 * The MeshServerTest fixture builds two test CAs in SetUp, then start() launches the server with
 * hooks that read the fixture's shared state: the sharing flag, one-use join tokens and revoked
 * fingerprints. The onPeer, onBan and onAllow callbacks append text lines under a mutex, and tests
 * compare those lines afterwards. Each test must call start() before req(), which uses the "peer"
 * certificate unless other ClientOptions are passed. The cases show which check answers first
 * (handshake, sharing, method, body, hooks) and when a claimed address may become a peer key.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <mutex>
#include <set>

#include "mesh/server.hpp"
#include "support/subprocess.hpp"
#include "support/log_capture.hpp"
#include "unit/mesh/mesh_pki.hpp"
#include "unit/net/tls_client.hpp"

using namespace vg;

namespace {

// Extension text granting both server and client key usage, so every leaf can act on either side
// of a mesh TLS connection.
constexpr const char* kBoth = "extendedKeyUsage=serverAuth,clientAuth\n";

// One mesh server on loopback with a test CA, recording what reaches its callbacks.
class MeshServerTest : public ::testing::Test {
protected:
    // Every leaf names the loopback IP in its subjectAltName. "stranger" is issued by the second
    // CA, so the server's client CA check must refuse it. Requests default to the "peer" leaf.
    void SetUp() override {
        ASSERT_TRUE(pki.ok());
        ASSERT_TRUE(pki.leaf("node", std::string("subjectAltName=IP:127.0.0.1\n") + kBoth));
        ASSERT_TRUE(pki.leaf("peer", std::string("subjectAltName=IP:127.0.0.1\n") + kBoth));
        ASSERT_TRUE(other.ok());
        ASSERT_TRUE(other.leaf("stranger", std::string("subjectAltName=IP:127.0.0.1\n") + kBoth));
        client.certFile = pki.path("peer.pem");
        client.keyFile = pki.path("peer.key");
    }

    // strict turns on strictHeartbeatAddr, and bindIP "::" gives a dual-stack listener. Port 0
    // lets the OS pick a port, which req() reads back through server->port().
    void start(bool strict = false, const std::string& bindIP = "127.0.0.1") {
        auto tls = meshTLSConfigs(pki.meshConfig("node"), true, "127.0.0.1");
        ASSERT_TRUE(tls.isOk()) << tls.message();
        MeshServerOptions o;
        o.bindIP = bindIP;
        o.port = 0;
        o.serverTls = tls->server;
        o.clientTls = tls->client;
        o.strictHeartbeatAddr = strict;
        // Every accepted peer is recorded as "peer <key>", so tests can count how often a key was
        // added, repeats included.
        o.onPeer = [this](const std::string& k) { record("peer " + k); };
        // withCallbacks must be set before start(); without it onBan and onAllow stay unset.
        if (withCallbacks) {
            o.onBan = [this](const std::string& p, const std::string&, const BanSignal& s, TimePoint at) {
                // The tick count since epoch is recorded so a test can tell a parsed observed_at
                // (non-zero) from a default time point (0).
                record("ban " + p + " " + s.ip + " " + std::to_string(at.time_since_epoch().count()));
            };
            o.onAllow = [this](const std::string& p, const std::string& ip, const std::string& reason, TimePoint,
                               std::chrono::seconds ttl) {
                // The TTL is recorded in seconds; a negative request TTL shows up as 0 and an
                // absent one as 0 too.
                record("allow " + p + " " + ip + " " + reason + " " + std::to_string(ttl.count()));
            };
        }
        MeshHooks h;
        // Read on every request, so a test can switch sharing off mid-test without restarting the
        // server.
        h.SharingEnabled = [this] { return sharing.load(); };
        // Erasing the token makes each one valid exactly once; a second join with the same token
        // gets 401.
        h.ValidateJoinToken = [this](const std::string& t) {
            std::lock_guard lk(mu);
            return tokens.erase(t) == 1;
        };
        // Only schema_version "v2" passes. Any other message comes back to the client as a 403
        // body.
        h.ValidatePeerCapability = [](const PeerCapability& c) -> Status {
            if (c.schema_version != "v2") return Error{"schema_mismatch"};
            return {};
        };
        // A ban passes only when its signature text is "good", so tests choose the outcome through
        // that field.
        h.ValidateBanSignal = [](const std::string&, const std::string&, const BanSignal& s) -> Status {
            if (s.signature != "good") return Error{"invalid_signature"};
            return {};
        };
        // Guarded by mu because the test thread inserts fingerprints while the server is running.
        h.CertificateRevoked = [this](const std::string& fp) {
            std::lock_guard lk(mu);
            return revoked.contains(fp);
        };
        // A start failure aborts the test with the server's own message.
        auto srv = MeshServer::StartMeshServer(o, h, clock);
        ASSERT_TRUE(srv.isOk()) << srv.message();
        server = std::move(*srv);
    }

    std::optional<vgtest::RawResponse> req(const std::string& method, const std::string& path, const std::string& body = "",
                                           const vgtest::ClientOptions* o = nullptr) {
        // The path is sent with an empty third argument; o, when given, replaces the fixture's
        // client certificate.
        return vgtest::httpsRequest(server->port(), method, path, "", body, o ? *o : client);
    }
    // Callbacks run inside the server, so the list is shared with the test thread and guarded by
    // mu.
    void record(std::string s) {
        std::lock_guard lk(mu);
        calls.push_back(std::move(s));
    }
    // Returns a copy taken under the lock, so comparisons do not race further callbacks.
    std::vector<std::string> recorded() {
        std::lock_guard lk(mu);
        return calls;
    }

    vgtest::MeshPki pki, other;
    vgtest::ClientOptions client;
    ManualClock clock;
    // Atomic because the SharingEnabled hook reads it while the test writes it.
    std::atomic<bool> sharing{true};
    bool withCallbacks = true;
    std::mutex mu;
    // Two one-use join tokens. Tests check the set's size to see whether a request spent one.
    std::set<std::string> tokens{"tok1", "tok2"};
    std::set<std::string> revoked;
    std::vector<std::string> calls;
    std::unique_ptr<MeshServer> server;
};

// Smallest capability the v2 hook accepts. Its node_id lets capabilityOf confirm which capability
// was stored.
const std::string kCapV2 = R"({"schema_version":"v2","node_id":"node_b"})";

}  // namespace

// With only serverTls set, start fails before binding anything. Binding a port still held by a
// live server fails, and the message starts with the mesh address and port.
TEST(MeshServerStart, RequiresBothTlsSettingsAndAFreeAddress) {
    ManualClock clock;
    MeshServerOptions o;
    o.bindIP = "127.0.0.1";
    o.serverTls = net::TlsSettings{};
    EXPECT_EQ(MeshServer::StartMeshServer(o, {}, clock).message(), "mesh TLS configuration is required");

    vgtest::MeshPki pki;
    ASSERT_TRUE(pki.ok() && pki.leaf("node", std::string("subjectAltName=IP:127.0.0.1\n") + kBoth));
    auto tls = meshTLSConfigs(pki.meshConfig("node"), true, "127.0.0.1");
    ASSERT_TRUE(tls.isOk());
    o.serverTls = tls->server;
    o.clientTls = tls->client;
    o.port = 0;
    auto first = MeshServer::StartMeshServer(o, {}, clock);
    ASSERT_TRUE(first.isOk()) << first.message();
    // Reuse the first server's actual port while that server is still alive, so the second bind
    // must collide.
    o.port = (*first)->port();
    auto second = MeshServer::StartMeshServer(o, {}, clock);
    ASSERT_FALSE(second.isOk());
    // rfind(prefix, 0) == 0 is a prefix test on the error message; the OS error text after the
    // prefix varies.
    EXPECT_EQ(second.message().rfind("listen on mesh address 127.0.0.1:" + std::to_string(o.port) + ": ", 0), 0u)
        << second.message();
}

// The peer certificate gets an HTTP response. No certificate, a certificate from another CA, or a
// client capped at TLS 1.2 each fail during the handshake, so req returns no response at all.
TEST_F(MeshServerTest, HandshakeNeedsACertificateFromTheClientCA) {
    start();
    EXPECT_TRUE(req("GET", "/mesh/peers").has_value());
    vgtest::ClientOptions none;
    EXPECT_FALSE(req("GET", "/mesh/peers", "", &none).has_value());
    vgtest::ClientOptions stranger;
    stranger.certFile = other.path("stranger.pem");
    stranger.keyFile = other.path("stranger.key");
    EXPECT_FALSE(req("GET", "/mesh/peers", "", &stranger).has_value());
    vgtest::ClientOptions tls12 = client;
    tls12.maxVersion = TLS1_2_VERSION;
    EXPECT_FALSE(req("GET", "/mesh/peers", "", &tls12).has_value());
}

// With sharing on, each case is answered by method (405), unknown path (404) or a malformed body
// (400). With sharing off, every known path answers 403 instead, even for a wrong method or bad
// body, so sharing is checked first.
TEST_F(MeshServerTest, SharingThenMethodThenBody) {
    start();
    struct Case {
        const char *method, *path;
        std::string body;
        int status;
        const char* text;
    };
    // 20000 bytes of arrays nested 10000 deep; the server must still answer 400.
    const std::string deep = std::string(10000, '[') + std::string(10000, ']');
    // Rejected bodies include a join without addr, an empty or numeric token, a string where stats
    // expects a number, an empty or array ban, an allow without ip, a fractional ttl, and a ban
    // with a 65537-byte extra field.
    const Case cases[] = {
        {"GET", "/mesh/join", "", 405, "method not allowed\n"},
        {"POST", "/mesh/peers", "", 405, "method not allowed\n"},
        {"PUT", "/mesh/ban", "", 405, "method not allowed\n"},
        {"GET", "/mesh/nothing", "", 404, "404 page not found\n"},
        {"POST", "/mesh/join", R"({"token":"tok1"})", 400, "bad request\n"},
        {"POST", "/mesh/join", R"({"token":"","addr":"x"})", 400, "bad request\n"},
        {"POST", "/mesh/join", R"({"token":5,"addr":"x"})", 400, "bad request\n"},
        {"POST", "/mesh/heartbeat", "{", 400, "bad request\n"},
        {"POST", "/mesh/heartbeat", deep, 400, "bad request\n"},
        {"POST", "/mesh/heartbeat", R"({"stats":{"traps":"3"}})", 400, "bad request\n"},
        {"POST", "/mesh/ban", R"({"ip":""})", 400, "bad request\n"},
        {"POST", "/mesh/ban", "[1]", 400, "bad request\n"},
        {"POST", "/mesh/allow", R"({"reason":"x"})", 400, "bad request\n"},
        {"POST", "/mesh/allow", R"({"ip":"203.0.113.5","ttl_seconds":1.5})", 400, "bad request\n"},
        {"POST", "/mesh/ban", R"({"ip":"203.0.113.5","x":")" + std::string(65537, 'a') + "\"}", 400, "bad request\n"},
    };
    for (const auto& c : cases) {
        auto r = req(c.method, c.path, c.body);
        ASSERT_TRUE(r.has_value()) << c.method << " " << c.path;
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 40);
        EXPECT_EQ(r->body, c.text) << c.method << " " << c.path;
    }
    // None of the malformed joins reached the token hook far enough to spend a token.
    EXPECT_EQ(tokens.size(), 2u);

    sharing = false;
    for (const auto& c : cases) {
        auto r = req(c.method, c.path, c.body);
        ASSERT_TRUE(r.has_value());
        // An unknown path stays 404 whatever the sharing setting.
        if (std::string(c.path) == "/mesh/nothing") continue;
        EXPECT_EQ(r->status, 403) << c.method << " " << c.path;
        EXPECT_EQ(r->body, "trusted network sharing disabled\n");
    }
    // No refused request, in either pass, reached a callback.
    EXPECT_TRUE(recorded().empty());
}

// A join that claims the unspecified host is keyed by the connection's IP. The stored key carries
// port 9000, not the claimed 7000. The reply lists known peers as JSON.
TEST_F(MeshServerTest, JoinSpendsTokenThenChecksCapability) {
    start();
    auto r = req("POST", "/mesh/join", R"({"token":"tok1","addr":"0.0.0.0:7000","capability":)" + kCapV2 + "}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"peers\":[\"127.0.0.1:9000\"]}\n");
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(recorded(), std::vector<std::string>{"peer 127.0.0.1:9000"});
    EXPECT_EQ(server->peers().capabilityOf("127.0.0.1")->node_id, "node_b");

    // The token is already spent, so the join fails with 401 before the address or capability is
    // looked at.
    r = req("POST", "/mesh/join", R"({"token":"tok1","addr":"198.51.100.3:9000","capability":)" + kCapV2 + "}");
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "unauthorized\n");

    // tok2 is valid but the v1 capability fails the hook. The hook's message becomes the 403 body.
    r = req("POST", "/mesh/join", R"({"token":"tok2","addr":"198.51.100.3:9000","capability":{"schema_version":"v1"}})");
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "schema_mismatch\n");
    EXPECT_TRUE(tokens.empty());  // the refused join still spent its token
    // The refused join added nothing; only the first peer is known.
    EXPECT_EQ(server->peers().PeerCount(), 1u);
}

TEST_F(MeshServerTest, HeartbeatRecordsAndReplies) {
    start();
    // An empty addr is accepted with an empty peer map and adds no peer.
    auto r = req("POST", "/mesh/heartbeat", R"({"addr":""})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"peers\":{},\"status\":\"ok\"}\n");

    // Without a capability the hook sees an empty schema_version, so the heartbeat is refused with
    // schema_mismatch.
    r = req("POST", "/mesh/heartbeat", R"({"addr":"198.51.100.3:9000"})");
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "schema_mismatch\n");

    // A backed heartbeat adds the peer under its :9000 key and maps it to a seconds value in the
    // reply. Its stats feed SurfaceTotal.
    r = req("POST", "/mesh/heartbeat",
            R"({"addr":"127.0.0.1:7443","capability":)" + kCapV2 + R"(,"stats":{"traps":3,"ifaces":2,"surface":0}})");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"peers\":{\"127.0.0.1:9000\":1700000000},\"status\":\"ok\"}\n");
    EXPECT_EQ(server->peers().SurfaceTotal(), 6);
    EXPECT_EQ(recorded(), std::vector<std::string>{"peer 127.0.0.1:9000"});
}

// In strict mode, a claim that differs from the remote IP gets 200 with an empty body and a log
// line, and nothing is stored or reported.
TEST_F(MeshServerTest, StrictAddressCheckDropsForgedClaims) {
    vgtest::LogCapture log;
    start(true);
    auto r = req("POST", "/mesh/heartbeat", R"({"addr":"198.51.100.9:9000","capability":)" + kCapV2 + "}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    EXPECT_TRUE(log.contains("[MESH] Heartbeat addr mismatch addr=198.51.100.9:9000 remote=127.0.0.1"));
    EXPECT_EQ(server->peers().KnownPeerCount(), 0u);
    EXPECT_TRUE(recorded().empty());

    // The unspecified host does not count as a mismatch, so this claim passes and returns the peer
    // map.
    r = req("POST", "/mesh/heartbeat", R"({"addr":"0.0.0.0:9000","capability":)" + kCapV2 + "}");
    EXPECT_EQ(r->body, "{\"peers\":{\"127.0.0.1:9000\":1700000000},\"status\":\"ok\"}\n");
}

// A dual-stack listener sees 127.0.0.1 as ::ffff:127.0.0.1; every key it derives is the dotted form.
TEST_F(MeshServerTest, DualStackListenerKeysIPv4PeersAsDottedIPv4) {
    vgtest::LogCapture log;
    // "::" binds dual-stack, so IPv4 clients arrive as IPv4-mapped IPv6 addresses.
    start(true, "::");
    auto r = req("POST", "/mesh/heartbeat", R"({"addr":"127.0.0.1:9000","capability":)" + kCapV2 + "}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "{\"peers\":{\"127.0.0.1:9000\":1700000000},\"status\":\"ok\"}\n");
    EXPECT_FALSE(log.contains("addr mismatch"));

    r = req("POST", "/mesh/heartbeat", R"({"addr":"198.51.100.9:9000","capability":)" + kCapV2 + "}");
    EXPECT_EQ(r->body, "");
    EXPECT_TRUE(log.contains("[MESH] Heartbeat addr mismatch addr=198.51.100.9:9000 remote=127.0.0.1"));

    // Join keys the peer by the dotted form too, not by the mapped address.
    r = req("POST", "/mesh/join", R"({"token":"tok1","addr":"0.0.0.0:9000","capability":)" + kCapV2 + "}");
    EXPECT_EQ(r->body, "{\"peers\":[\"127.0.0.1:9000\"]}\n");
    // Ban and allow have no observed_at or ttl, so both record 0. Their peer field is the same
    // dotted key.
    req("POST", "/mesh/ban", R"({"ip":"203.0.113.5","signature":"good"})");
    req("POST", "/mesh/allow", R"({"ip":"203.0.113.7","reason":"ops"})");
    // Heartbeat and join each fire onPeer, so the same key appears twice.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"peer 127.0.0.1:9000", "peer 127.0.0.1:9000",
                                                    "ban 127.0.0.1:9000 203.0.113.5 0",
                                                    "allow 127.0.0.1:9000 203.0.113.7 ops 0"}));
    EXPECT_EQ(server->peers().KnownPeers(), std::vector<std::string>{"127.0.0.1:9000"});
}

// observed_at is parsed into a time point and reaches onBan as nanoseconds since epoch. A
// signature the hook refuses returns 403 with the hook's reason. A negative ttl reaches onAllow as
// 0, while 90 passes unchanged.
TEST_F(MeshServerTest, BanAndAllowReachTheirCallbacks) {
    start();
    auto r = req("POST", "/mesh/ban", R"({"ip":"203.0.113.5","signature":"good","observed_at":"2023-11-14T22:13:21Z"})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"status\":\"ok\"}\n");
    r = req("POST", "/mesh/ban", R"({"ip":"203.0.113.6","signature":"forged"})");
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "invalid_signature\n");
    r = req("POST", "/mesh/allow", R"({"ip":"203.0.113.7","reason":"ops","ttl_seconds":-3})");
    EXPECT_EQ(r->status, 200);
    r = req("POST", "/mesh/allow", R"({"ip":"203.0.113.7","reason":"ops","ttl_seconds":90})");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(recorded(), (std::vector<std::string>{"ban 127.0.0.1:9000 203.0.113.5 1700000001000000000",
                                                    "allow 127.0.0.1:9000 203.0.113.7 ops 0",
                                                    "allow 127.0.0.1:9000 203.0.113.7 ops 90"}));
}

// With no onBan set, the server answers ok even for a signature the hook would refuse.
TEST_F(MeshServerTest, WithoutCallbacksBansAreAnsweredButNotJudged) {
    withCallbacks = false;
    start();
    auto r = req("POST", "/mesh/ban", R"({"ip":"203.0.113.6","signature":"forged"})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"status\":\"ok\"}\n");
}

TEST_F(MeshServerTest, OnlyAnAddressTheCertificateNamesBecomesAPeer) {
    vgtest::LogCapture log;
    start();
    // The client certificate names 127.0.0.1 only: 198.51.100.9 is a claim it does not back.
    auto r = req("POST", "/mesh/join", R"({"token":"tok1","addr":"198.51.100.9:9000","capability":)" + kCapV2 + "}");
    ASSERT_TRUE(r.has_value());
    // An unbacked join still gets 200; the claim is only dropped, and the request is not refused.
    EXPECT_EQ(r->status, 200);
    r = req("POST", "/mesh/heartbeat", R"({"addr":"198.51.100.9:9000","capability":)" + kCapV2 + "}");
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(recorded().empty());  // added nowhere
    EXPECT_EQ(server->peers().KnownPeers(), std::vector<std::string>{"127.0.0.1:9000"});  // shown where it came from
    EXPECT_FALSE(server->peers().capabilityOf("198.51.100.9").has_value());
    EXPECT_TRUE(log.hasPrefix("[MESH] Peer claim not backed by its certificate addr=198.51.100.9:9000 remote=127.0.0.1:"));

    // A claim with a line break is cut and cleaned before it reaches the log.
    r = req("POST", "/mesh/heartbeat", R"({"addr":"x\n[BAN] forged","capability":)" + kCapV2 + "}");
    EXPECT_EQ(r->status, 200);
    // The newline in the claim was replaced, so no log line begins with the injected text.
    EXPECT_FALSE(log.hasPrefix("[BAN] forged"));
    EXPECT_TRUE(log.hasPrefix("[MESH] Peer claim not backed by its certificate addr=x [BAN] forged remote="));

    // Once the claim matches the certificate's address, onPeer fires for it.
    r = req("POST", "/mesh/heartbeat", R"({"addr":"127.0.0.1:9000","capability":)" + kCapV2 + "}");
    EXPECT_EQ(recorded(), std::vector<std::string>{"peer 127.0.0.1:9000"});
}

// The first heartbeat stores the fingerprint of the peer's client certificate for its IP. Revoking
// that fingerprint makes all five endpoints answer 403, even with a body that would otherwise
// pass.
TEST_F(MeshServerTest, ARevokedCertificateIsRefusedOnEveryEndpoint) {
    start();
    auto r = req("POST", "/mesh/heartbeat", R"({"addr":"127.0.0.1:9000","capability":)" + kCapV2 + "}");
    ASSERT_TRUE(r.has_value());
    const auto certs = server->peers().certificatesOf("127.0.0.1");
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0], inspectPeerCertificate(vgtest::slurp(pki.path("peer.pem"))).fingerprint);
    {
        std::lock_guard lk(mu);
        revoked.insert(certs[0]);
    }
    const std::pair<const char*, const char*> calls[] = {
        {"POST", "/mesh/join"}, {"POST", "/mesh/heartbeat"}, {"GET", "/mesh/peers"},
        {"POST", "/mesh/ban"},  {"POST", "/mesh/allow"},
    };
    // The body carries fields for every endpoint at once, so only revocation can explain the 403.
    for (auto [method, path] : calls) {
        r = req(method, path, R"({"token":"tok1","addr":"127.0.0.1:9000","ip":"203.0.113.5","signature":"good"})");
        ASSERT_TRUE(r.has_value()) << path;
        EXPECT_EQ(r->status, 403) << path;
        EXPECT_EQ(r->body, "peer revoked\n") << path;
    }
    // No token was spent, so revocation is checked before the join token.
    EXPECT_EQ(tokens.size(), 2u);
    // Revocation is per fingerprint, so another leaf of the same CA still gets 200.
    vgtest::ClientOptions node;  // another certificate of the same CA is still a member
    node.certFile = pki.path("node.pem");
    node.keyFile = pki.path("node.key");
    r = req("GET", "/mesh/peers", "", &node);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
}
