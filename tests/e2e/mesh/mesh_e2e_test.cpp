// The mesh between three built nodes: joining by token, peer discovery, the transport's
// refusals, signed bans from an authoritative node reaching the peers' kernels, the policy's
// refusals of forged signals, corroboration, trusted foreign clusters and participation off.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "e2e/mesh/mesh_cluster.hpp"

using namespace meshe2e;

namespace {

std::string attacker(int i) { return NodeBridge::attackerAddr(i); }

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

std::string allowBody(const std::string& ip) { return json{{"ip", ip}, {"reason", "e2e allow"}}.dump(); }

}  // namespace

// Issue the token on A, join from B, restart B; C joins later and learns B from A's list.
// Then what the transport refuses: a spent token, no client certificate, another CA, and a
// heartbeat whose claimed address is not the connection's.
TEST(MeshE2E, JoinByTokenDiscoversPeersAndRefusesWhatTheTransportMust) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces and XDP";
    MeshCluster m;
    ASSERT_TRUE(m.good());
    NodeSetup a;
    a.strictHeartbeat = true;
    ASSERT_TRUE(m.configure(0, a) && m.configure(1, {}) && m.configure(2, {}));
    ASSERT_TRUE(m.start(0)) << m.log(0);
    ASSERT_TRUE(m.start(1)) << m.log(1);  // B runs alone first; it joins while stopped
    m.stop(1);

    std::string err;
    auto r = m.oneShot(0, {"-token"}, &err);
    ASSERT_TRUE(r.exited && r.status == 0) << err;
    EXPECT_TRUE(contains(err, "[MESH] Join token generated (expires")) << err;
    const std::string token = vgtest::slurp(m.state(0) + "/join.token");
    ASSERT_EQ(token.size(), 48u);
    EXPECT_FALSE(contains(err, token)) << "the token was logged";

    r = m.oneShot(1, {"-join", "198.51.100.1:9000", "-t", token}, &err);
    ASSERT_TRUE(r.exited && r.status == 0) << err;
    EXPECT_TRUE(contains(err, "[MESH] Join successful. Restart node to connect.")) << err;
    const auto joined = std::chrono::steady_clock::now();
    EXPECT_TRUE(MeshCluster::has(m.activePeers(0), key(1))) << "B not active on A right after its join";

    // A spent token: refused by A, and the joining process says so and fails.
    r = m.oneShot(2, {"-join", "198.51.100.1:9000", "-t", token}, &err);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_TRUE(contains(err, "[MESH] Join rejected: 401 Unauthorized")) << err;

    // B restarts with A in its peers; A dials B from its reconnect tick (30 s) and heartbeats
    // it one period later: B lists A within 45 s of the join, and A keeps B active.
    ASSERT_TRUE(m.start(1)) << m.log(1);
    EXPECT_TRUE(vgtest::pollUntil([&] { return MeshCluster::has(m.activePeers(1), key(0)); },
                        std::chrono::duration_cast<std::chrono::milliseconds>(joined + 45s - std::chrono::steady_clock::now())))
        << "A never heartbeat B\n" << m.log(0);
    EXPECT_TRUE(vgtest::pollUntil([&] { return MeshCluster::has(m.activePeers(0), key(1)); }, 15s)) << m.log(1);

    // C joins with a fresh token and learns B from A's peer list.
    ASSERT_TRUE(m.oneShot(0, {"-token"}, &err).status == 0) << err;
    const std::string token2 = vgtest::slurp(m.state(0) + "/join.token");
    r = m.oneShot(2, {"-join", "https://198.51.100.1:9000/", "-t", token2}, &err);
    ASSERT_TRUE(r.exited && r.status == 0) << err;
    // Only the joined node, whose certificate the join checked, becomes a trusted peer; the
    // peers its reply named (B) are only dialled.
    const json joinedState = json::parse(vgtest::slurp(m.state(2) + "/runtime-state.json"));
    EXPECT_EQ(joinedState["security"]["trusted_peers"], json::array({"198.51.100.1/32"})) << joinedState.dump();
    EXPECT_TRUE(MeshCluster::has(joinedState["mesh_peers"].get<std::vector<std::string>>(), key(1)))
        << joinedState.dump();
    ASSERT_TRUE(m.start(2)) << m.log(2);
    EXPECT_TRUE(vgtest::pollUntil(
        [&] {
            auto known = m.knownPeers(2);
            return MeshCluster::has(known, key(0)) && MeshCluster::has(known, key(1));
        },
        30s))
        << "C's known peers never held A and B\n" << m.log(2);

    // The handshake refuses a client without a certificate and one from another CA; the same
    // request with a certificate from the mesh CA is answered.
    EXPECT_EQ(m.mesh(0, "GET", "/mesh/peers").status, 200);
    auto noCert = m.mesh(0, "GET", "/mesh/peers", "", -1, "");
    EXPECT_NE(noCert.curlExit, 0);
    EXPECT_EQ(noCert.status, 0) << noCert.body;
    ASSERT_TRUE(NodeBridge::makeMeshCA(m.pki().path(), "ca2") &&
                NodeBridge::makeMeshLeaf(m.pki().path(), "ca2", "stranger", NodeBridge::outsideAddr(0)));
    auto stranger = m.mesh(0, "GET", "/mesh/peers", "", -1, "stranger");
    EXPECT_NE(stranger.curlExit, 0);
    EXPECT_EQ(stranger.status, 0) << stranger.body;

    // Strict heartbeat address check on A: a forged addr is answered 200 with no body and not
    // recorded; an unspecified host is recorded under the connection's host.
    Publisher p;
    auto forged = m.mesh(0, "POST", "/mesh/heartbeat",
                         vg::encodeHeartbeatRequest("198.51.100.77:9000", p.capability(), std::nullopt));
    EXPECT_EQ(forged.status, 200);
    EXPECT_EQ(forged.body, "");
    EXPECT_TRUE(contains(m.log(0), "[MESH] Heartbeat addr mismatch addr=198.51.100.77:9000 remote=198.51.100.10"))
        << m.log(0);
    EXPECT_FALSE(MeshCluster::has(m.knownPeers(0), "198.51.100.77:9000"));
    auto unspecified =
        m.mesh(0, "POST", "/mesh/heartbeat", vg::encodeHeartbeatRequest("0.0.0.0:9000", p.capability(), std::nullopt));
    EXPECT_EQ(unspecified.status, 200);
    EXPECT_TRUE(MeshCluster::has(m.activePeers(0), "198.51.100.10:9000"));
}

// A listed as authoritative on B and C (and on itself, so its console's allow goes out).
// A trap touch on A bans on B and C in the kernel; allows are honoured from A only; forged,
// replayed and flooding signals are refused with their reason and ban nothing; switching
// participation off on B at run time empties its remote tables.
TEST(MeshE2E, AuthoritativeBansReachPeerKernelsAndForgedSignalsAreRefused) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces and XDP";
    MeshCluster m;
    ASSERT_TRUE(m.good());
    NodeBridge& net = m.net();
    for (int i : {5, 6}) ASSERT_TRUE(net.addAttackerAddress(i));
    NodeSetup a, b, c;
    a.peers = {key(1), key(2)};
    a.authoritative = {key(0)};
    b.peers = {key(0), key(2)};
    b.authoritative = {key(0)};
    // The flood below measures the per-publisher limit; A's certificate also delivered the
    // earlier signals, so its own allowance is raised out of the way here.
    b.securityExtra = {{"mesh_peer_burst", 100}};
    c.peers = {key(0), key(1)};
    c.authoritative = {key(0), key(2)};  // C thinks itself authoritative; B does not list it
    ASSERT_TRUE(m.configure(0, a) && m.configure(1, b) && m.configure(2, c));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.start(i)) << m.log(i);
    ASSERT_TRUE(vgtest::pollUntil(
        [&] {
            auto onA = m.activePeers(0), onC = m.activePeers(2);
            return MeshCluster::has(onA, key(1)) && MeshCluster::has(onA, key(2)) && MeshCluster::has(onC, key(1));
        },
        30s))
        << "the mesh did not form";

    // A trap touch on A: banned on A, then in B's and C's kernel maps, and dropped there.
    const std::string x = attacker(5), y = attacker(6);
    m.touchTrap(0, x);
    ASSERT_TRUE(vgtest::pollUntil([&] { return net.inKernelBanMap(0, x); }, 10s)) << m.log(0);
    EXPECT_TRUE(vgtest::pollUntil([&] { return net.inKernelBanMap(1, x) && net.inKernelBanMap(2, x); }, 10s))
        << m.log(1) << m.log(2);
    EXPECT_FALSE(net.pingFrom(x, 1)) << "B let the banned source through";
    EXPECT_TRUE(net.pingFrom(y, 1)) << "B dropped an unbanned source";
    // It came as a signed signal, verified, and shows as a mesh event on B.
    EXPECT_TRUE(contains(m.log(1), "[MESH][AUDIT] accepted peer=198.51.100.1:9000 publisher=node_")) << m.log(1);
    EXPECT_TRUE(contains(m.log(1), "[MESH][BTL] remote ban applied ip=" + x)) << m.log(1);
    auto events = json::parse(m.api(1, "/api/events"), nullptr, false);
    bool meshEvent = false;
    for (auto& e : events.is_array() ? events : json::array())
        meshEvent |= e.value("attacker", "") == x && e.value("interface", "") == "mesh";
    EXPECT_TRUE(meshEvent) << events.dump();

    // An allow from C (not authoritative on B) is ignored there; one from A lifts the ban.
    m.api(2, "/api/allow", "-X POST --data '" + allowBody(x) + "'");
    EXPECT_TRUE(vgtest::pollUntil(
        [&] { return contains(m.log(1), "[MESH][BTL] ignore allow from non-authoritative peer=198.51.100.3:9000 ip=" + x); },
        10s))
        << m.log(1);
    EXPECT_TRUE(net.inKernelBanMap(1, x));
    m.api(0, "/api/allow", "-X POST --data '" + allowBody(x) + "'");
    EXPECT_TRUE(vgtest::pollUntil([&] { return !net.inKernelBanMap(1, x); }, 10s)) << m.log(1);
    EXPECT_TRUE(net.pingFrom(x, 1));

    // Signals of a publisher of the test's own, sent from A's address (authoritative on B).
    Publisher p;
    auto post = [&](const vg::BanSignal& s) { return m.mesh(1, "POST", "/mesh/ban", Publisher::body(s), 0, "node-0"); };
    auto good = p.signal(attacker(20));
    p.sign(good);
    ASSERT_EQ(post(good).status, 200);
    ASSERT_TRUE(vgtest::pollUntil([&] { return net.inKernelBanMap(1, attacker(20)); }, 10s)) << m.log(1);
    m.api(0, "/api/allow", "-X POST --data '" + allowBody(attacker(20)) + "'");
    ASSERT_TRUE(vgtest::pollUntil([&] { return !net.inKernelBanMap(1, attacker(20)); }, 10s));

    auto mismatch = p.signal(attacker(21));
    mismatch.publisher_node_id = "node_00000000000000000000000000000000";
    p.sign(mismatch);
    auto altered = p.signal(attacker(22));
    p.sign(altered);
    altered.reason += " (edited)";
    struct Case {
        const char* what;
        vg::BanSignal signal;
        std::string ip, reason;
    } cases[] = {
        {"replayed", good, attacker(20), "replay_detected"},
        {"publisher does not match its key", mismatch, attacker(21), "invalid_publisher_identity"},
        {"altered after signing", altered, attacker(22), "invalid_signature"},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto ans = post(k.signal);
        EXPECT_EQ(ans.status, 403);
        EXPECT_EQ(ans.body, k.reason + "\n");
        EXPECT_TRUE(contains(m.log(1), "[MESH][AUDIT] rejected peer=198.51.100.1:9000 publisher=" +
                                           k.signal.publisher_node_id + " reason=" + k.reason));
    }
    for (auto& k : cases) EXPECT_FALSE(net.inKernelBanMap(1, k.ip)) << k.what << " banned " << k.ip;

    // A flood from one publisher: the burst (20 in 10 s) passes, the rest is refused, and
    // B's console answers throughout.
    Publisher flooder;
    std::atomic<bool> flooding{true};
    std::atomic<int> healthFailures{0}, healthChecks{0};
    auto watcher = std::async(std::launch::async, [&] {
        while (flooding) {
            auto t0 = std::chrono::steady_clock::now();
            bool ok = contains(m.api(1, "/api/health"), "\"status\"");
            if (!ok || std::chrono::steady_clock::now() - t0 > 2s) ++healthFailures;
            ++healthChecks;
        }
    });
    std::vector<std::string> burst;
    for (int i = 0; i < 26; ++i) {
        auto s = flooder.signal(attacker(100 + i));
        flooder.sign(s);
        burst.push_back(Publisher::body(s));
    }
    const std::string answers = m.meshBurst(1, "/mesh/ban", burst, 0, "node-0");
    flooding = false;
    watcher.get();
    auto count = [&](const std::string& what) {
        int n = 0;
        for (size_t at = answers.find(what); at != std::string::npos; at = answers.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("{\"status\":\"ok\"}\n"), 20) << answers;
    EXPECT_EQ(count("rate_limit_exceeded\n"), 6) << answers;
    EXPECT_TRUE(contains(m.log(1), "reason=rate_limit_exceeded"));
    EXPECT_GT(healthChecks.load(), 0);
    EXPECT_EQ(healthFailures.load(), 0);

    // Participation switched off at run time through the console: the remote-ban and peer
    // tables are emptied, every mesh request is refused, and bans already applied stay.
    auto health = json::parse(m.api(1, "/api/health"), nullptr, false);
    ASSERT_TRUE(health.is_object());
    EXPECT_GT(health.value("blocks_mesh", 0), 0) << health.dump();
    EXPECT_GT(health.value("peer_total", 0), 0) << health.dump();
    auto settings = json::parse(m.api(1, "/api/security"), nullptr, false);
    ASSERT_TRUE(settings.is_object());
    settings["trusted_mesh_network_enabled"] = false;
    auto saved = json::parse(m.apiPost(1, "/api/security", settings), nullptr, false);
    ASSERT_TRUE(saved.is_object());
    EXPECT_EQ(saved.value("trusted_mesh_network_enabled", true), false);
    health = json::parse(m.api(1, "/api/health"), nullptr, false);
    EXPECT_EQ(health.value("blocks_mesh", -1), 0) << health.dump();
    EXPECT_EQ(health.value("peer_total", -1), 0) << health.dump();
    auto refused = m.mesh(1, "POST", "/mesh/ban", Publisher::body(good), 0, "node-0");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "trusted network sharing disabled\n");
    EXPECT_TRUE(net.inKernelBanMap(1, attacker(100))) << "an applied remote ban was dropped before its expiry";
}

// Trust without the authoritative list: two configured (level-1) peers corroborate each
// other; a foreign cluster listed in mesh.trusted_networks gets its level; participation off
// refuses every mesh request before the method is looked at.
TEST(MeshE2E, CorroborationTrustedClustersAndParticipationOff) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces and XDP";
    MeshCluster m;
    ASSERT_TRUE(m.good());
    NodeBridge& net = m.net();
    for (int i : {30, 31, 32, 33}) ASSERT_TRUE(net.addAttackerAddress(i));
    NodeSetup a, b, c;
    a.peers = {key(1), key(2)};
    a.clusterID = "cluster-a";
    b.peers = {key(0), key(2)};
    b.clusterID = "cluster-b";
    c.peers = {key(0), key(1)};
    c.clusterID = "cluster-c";
    ASSERT_TRUE(m.configure(0, a) && m.configure(1, b) && m.configure(2, c));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.start(i)) << m.log(i);
    auto meshFormed = [&] {
        return vgtest::pollUntil(
            [&] {
                auto onA = m.activePeers(0), onB = m.activePeers(1);
                return MeshCluster::has(onA, key(1)) && MeshCluster::has(onA, key(2)) && MeshCluster::has(onB, key(2));
            },
            30s);
    };
    ASSERT_TRUE(meshFormed());

    // Level 1 (configured peers): B's report alone waits; A's report of the same address
    // makes two sources and C bans it.
    const std::string z = attacker(30);
    m.touchTrap(1, z);
    ASSERT_TRUE(vgtest::pollUntil([&] { return net.inKernelBanMap(1, z); }, 10s)) << m.log(1);
    ASSERT_TRUE(vgtest::pollUntil([&] { return contains(m.log(2), "[MESH][AUDIT] accepted peer=198.51.100.2:9000"); }, 10s))
        << m.log(2);
    EXPECT_FALSE(contains(m.log(2), "remote ban applied ip=" + z)) << m.log(2);
    EXPECT_FALSE(net.inKernelBanMap(2, z)) << "one level-1 source banned on its own";
    m.touchTrap(0, z);
    EXPECT_TRUE(vgtest::pollUntil([&] { return net.inKernelBanMap(2, z); }, 10s)) << m.log(0) << m.log(2);

    // C again, fresh, trusting cluster-a at level 3 and cluster-b at level 0.
    m.stop(2);
    m.freshState(2);
    c.trustedNetworks = json::array({{{"cluster_id", "cluster-a"}, {"trust_level", 3}},
                                     {{"cluster_id", "cluster-b"}, {"trust_level", 0}}});
    ASSERT_TRUE(m.configure(2, c) && m.start(2)) << m.log(2);
    ASSERT_TRUE(vgtest::pollUntil([&] {
        return MeshCluster::has(m.activePeers(2), key(0)) && MeshCluster::has(m.activePeers(2), key(1));
    }, 30s)) << m.log(2);
    ASSERT_TRUE(meshFormed());
    const std::string w = attacker(31), v = attacker(32);
    m.touchTrap(0, w);
    EXPECT_TRUE(vgtest::pollUntil([&] { return net.inKernelBanMap(2, w); }, 10s)) << m.log(2);
    m.touchTrap(1, v);
    EXPECT_TRUE(vgtest::pollUntil([&] { return contains(m.log(2), "[MESH][BTL] L0 observe only peer=198.51.100.2:9000 ip=" + v); },
                        10s))
        << m.log(2);
    EXPECT_FALSE(net.inKernelBanMap(2, v));

    // C with participation off (its mesh TLS still given, so its server runs): every path
    // answers 403 whatever the method, and A's bans are refused there.
    // (A fresh state: the runtime state would carry the switch over the file.)
    m.stop(2);
    m.freshState(2);
    c.meshOn = false;
    ASSERT_TRUE(m.configure(2, c) && m.start(2)) << m.log(2);
    const std::pair<const char*, const char*> requests[] = {
        {"GET", "/mesh/join"},  {"POST", "/mesh/join"},      {"POST", "/mesh/peers"}, {"GET", "/mesh/peers"},
        {"GET", "/mesh/ban"},   {"POST", "/mesh/heartbeat"}, {"PUT", "/mesh/allow"},
    };
    for (auto& [method, path] : requests) {
        auto ans = m.mesh(2, method, path, std::string(method) == "POST" ? "{}" : "", 0, "node-0");
        EXPECT_EQ(ans.status, 403) << method << " " << path;
        EXPECT_EQ(ans.body, "trusted network sharing disabled\n") << method << " " << path;
    }
    const std::string u = attacker(33);
    m.touchTrap(0, u);
    ASSERT_TRUE(vgtest::pollUntil([&] { return net.inKernelBanMap(0, u); }, 10s));
    vgtest::pollUntil([&] { return contains(m.log(0), "[MESH] Ban broadcast rejected peer=198.51.100.3:9000 ip=" + u); }, 5s);
    EXPECT_FALSE(net.inKernelBanMap(2, u));
    EXPECT_FALSE(contains(m.log(2), "remote ban applied")) << m.log(2);
}

// Two nodes on IPv6 alone, strict about heartbeat addresses. B joins A by token at A's
// bracketed address; both heartbeat; a ban decided on A is applied on B, which lists A as
// authoritative in bracketed form. Each side keys the other by its bare address (active
// peers, trust record, mesh.peers, trusted peers), shows it once as [address]:9000, and
// never takes itself for a peer.
TEST(MeshE2E, IPv6NodesJoinHeartbeatAndShareBans) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces and XDP";
    MeshCluster m;
    ASSERT_TRUE(m.good() && m.useIPv6());
    const std::string a = NodeBridge::nodeAddr6(0), b = NodeBridge::nodeAddr6(1);
    NodeSetup sa, sb;
    sa.strictHeartbeat = sb.strictHeartbeat = true;
    sb.authoritative = {"[" + a + "]:9000"};
    ASSERT_TRUE(m.configure(0, sa) && m.configure(1, sb));
    ASSERT_TRUE(m.start(0)) << m.log(0);

    std::string err;
    ASSERT_EQ(m.oneShot(0, {"-token"}, &err).status, 0) << err;
    const std::string token = vgtest::slurp(m.state(0) + "/join.token");
    auto r = m.oneShot(1, {"-join", "[" + a + "]:9000", "-t", token}, &err);
    ASSERT_TRUE(r.exited && r.status == 0) << err;
    ASSERT_TRUE(m.start(1)) << m.log(1);

    // B heartbeats A from its start; A dials B from its next reconnect tick.
    ASSERT_TRUE(vgtest::pollUntil(
        [&] { return MeshCluster::has(m.activePeers(0), b) && MeshCluster::has(m.activePeers(1), a); }, 60s))
        << m.log(0) << m.log(1);
    EXPECT_FALSE(contains(m.log(0) + m.log(1), "Heartbeat addr mismatch")) << m.log(0) << m.log(1);

    const std::string x = NodeBridge::attackerAddr(77);
    m.apiPost(0, "/api/ban", {{"ip", x}, {"reason", "e2e ipv6 mesh"}});
    EXPECT_TRUE(vgtest::pollUntil([&] { return m.net().inKernelBanMap(1, x); }, 10s)) << m.log(0) << m.log(1);
    EXPECT_TRUE(contains(m.log(1), "[MESH][BTL] remote ban applied ip=" + x)) << m.log(1);

    auto addresses = [&](int i) {
        std::vector<std::string> out;
        auto views = json::parse(m.api(i, "/api/peers"), nullptr, false);
        for (auto& v : views.is_array() ? views : json::array()) out.push_back(v.value("address", ""));
        return out;
    };
    EXPECT_EQ(addresses(0), std::vector<std::string>{"[" + b + "]:9000"});
    EXPECT_EQ(addresses(1), std::vector<std::string>{"[" + a + "]:9000"});

    for (auto [self, other] : {std::pair{0, b}, std::pair{1, a}}) {
        SCOPED_TRACE("node " + std::to_string(self));
        EXPECT_FALSE(MeshCluster::has(m.activePeers(self), self == 0 ? a : b)) << "a node heartbeat itself";
        std::map<std::string, std::string> levels;
        auto trust = json::parse(m.api(self, "/api/trust"), nullptr, false);
        for (auto& t : trust.is_array() ? trust : json::array()) levels[t.value("peer", "")] = t.value("level", "");
        EXPECT_EQ(levels[other], self == 1 ? "AUTHORITATIVE" : "FEDERATED") << trust.dump();
        for (auto& [peer, level] : levels)
            EXPECT_TRUE(peer.find('[') == std::string::npos && peer != other + ":9000") << "second record " << peer;
        auto state = json::parse(vgtest::slurp(m.state(self) + "/runtime-state.json"), nullptr, false);
        ASSERT_TRUE(state.is_object());
        EXPECT_TRUE(MeshCluster::has(state.value("mesh_peers", std::vector<std::string>{}), other)) << state.dump();
        auto security = json::parse(m.api(self, "/api/security"), nullptr, false);
        ASSERT_TRUE(security.is_object());
        auto trusted = security["trusted_peers"].is_array() ? security["trusted_peers"].get<std::vector<std::string>>()
                                                            : std::vector<std::string>{};
        EXPECT_TRUE(MeshCluster::has(trusted, other + "/128")) << security.dump();
    }
}
