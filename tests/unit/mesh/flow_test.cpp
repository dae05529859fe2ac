// Three nodes on loopback addresses of their own, talking the whole protocol over mutual TLS
// with short heartbeat periods.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "support/free_port.hpp"
#include "support/poll_until.hpp"
#include "mesh/join.hpp"
#include "mesh/server.hpp"
#include "support/log_capture.hpp"
#include "unit/mesh/mesh_pki.hpp"

using namespace vg;
using namespace std::chrono_literals;

namespace {

using vg::testing::freePort;

// Per-node state that the server's callbacks write from the io threads while the test body reads
// it. mu guards tokens and bans, while the counter and the ban switch are atomics that the
// callbacks touch without the lock.
struct Node {
    std::string ip;
    std::mutex mu;
    // Join tokens that ValidateJoinToken accepts. Each token is erased on its first use, so a
    // second join with the same token fails.
    std::set<std::string> tokens;
    // Each received ban, stored as "<peer> <banned ip>" by the onBan hook.
    std::vector<std::string> bans;
    // Incremented by the onPeer hook. SilentPeerHoldsUpNobody reads it to measure the heartbeat
    // rate.
    std::atomic<int> heartbeats{0};
    // When false, ValidateBanSignal returns an error, and the sending node is expected to log that
    // refusal as 403 Forbidden.
    std::atomic<bool> acceptBans{true};
    std::unique_ptr<MeshServer> server;

    // Returns a copy taken under mu, so the test can compare it while a callback may still be
    // appending.
    std::vector<std::string> receivedBans() {
        std::lock_guard lk(mu);
        return bans;
    }
};

// Starts three mesh servers on one io_context run by two threads. Each server binds its own
// loopback IP on the same port, and all three share one certificate.
class MeshFlow : public ::testing::Test {
protected:
    // The certificate must exist before meshTLSConfigs reads it. The TLS configs and the port must
    // be set before start() copies them into each server's options.
    void SetUp() override {
        ASSERT_TRUE(pki.ok());
        // A single leaf serves all three nodes both as server and as client, so its subjectAltName
        // must list every bind address.
        ASSERT_TRUE(pki.leaf("node", "subjectAltName=IP:127.0.0.2,IP:127.0.0.3,IP:127.0.0.4\n"
                                     "extendedKeyUsage=serverAuth,clientAuth\n"));
        auto cfg = meshTLSConfigs(pki.meshConfig("node"), true, "127.0.0.2");
        ASSERT_TRUE(cfg.isOk()) << cfg.message();
        tls = *cfg;
        // One port is shared by all three IPs. Peer keys in these tests still end in :9000
        // whatever this port is, because normalizePeer rewrites every IPv4 port to 9000.
        port = freePort();
        ASSERT_NE(port, 0);
        start(a, "127.0.0.2");
        start(b, "127.0.0.3");
        start(c, "127.0.0.4");
        // ASSERT inside start() only returns from start() itself, so SetUp checks here that each
        // server really came up.
        ASSERT_TRUE(a.server && b.server && c.server);
    }
    // Servers shut down while io is still running. Then releasing the guard and stopping io make
    // io.run() return in both threads, so the joins complete.
    void TearDown() override {
        for (Node* n : {&a, &b, &c})
            if (n->server) (void)n->server->shutdown(1s);
        guard.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }

    // The callbacks capture n by reference, so the Node must outlive its server. This is why the
    // IPv6 test shuts its local Node's server down before returning.
    void start(Node& n, const std::string& ip) {
        n.ip = ip;
        MeshServerOptions o;
        o.bindIP = ip;
        o.port = port;
        o.peerPort = port;
        o.serverTls = tls.server;
        o.clientTls = tls.client;
        o.io = &io;
        // A short period gives about five heartbeats a second, a rate that the silent-peer test
        // counts on.
        o.heartbeatPeriod = 200ms;
        o.onBan = [&n](const std::string& peer, const std::string&, const BanSignal& s, TimePoint) {
            std::lock_guard lk(n.mu);
            n.bans.push_back(peer + " " + s.ip);
        };
        // Each node reports stats {2, 1, 0}. The reported surface is 0, so the receiver stores the
        // product 2 * 1 = 2 for each sender.
        o.statsFn = [] { return HeartbeatStats{2, 1, 0, {}}; };
        o.onPeer = [&n](const std::string&) { ++n.heartbeats; };
        MeshHooks h;
        // Returns true only if the token was present and has just been erased, which makes every
        // token single-use.
        h.ValidateJoinToken = [&n](const std::string& t) {
            std::lock_guard lk(n.mu);
            return n.tokens.erase(t) == 1;
        };
        h.ValidateBanSignal = [&n](const std::string&, const std::string&, const BanSignal&) -> Status {
            if (!n.acceptBans) return Error{"invalid_signature"};
            return {};
        };
        // Each node advertises a node_id built from its own IP, so the three capabilities differ.
        h.LocalPeerCapability = [ip] {
            PeerCapability c;
            c.schema_version = "v2";
            c.node_id = "node_" + ip;
            return c;
        };
        auto srv = MeshServer::StartMeshServer(o, h, clock);
        ASSERT_TRUE(srv.isOk()) << srv.message();
        n.server = std::move(*srv);
    }
    // Gives the dial address of a node's real listener, using the actual port rather than the
    // normalized :9000 key.
    std::string addr(const Node& n) const { return n.ip + ":" + std::to_string(port); }

    vgtest::MeshPki pki;
    MeshTlsConfigs tls;
    SystemClock clock;
    int port = 0;
    boost::asio::io_context io;
    // Keeps io.run() from returning while no async work is queued yet, before any server exists.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    // Members initialize in declaration order, after io and guard. The two threads therefore start
    // running io while the fixture is constructed, before SetUp.
    std::vector<std::thread> threads = [this] {
        std::vector<std::thread> t;
        for (int i = 0; i < 2; ++i) t.emplace_back([this] { io.run(); });
        return t;
    }();
    // Declared last, so these nodes are destroyed before io. TearDown has already shut their
    // servers down by then.
    Node a, b, c;
};

}  // namespace

// Runs the protocol in order: a single-use join, heartbeat loops with peer-list gossip between
// them, and then a ban fan-out in which one peer refuses the signal.
TEST_F(MeshFlow, JoinHeartbeatsPeerListsAndBans) {
    vgtest::LogCapture log;
    a.tokens = {"tok"};
    ASSERT_TRUE(b.server->Join(addr(a), "tok", addr(b)).isOk());
    EXPECT_EQ(a.server->peers().PeerStats().count("127.0.0.3:9000"), 1u);  // active on A at once
    EXPECT_TRUE(b.server->peers().KnownPeers().empty()) << "the join reply names B itself; B is not its own peer";
    // The first join erased the token, so the same token is now rejected with A's 401.
    EXPECT_EQ(b.server->Join(addr(a), "tok", addr(b)).message(), "join rejected: 401 Unauthorized");

    // B and C heartbeat to A; C learns B from A's peer list; A learns their surfaces.
    b.server->ConnectToPeer(addr(a));
    b.server->ConnectToPeer(a.ip);                 // same key: no second loop
    b.server->ConnectToPeer("127.0.0.3:1234");     // itself: nothing
    EXPECT_EQ(b.server->heartbeatLoops(), 1u);
    c.server->ConnectToPeer(a.ip);
    EXPECT_TRUE(vgtest::pollUntil([&] { return a.server->peers().PeerCount() == 2; }));
    EXPECT_TRUE(vgtest::pollUntil([&] {
        auto known = c.server->peers().KnownPeers();
        return std::find(known.begin(), known.end(), "127.0.0.3:9000") != known.end();
    }));
    const auto cKnows = c.server->peers().KnownPeers();
    EXPECT_EQ(std::count(cKnows.begin(), cKnows.end(), "127.0.0.4:9000"), 0) << "C learned itself from A's list";
    // B and C each report a surface of 2, so A's total reaches 2 + 2 = 4 once both have sent a
    // heartbeat.
    EXPECT_TRUE(vgtest::pollUntil([&] { return a.server->peers().SurfaceTotal() == 4; }));

    // A ban from A reaches both; a refusing peer is logged.
    c.acceptBans = false;
    BanSignal s;
    s.ip = "203.0.113.9";
    a.server->BroadcastBan(s);
    // The whole vector is compared, so B must hold exactly this one entry.
    EXPECT_TRUE(vgtest::pollUntil([&] { return b.receivedBans() == std::vector<std::string>{"127.0.0.1:9000 203.0.113.9"}; }));
    EXPECT_TRUE(vgtest::pollUntil([&] {
        return log.contains("[MESH] Ban broadcast rejected peer=127.0.0.4:9000 ip=203.0.113.9 status=403 Forbidden");
    }));
    // C's validation refused the signal, and its onBan hook recorded nothing.
    EXPECT_TRUE(c.receivedBans().empty());
}

// An IPv6 node knows itself however its address is written: no heartbeat loop to itself.
TEST_F(MeshFlow, IPv6NodeNeverDialsItself) {
    // A local Node that TearDown does not know about. Its server captures it by reference, so the
    // server is shut down before d goes out of scope.
    Node d;
    start(d, "::1");
    ASSERT_TRUE(d.server);
    EXPECT_EQ(d.server->selfAddr(), "::1");
    // All three spellings reduce to the host ::1, because IPv6 keys drop the port and compress
    // zeros. That host equals the server's own address.
    for (const char* self : {"::1", "[::1]:9000", "[0:0::1]:7000"}) d.server->ConnectToPeer(self);
    EXPECT_EQ(d.server->heartbeatLoops(), 0u);
    (void)d.server->shutdown(1s);
}

TEST_F(MeshFlow, DeadPeerIsLoggedOthersStillServed) {
    vgtest::LogCapture log;
    const TimePoint now = clock.now();
    // setPeer puts an unreachable address among the active peers. The broadcast must still reach B
    // and also log the dial failure.
    a.server->peers().setPeer("127.0.0.5", now);  // nobody listens there
    a.server->peers().setPeer(b.ip, now);
    BanSignal s;
    s.ip = "203.0.113.10";
    a.server->BroadcastBan(s);
    EXPECT_TRUE(vgtest::pollUntil([&] { return b.receivedBans().size() == 1; }));
    // Only the prefix is checked, because the text after err= comes from the socket layer.
    EXPECT_TRUE(vgtest::pollUntil([&] { return log.hasPrefix("[MESH] Ban broadcast failed peer=127.0.0.5:9000 ip=203.0.113.10 err="); }));
}

TEST(JoinCommand, UrlAndAddressRules) {
    const std::pair<const char*, const char*> urls[] = {
        {"10.0.0.5:9000", "https://10.0.0.5:9000/mesh/join"},
        {"https://10.0.0.5:9000/", "https://10.0.0.5:9000/mesh/join"},
        {"https://10.0.0.5:9000//", "https://10.0.0.5:9000/mesh/join"},
        {"https://10.0.0.5:9000/mesh/join", "https://10.0.0.5:9000/mesh/join"},
        {"node.example", "https://node.example/mesh/join"},
    };
    // A bare host:port gains the https scheme, repeated trailing slashes are collapsed, and
    // /mesh/join is added only when it is not already present.
    for (auto [in, want] : urls) EXPECT_EQ(joinRequestURL(in), want) << in;
    EXPECT_EQ(joinedPeerFromURL("https://10.0.0.5:9000/"), "10.0.0.5:9000");
    // Both forms reduce to host:port, with the scheme and slashes removed.
    EXPECT_EQ(joinedPeerFromURL("10.0.0.5:9000"), "10.0.0.5:9000");

    // An explicit host and port win over the fallback list.
    EXPECT_EQ(joinAdvertisedAddr("198.51.100.2", "9443", {"203.0.113.1"}), "198.51.100.2:9443");
    // A wildcard bind host falls back to the first listed address, and an empty port becomes 9000.
    EXPECT_EQ(joinAdvertisedAddr("0.0.0.0", "", {"203.0.113.1", "203.0.113.2"}), "203.0.113.1:9000");
    // An empty host with no fallback yields an empty string, whereas a wildcard host with no
    // fallback is kept as it is.
    EXPECT_EQ(joinAdvertisedAddr("", "9000", {}), "");
    EXPECT_EQ(joinAdvertisedAddr("0.0.0.0", "9000", {}), "0.0.0.0:9000");
    // An IPv6 fallback comes back bare with no port, the same form that IPv6 peer keys take.
    EXPECT_EQ(joinAdvertisedAddr("", "9000", {"2001:db8::2"}), "2001:db8::2");
}

TEST_F(MeshFlow, CommandLineJoinOnceThenRejected) {
    vgtest::LogCapture log;
    a.tokens = {"tok"};
    std::vector<std::string> added;
    JoinContext ctx;
    ctx.config = pki.meshConfig("node");
    ctx.config.bind_ip = b.ip;
    ctx.config.mesh_port = std::to_string(port);
    ctx.advertisedHost = b.ip;
    ctx.capability.schema_version = "v2";
    // Records each added peer, tagging the trusted ones, so that both the order and the trust
    // flags can be compared.
    ctx.addPeer = [&](const std::string& p, bool trusted) { added.push_back(p + (trusted ? " trusted" : "")); };

    // performJoin returns 0 on success and 1 on each failure exercised below.
    EXPECT_EQ(performJoin(io, addr(a), "tok", ctx), 0);
    // Only the joined node, whose certificate was checked for its address, is trusted.
    EXPECT_EQ(added, (std::vector<std::string>{"127.0.0.3:9000", addr(a) + " trusted"}));
    EXPECT_TRUE(log.contains("[MESH] Joining cluster at " + addr(a)));
    EXPECT_TRUE(log.contains("[MESH] Join successful. Restart node to connect."));
    EXPECT_EQ(a.server->peers().PeerStats().count("127.0.0.3:9000"), 1u);

    added.clear();
    EXPECT_EQ(performJoin(io, addr(a), "tok", ctx), 1);
    EXPECT_TRUE(log.contains("[MESH] Join rejected: 401 Unauthorized"));
    EXPECT_TRUE(added.empty());

    // Removing one of the four TLS files makes client construction fail before any network use.
    ctx.config.mesh.tls.peer_ca_file.clear();
    EXPECT_EQ(performJoin(io, addr(a), "tok", ctx), 1);
    EXPECT_TRUE(log.contains("[MESH] Failed to build join client: mesh TLS requires cert_file, key_file, peer_ca_file and "
                             "client_ca_file together"));
    // The config is restored so that the next failure comes from dialing, not from TLS setup.
    ctx.config = pki.meshConfig("node");  // nobody listens on .5
    EXPECT_EQ(performJoin(io, "127.0.0.5:" + std::to_string(port), "tok", ctx), 1);
    EXPECT_TRUE(log.hasPrefix("[MESH] Join failed: Post \"https://127.0.0.5:" + std::to_string(port) + "/mesh/join\": dial tcp"));
}

TEST_F(MeshFlow, ReconnectWorkerDialsConfiguredPeers) {
    std::atomic<int> reads{0};
    c.server->startMeshReconnectLoop(
        [&] {
            ++reads;
            return std::vector<std::string>{"", a.ip, a.ip + ":7000"};  // one key: one loop
        },
        100ms);
    EXPECT_TRUE(vgtest::pollUntil([&] { return a.server->peers().PeerStats().count("127.0.0.4:9000") == 1; }));
    EXPECT_EQ(c.server->heartbeatLoops(), 1u);
    EXPECT_TRUE(vgtest::pollUntil([&] { return reads >= 3; }));  // the list is read again at every tick
}

// A peer that accepts TCP and never answers TLS holds up neither the heartbeats to other
// peers nor a ban fanned out to them.
TEST_F(MeshFlow, SilentPeerHoldsUpNobody) {
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.5", &sa.sin_addr);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(silent, 64), 0);

    // A gets heartbeat loops to both the silent peer and B, and both are marked active, so the ban
    // fans out to each.
    a.server->ConnectToPeer("127.0.0.5");
    a.server->ConnectToPeer(b.ip);
    a.server->peers().setPeer("127.0.0.5", clock.now());
    a.server->peers().setPeer(b.ip, clock.now());
    const auto start = std::chrono::steady_clock::now();
    BanSignal s;
    s.ip = "203.0.113.11";
    a.server->BroadcastBan(s);
    EXPECT_TRUE(vgtest::pollUntil([&] { return b.receivedBans().size() == 1; }, 2s));
    // The ban must reach B within a second, so its delivery cannot be waiting on the stalled
    // handshake.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    const int before = b.heartbeats.load();
    std::this_thread::sleep_for(2s);  // a measuring window, not synchronisation
    // 200 ms period: about ten in two seconds; at least six even on a loaded machine.
    EXPECT_GE(b.heartbeats.load() - before, 6);
    ::close(silent);
}
