// A mesh member turned hostile, end to end: a client certificate of the cluster CA (its IP SAN
// the outside namespace's first address), used from the outside namespace against node 0 in
// ENFORCE, with Ed25519 publishers minted at will. Node 1 is authoritative on node 0 and node 2
// a configured (level-1) peer; all three heartbeat each other. What the member must not get:
// local detection run on its reports, an address allowlisted by claiming it, one certificate
// counted as two sources, a revoke that does not hold, an honest publisher silenced by forged
// copies, an unlimited flood, oversized ids.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/mesh/mesh_cluster.hpp"

using namespace meshe2e;

namespace {

// The member certificate's own address, and a second outside address it also connects from.
const std::string kMemberAddr = NodeBridge::outsideAddr(0);
const std::string kSecondAddr = NodeBridge::outsideAddr(1);
const std::string kMemberKey = kMemberAddr + ":9000";
const std::string kSecondKey = kSecondAddr + ":9000";
constexpr const char* kWatchdogPort = "8081";

std::string victim(int i) { return "203.0.113." + std::to_string(i); }
std::string attacker(int i) { return NodeBridge::attackerAddr(i); }
bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

const std::string kOK = "{\"status\":\"ok\"}\n";

// A ban request whose observed_at is the sending instant to the nanosecond (the wire's own
// form has whole seconds), so delivery speed alone sets the sender's latency factor.
std::string bodyNow(const vg::BanSignal& s) {
    const auto now = std::chrono::system_clock::now();
    std::string b = vg::encodeBanRequest(s, now);
    const std::string k = "\"observed_at\":\"";
    const size_t at = b.rfind(k) + k.size();
    b.replace(at, b.find('"', at) - at, vg::formatRFC3339NanoUTC(now));
    return b;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A list of the runtime state under its flat key ("mesh_peers") or nested ("mesh"."peers").
std::vector<json> stateList(const json& rs, const std::string& section, const std::string& key) {
    std::vector<json> out;
    if (!rs.is_object()) return out;
    auto add = [&](const json& v) {
        if (v.is_array())
            for (auto& e : v) out.push_back(e);
    };
    if (auto it = rs.find(section + "_" + key); it != rs.end()) add(*it);
    if (auto it = rs.find(section); it != rs.end() && it->is_object())
        if (auto in = it->find(key); in != it->end()) add(*in);
    return out;
}

// Whether an entry is the host itself, host:port or host/prefix.
bool anyEntryNames(const std::vector<json>& list, const std::string& host) {
    for (auto& e : list) {
        const std::string v = e.is_string() ? e.get<std::string>() : "";
        if (v == host || v.rfind(host + ":", 0) == 0 || v.rfind(host + "/", 0) == 0) return true;
    }
    return false;
}

}  // namespace

class HostileMemberE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vgtest::isRoot()) return;
        cluster_ = std::make_unique<MeshCluster>();
        MeshCluster& m = *cluster_;
        NodeBridge& net = m.net();
        if (!m.good() || !net.addOutsideAddress(1)) return fail("the bridge or the second outside address");
        for (int i : {41, 42})
            if (!net.addAttackerAddress(i)) return fail("attacker addresses");
        // One member certificate per case: what a case builds up per certificate (rate,
        // revoke) stays out of the others.
        for (const char* c : {"member-a", "member-b", "member-c", "member-d", "member-e", "member-f", "member-g"})
            if (!NodeBridge::makeMeshLeaf(m.pki().path(), "ca", c, kMemberAddr)) return fail("member certificates");

        NodeSetup a, b, c;
        a.peers = {key(1), key(2)};
        a.authoritative = {key(1)};
        a.trapsExtra = {{kWatchdogPort, {{"enabled", true}, {"watchdog", true}}}};
        b.peers = {key(0), key(2)};
        c.peers = {key(0), key(1)};
        if (!m.configure(0, a) || !m.configure(1, b) || !m.configure(2, c)) return fail("configuration");
        for (int i = 0; i < 3; ++i)
            if (!m.start(i)) return fail("node " + std::to_string(i) + " did not start\n" + m.log(i));
        const bool formed = vgtest::pollUntil(
            [&] {
                auto on0 = m.activePeers(0), on1 = m.activePeers(1), on2 = m.activePeers(2);
                return MeshCluster::has(on0, key(1)) && MeshCluster::has(on0, key(2)) &&
                       MeshCluster::has(on1, key(0)) && MeshCluster::has(on2, key(0));
            },
            45s);
        if (!formed) return fail("the mesh did not form");
        ready_ = true;
    }
    static void TearDownTestSuite() { cluster_.reset(); }

    void SetUp() override {
        if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces and XDP";
        ASSERT_TRUE(ready_) << setupError_;
    }

    static MeshCluster& m() { return *cluster_; }

    // A signal of a fresh publisher about ip, shaped by the caller, signed.
    static vg::BanSignal signedSignal(const std::string& ip, const std::function<void(vg::BanSignal&)>& shape = {}) {
        Publisher p;
        auto s = p.signal(ip);
        if (shape) shape(s);
        p.sign(s);
        return s;
    }
    // POST /mesh/ban to node 0 from the outside with the member certificate.
    static HttpAnswer banFromMember(const std::string& cert, const std::string& body, const std::string& src = "") {
        return m().mesh(0, "POST", "/mesh/ban", body, -1, cert, "ca.pem", src);
    }
    // The same from node i's namespace with its own certificate, as that node would.
    static HttpAnswer banFromNode(int i, const std::string& body) {
        return m().mesh(0, "POST", "/mesh/ban", body, i, "node-" + std::to_string(i));
    }

    static bool bannedOn0(const std::string& ip) {
        auto bans = json::parse(m().api(0, "/api/bans"), nullptr, false);
        return (bans.is_object() && bans.contains(ip)) || m().net().inKernelBanMap(0, ip);
    }
    static bool eventFrom(int i, const std::string& ip) {
        auto events = json::parse(m().api(i, "/api/events"), nullptr, false);
        for (auto& e : events.is_array() ? events : json::array())
            if (e.value("attacker", "") == ip && e.value("interface", "") == "mesh") return true;
        return false;
    }
    static std::string trustLevelOn0(const std::string& peer) {
        auto list = json::parse(m().api(0, "/api/trust"), nullptr, false);
        for (auto& t : list.is_array() ? list : json::array())
            if (t.value("peer", "") == peer) return t.value("level", "");
        return "";
    }
    static std::string joinToken() {
        auto inv = json::parse(m().apiPost(0, "/api/mesh/invite", json::object()), nullptr, false);
        return inv.is_object() ? inv.value("token", "") : "";
    }

private:
    static void fail(const std::string& what) { setupError_ = "cluster set-up failed: " + what; }

    static inline std::unique_ptr<MeshCluster> cluster_;
    static inline bool ready_ = false;
    static inline std::string setupError_ = "cluster set-up did not run";
};

// Correctly signed reports at trust level 0 that would trip every local detector: a "TRAP"
// event, a watchdog trap's key as target, ten targets about one address, and a JA3 for an
// address the node bans later. Each is recorded (answer 200, shown as a mesh event) and drives
// nothing: no ban on node 0, no fingerprint remembered, nothing published to nodes 1 and 2.
TEST_F(HostileMemberE2E, ReceivedReportsNeverDriveLocalDetection) {
    const std::string cert = "member-a";
    const std::string trapHit = victim(11), watchdog = victim(12), scanned = victim(13);
    const std::string marker = attacker(41);  // touches node 0's trap after the reports
    const std::string ja3 = "0123456789abcdef0123456789abcdef";
    std::vector<std::pair<std::string, vg::BanSignal>> reports = {
        {"event_type TRAP", signedSignal(trapHit, [](vg::BanSignal& s) { s.event_type = "TRAP"; })},
        {"watchdog trap as target", signedSignal(watchdog, [](vg::BanSignal& s) { s.target = kWatchdogPort; })},
        {"fingerprint of a later offender", signedSignal(marker, [&](vg::BanSignal& s) { s.ja3 = ja3; })},
    };
    for (int port = 0; port < 10; ++port)
        reports.push_back({"scan target " + std::to_string(port), signedSignal(scanned, [&](vg::BanSignal& s) {
                               s.target = std::to_string(20001 + port);
                           })});
    for (auto& [what, s] : reports) {
        auto a = banFromMember(cert, Publisher::body(s));
        EXPECT_EQ(a.status, 200) << what << ": " << a.body;
    }
    EXPECT_TRUE(vgtest::pollUntil(
        [&] { return eventFrom(0, trapHit) && eventFrom(0, watchdog) && eventFrom(0, scanned) && eventFrom(0, marker); },
        15s))
        << "the reports are not in node 0's events";

    // The marker: a local ban on node 0, decided by the log worker after every report above,
    // and published to nodes 1 and 2 after anything those reports could have made it publish.
    m().touchTrap(0, marker);
    ASSERT_TRUE(vgtest::pollUntil([&] { return m().net().inKernelBanMap(0, marker); }, 10s)) << m().log(0);
    ASSERT_TRUE(vgtest::pollUntil([&] { return eventFrom(1, marker) && eventFrom(2, marker); }, 15s))
        << "node 0's own ban did not reach nodes 1 and 2\n" << m().log(0);

    for (const auto& ip : {trapHit, watchdog, scanned}) {
        EXPECT_FALSE(bannedOn0(ip)) << ip << " banned on node 0 on a member's report";
        EXPECT_FALSE(eventFrom(1, ip)) << ip << " re-published to node 1 as node 0's own";
        EXPECT_FALSE(eventFrom(2, ip)) << ip << " re-published to node 2 as node 0's own";
    }
    auto meta = json::parse(m().api(0, "/api/bans/meta"), nullptr, false);
    ASSERT_TRUE(meta.is_object() && meta.contains(marker)) << meta.dump();
    EXPECT_EQ(meta[marker].value("ja3", "?"), "") << "the member's JA3 was remembered for " << marker;
}

// A heartbeat and a join (with a good token) claiming an address that is not in the member's
// certificate: the claim is added neither to the mesh peers nor to the trusted peers, so a ban
// on that address from the authoritative node still lands.
TEST_F(HostileMemberE2E, ClaimedAddressIsNeitherPeerNorAllowlisted) {
    const std::string cert = "member-b";
    const std::string claimedHost = "203.0.113.77", claimed = claimedHost + ":9000";
    Publisher p;
    auto hb = m().mesh(0, "POST", "/mesh/heartbeat", vg::encodeHeartbeatRequest(claimed, p.capability(), std::nullopt), -1,
                       cert);
    EXPECT_EQ(hb.status, 200) << hb.body;
    const std::string token = joinToken();
    ASSERT_EQ(token.size(), 48u);
    auto join = m().mesh(0, "POST", "/mesh/join", vg::encodeJoinRequest(token, claimed, p.capability()), -1, cert);
    EXPECT_EQ(join.status, 200) << join.body;

    auto a = banFromNode(1, Publisher::body(signedSignal(claimedHost)));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(vgtest::pollUntil([&] { return m().net().inKernelBanMap(0, claimedHost); }, 10s))
        << "the claimed address is protected on node 0\n" << m().log(0);

    const json rs = m().runtimeState(0);
    EXPECT_FALSE(anyEntryNames(stateList(rs, "mesh", "peers"), claimedHost)) << rs.dump(2);
    EXPECT_FALSE(anyEntryNames(stateList(rs, "security", "trusted_peers"), claimedHost)) << rs.dump(2);
    auto settings = json::parse(m().api(0, "/api/security"), nullptr, false);
    ASSERT_TRUE(settings.is_object());
    EXPECT_FALSE(contains(settings["trusted_peers"].dump(), claimedHost)) << settings.dump();
}

// One certificate used from two addresses, both set to level 1 by the operator, reports one
// address from each: one source, no ban. A report of it from node 2 (a configured peer, level
// 1) is the second source, and the ban lands.
TEST_F(HostileMemberE2E, OneCertificateIsOneSourceFromAnyAddress) {
    const std::string cert = "member-c";
    const std::string ip = victim(31);
    // A level-1 report leaves the reporter at level 1 only when it arrives within 100 ms of its
    // observed_at (score 30 × 0.8 × 1.1); a slower one is retried from level 1 again.
    auto reportAtLevel1 = [&](const std::string& src, const std::string& peer) -> ::testing::AssertionResult {
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto set = m().apiPost(0, "/api/trust/set", {{"peer", peer}, {"level", 1}});
            if (!contains(set, "\"ok\":true")) return ::testing::AssertionFailure() << "trust/set: " << set;
            auto a = banFromMember(cert, bodyNow(signedSignal(ip)), src);
            if (a.status != 200) return ::testing::AssertionFailure() << "report from " << src << ": " << a.status << " " << a.body;
            if (trustLevelOn0(peer) == "FEDERATED") return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << peer << " never kept level 1 through its report";
    };
    ASSERT_TRUE(reportAtLevel1(kMemberAddr, kMemberKey));
    ASSERT_TRUE(reportAtLevel1(kSecondAddr, kSecondKey));
    // The trust path decides before the report is answered.
    EXPECT_FALSE(bannedOn0(ip)) << "one certificate corroborated itself\n" << m().log(0);
    EXPECT_FALSE(contains(m().log(0), "remote ban applied ip=" + ip));

    ASSERT_EQ(trustLevelOn0(key(2)), "FEDERATED");
    auto a = banFromNode(2, bodyNow(signedSignal(ip)));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(vgtest::pollUntil([&] { return m().net().inKernelBanMap(0, ip); }, 10s))
        << "a second certificate did not corroborate\n" << m().log(0);
}

// A revoke holds against the certificate: heartbeat, ban, join with a fresh token, peer list
// and allow are refused from the member's address and from another one, until the operator
// lifts it; the revoke is in the runtime state and the peer's allowlist entry and trust record
// are gone.
TEST_F(HostileMemberE2E, RevokedCertificateIsRefusedUntilUnrevoked) {
    const std::string cert = "member-d";
    const std::string fingerprint = vgtest::capture("openssl x509 -in " + (m().pki() / (cert + ".pem")) +
                                                    " -outform DER | sha256sum | cut -d' ' -f1");
    ASSERT_EQ(fingerprint.size(), 64u);
    Publisher p;
    const std::string heartbeat = vg::encodeHeartbeatRequest(kMemberKey, p.capability(), std::nullopt);
    auto hb = m().mesh(0, "POST", "/mesh/heartbeat", heartbeat, -1, cert);
    ASSERT_EQ(hb.status, 200) << hb.body;
    ASSERT_TRUE(contains(hb.body, "\"status\":\"ok\"")) << hb.body;

    auto revoked = m().apiPost(0, "/api/mesh/revoke", {{"peer", kMemberKey}});
    ASSERT_TRUE(contains(revoked, "\"ok\":true")) << revoked;

    for (const auto& src : {kMemberAddr, kSecondAddr}) {
        SCOPED_TRACE("from " + src);
        const std::string token = joinToken();
        ASSERT_EQ(token.size(), 48u);
        const std::tuple<const char*, const char*, std::string> requests[] = {
            {"POST", "/mesh/heartbeat", heartbeat},
            {"POST", "/mesh/ban", Publisher::body(signedSignal(victim(41)))},
            {"POST", "/mesh/join", vg::encodeJoinRequest(token, kMemberKey, p.capability())},
            {"GET", "/mesh/peers", ""},
            {"POST", "/mesh/allow", vg::encodeAllowRequest(attacker(41), std::chrono::system_clock::now(), "e2e", 0)},
        };
        for (auto& [method, path, body] : requests) {
            auto a = m().mesh(0, method, path, body, -1, cert, "ca.pem", src);
            EXPECT_EQ(a.status, 403) << method << " " << path << ": " << a.body;
            EXPECT_EQ(a.body, "peer revoked\n") << method << " " << path;
        }
    }
    EXPECT_FALSE(bannedOn0(victim(41)));

    const json rs = m().runtimeState(0);
    bool listed = false;
    for (auto& e : stateList(rs, "mesh", "revoked_peers"))
        if (e.is_object() && e.value("peer", "") == kMemberKey && e.contains("cert_sha256"))
            listed |= contains(e["cert_sha256"].dump(), fingerprint);
    EXPECT_TRUE(listed) << "the runtime state does not list the revoke with " << fingerprint << "\n" << rs.dump(2);
    EXPECT_FALSE(anyEntryNames(stateList(rs, "mesh", "peers"), kMemberAddr)) << rs.dump(2);
    EXPECT_FALSE(anyEntryNames(stateList(rs, "security", "trusted_peers"), kMemberAddr)) << rs.dump(2);
    EXPECT_EQ(trustLevelOn0(kMemberKey), "") << "the revoked peer's trust record is kept";

    auto lifted = m().apiPost(0, "/api/mesh/unrevoke", {{"peer", kMemberKey}});
    EXPECT_TRUE(contains(lifted, "\"ok\":true")) << lifted.substr(0, 200);
    hb = m().mesh(0, "POST", "/mesh/heartbeat", heartbeat, -1, cert);
    EXPECT_EQ(hb.status, 200) << hb.body;
    EXPECT_TRUE(contains(hb.body, "\"status\":\"ok\"")) << hb.body;
}

// Capabilities are public: 30 copies of node 1's capability with a bad signature, and a badly
// signed copy raced ahead of a genuine signal, leave no trace. The genuine signal is accepted,
// and node 1's own ban (a trap touch there) lands on node 0, where node 1 is authoritative.
TEST_F(HostileMemberE2E, ForgedCopiesDoNotSilenceAnHonestPublisher) {
    const std::string cert = "member-e";
    // Node 1's capability as it presents it on every heartbeat and signal (the public half of
    // its identity file).
    auto id = json::parse(vgtest::slurp(m().state(1) + "/identity.key"), nullptr, false);
    ASSERT_TRUE(id.is_object()) << "node 1's identity";
    vg::PeerCapability node1;
    node1.schema_version = "v2";
    node1.node_id = id.value("node_id", "");
    node1.trusted_network_sharing = true;
    node1.public_key = id.value("public_key", "");
    node1.capabilities = {"local_protection", "ja4_intelligence", "trusted_network_sharing"};
    ASSERT_FALSE(node1.node_id.empty());

    Publisher liar;
    auto forge = [&](vg::BanSignal s) {
        liar.sign(s);  // a real signature, by the wrong key
        return s;
    };
    std::vector<std::string> copies;
    for (int i = 0; i < 30; ++i) {
        vg::BanSignal s = liar.signal(victim(60 + i));
        s.publisher_node_id = node1.node_id;
        s.capability = node1;
        copies.push_back(Publisher::body(forge(s)));
    }
    const auto answers = lines(m().meshBurst(0, "/mesh/ban", copies, -1, cert));
    ASSERT_EQ(answers.size(), copies.size());
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], "invalid_signature") << "copy " << i + 1;

    // At once (inside any rate window the copies could have spent): node 1's own ban.
    const std::string x = attacker(42);
    m().touchTrap(1, x);
    ASSERT_TRUE(vgtest::pollUntil([&] { return m().net().inKernelBanMap(1, x); }, 10s)) << m().log(1);
    const std::string refused = "[MESH] Ban broadcast rejected peer=" + key(0) + " ip=" + x;
    vgtest::pollUntil([&] { return m().net().inKernelBanMap(0, x) || contains(m().log(1), refused); }, 10s);
    EXPECT_TRUE(m().net().inKernelBanMap(0, x)) << "node 1's own ban did not land on node 0\n" << m().log(1);

    // A badly signed copy first, then the genuine signal with the same event ID.
    Publisher honest;
    auto genuine = honest.signal(victim(59));
    honest.sign(genuine);
    auto a = banFromMember(cert, Publisher::body(forge(genuine)));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "invalid_signature\n");
    a = banFromNode(1, Publisher::body(genuine));
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(vgtest::pollUntil([&] { return m().net().inKernelBanMap(0, victim(59)); }, 10s)) << m().log(0);
}

// Publishers cost nothing, so correctly signed signals are also limited per certificate: of 25
// with fresh publishers sent at once, 20 (the burst) pass and the rest are refused.
TEST_F(HostileMemberE2E, SelfSignedFloodIsLimitedPerCertificate) {
    std::vector<std::string> bodies;
    for (int i = 0; i < 25; ++i) bodies.push_back(Publisher::body(signedSignal(victim(100 + i))));
    const auto answers = lines(m().meshBurst(0, "/mesh/ban", bodies, -1, "member-f"));
    ASSERT_EQ(answers.size(), bodies.size());
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i] + "\n", i < 20 ? kOK : "rate_limit_exceeded\n") << "signal " << i + 1;
}

// An event ID is at most 64 bytes, even on a correctly signed signal.
TEST_F(HostileMemberE2E, OversizedEventIdIsRefused) {
    const struct {
        size_t length;
        int status;
        std::string body;
    } cases[] = {{64, 200, kOK}, {65, 403, "invalid_payload\n"}};
    for (const auto& c : cases) {
        auto s = signedSignal(victim(140 + static_cast<int>(c.length)), [&](vg::BanSignal& s) {
            s.event_id = std::string(c.length, 'e');
        });
        auto a = banFromMember("member-g", Publisher::body(s));
        EXPECT_EQ(a.status, c.status) << c.length << " bytes";
        EXPECT_EQ(a.body, c.body) << c.length << " bytes";
    }
}
