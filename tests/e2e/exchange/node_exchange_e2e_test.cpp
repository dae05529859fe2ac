// The running node against the local exchange service (tests/support/exchange_service.py),
// both in the node's network namespace: sync rounds, the feed reaching the kernel filter,
// publication of local bans, refusal of bad answers, the tenant's kill switch and shutdown
// during a slow answer. Rounds come every 15 s (pull_interval_s 10); every wait is on a
// condition with a deadline.
//
// The trusted mesh is on with its own certificate and no peers: the mesh server runs, and a
// local ban reaches the exchange only after the mesh has prepared (signed) its signal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "support/node_bridge.hpp"
#include "support/poll_until.hpp"
#include "support/subprocess.hpp"
#include "unit/mesh/mesh_pki.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using vgtest::NodeBridge;
using vgtest::Process;
using vgtest::slurp;
using vgtest::spit;
using vgtest::TempDir;

namespace {

constexpr const char* kToken = "e2e-admin-token-0123456789abcdef";
constexpr const char* kExNode = "node-e2e";
constexpr const char* kSecret = "e2e-shared-secret-not-for-production";
constexpr const char* kBootstrap = "e2e-bootstrap-proof";
constexpr auto kRound = 60s;  // one 15 s round, generously, on a loaded machine

json feedRecord(const std::string& id, const std::string& ip, int64_t ttl = 120) {
    return {{"id", id},       {"attackerIp", ip},  {"ja4", ""},        {"ja3Legacy", ""},       {"clusterId", "eu-1"},
            {"reason", "ssh brute force"}, {"ttl", ttl}, {"publisher", "peer-a"}, {"confidence", 90}, {"port", 22}};
}

json feedAnswer(const std::string& cursor, const json& records) {
    return {{"cursor", cursor},          {"syncWindowSeconds", 300}, {"localNodeAttacks", json::array()},
            {"connectedMeshAttacks", json::array()}, {"mergedFeed", records}};
}

// One node with the exchange registered and the service beside it in the node's namespace.
class ExchangeRig {
public:
    // control: the service's control files to write before it starts (name -> content).
    // registered false: the node holds no credentials, only the way to provision them, and
    // runs without the trusted mesh.
    explicit ExchangeRig(const std::map<std::string, std::string>& control = {}, bool registered = true) {
        if (!net.good()) { fail(net.error()); return; }
        for (int i = 1; i <= 3; ++i)
            if (!net.addOutsideAddress(i)) { fail("outside address"); return; }
        ::mkdir(ctl().c_str(), 0700);
        for (const auto& [name, text] : control) spit(ctl() + "/" + name, text);
        service = std::make_unique<Process>(std::vector<std::string>{
            "/usr/bin/ip", "netns", "exec", net.node(0).name(), "/usr/bin/python3",
            std::string(VG_SOURCE_DIR) + "/tests/support/exchange_service.py", "--control-dir", ctl(), "--node-id",
            kExNode, "--secret", kSecret, "--bootstrap-token", kBootstrap});
        if (!vgtest::pollUntil([&] { return ::access((ctl() + "/ready").c_str(), F_OK) == 0 || service->exitedAlready(); },
                       20s) ||
            service->exitedAlready())
            { fail("service did not start: " + service->err()); return; }
        base = "http://127.0.0.1:" + slurp(ctl() + "/ready");

        if (!vgtest::makeTestCertificate(dir.path())) { fail("certificate"); return; }
        if (!pki.ok() || !pki.leaf("node", "subjectAltName=IP:" + NodeBridge::nodeAddr(0) +
                                               "\nextendedKeyUsage=serverAuth,clientAuth\n")) {
            fail("mesh certificate");
            return;
        }
        json cfg = {
            {"bind_ip", NodeBridge::nodeAddr(0)},
            {"admin_token", kToken},
            {"start_mode", "ENFORCE"},
            {"interfaces", {NodeBridge::kNodeIf}},
            {"metrics_listen", "127.0.0.1:9477"},
            {"trusted_network_sharing_enabled", true},
            {"trusted_mesh_network_enabled", true},
            {"mesh",
             {{"tls",
               {{"cert_file", pki.path("node.pem")},
                {"key_file", pki.path("node.key")},
                {"peer_ca_file", pki.path("ca.pem")},
                {"client_ca_file", pki.path("ca.pem")}}}}},
            {"security", {{"cert_file", "console.crt"}, {"key_file", "console.key"}}},
            {"exchange",
             {{"enabled", true},
              {"base_url", base},
              {"node_id", kExNode},
              {"shared_secret", kSecret},
              {"pull_interval_s", 10},
              {"push_local_bans", true},
              {"pull_shared_feed", true},
              {"trust_threshold", 50}}},
        };
        if (!registered) {
            cfg.erase("mesh");
            cfg["trusted_mesh_network_enabled"] = false;
            cfg["trusted_network_sharing_enabled"] = false;
            cfg["exchange"] = {{"service_url", base}, {"bootstrap_token", kBootstrap}, {"pull_interval_s", 10}};
        }
        spit(dir / "vellgrid.json", cfg.dump());
        node = net.startNode(0, dir);
        if (!node->waitForErr("Admin token available", 40s)) { fail("node did not start: " + node->err()); return; }
    }

    bool ok() const { return error.empty(); }
    std::string ctl() const { return dir / "ctl"; }
    void control(const std::string& name, const std::string& text) const { spit(ctl() + "/" + name, text); }
    void clearControl(const std::string& name) const { ::unlink((ctl() + "/" + name).c_str()); }

    std::vector<json> requests(const std::string& call = "") const {
        std::vector<json> out;
        std::istringstream in(slurp(ctl() + "/requests.jsonl"));
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            json j = json::parse(line, nullptr, false);
            if (!j.is_discarded() && (call.empty() || j.value("call", "") == call)) out.push_back(std::move(j));
        }
        return out;
    }
    size_t count(const std::string& call) const { return requests(call).size(); }

    std::string curlNode(const std::string& path, const std::string& body = "") const {
        const std::string origin = "https://" + NodeBridge::nodeAddr(0) + ":8443";
        std::string cmd = "curl -sk -m 10 -H 'X-Vellgrid-Token: " + std::string(kToken) + "' " + origin + path;
        if (!body.empty()) cmd += " -H 'Origin: " + origin + "' -H 'Content-Type: application/json' -d '" + body + "'";
        return vgtest::capture(net.inNode(0, cmd));
    }
    json health() const {
        json h = json::parse(curlNode("/api/health"), nullptr, false);
        return h.is_discarded() ? json::object() : h;
    }
    std::string exchangeStatus() const { return health().value("corvane_exchange_status", ""); }
    std::string metrics() const { return vgtest::capture(net.inNode(0, "curl -s -m 10 http://127.0.0.1:9477/metrics")); }
    std::string storedCursor() const {
        json s = json::parse(slurp(dir / "runtime-state.json"), nullptr, false);
        return s.is_discarded() ? "?" : s["exchange"].value("feed_cursor", "");
    }

    // Waits for a round that starts after this call and ends with the status given.
    bool nextRoundEndsWith(const std::string& status) const {
        const size_t beats = count("heartbeat");
        return vgtest::pollUntil([&] { return count("heartbeat") > beats && exchangeStatus() == status; }, kRound);
    }

    // The kernel filter's verdict on an outside source.
    bool dropped(const std::string& src) const { return !net.pingFrom(src); }

    NodeBridge net;
    TempDir dir;
    vgtest::MeshPki pki;
    std::unique_ptr<Process> service;
    std::unique_ptr<Process> node;
    std::string base;
    std::string error;

private:
    void fail(const std::string& why) { error = why; }
};

// A metric's value from the exposition text; -1 when absent.
double metricValue(const std::string& text, const std::string& series) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    return -1;
}

const std::string kApplied = R"(vellgrid_exchange_feed_records_total{outcome="applied"})";
const std::string kRefused = R"(vellgrid_exchange_feed_records_total{outcome="refused"})";

}  // namespace

// One node for the whole group; the cases run in order and each waits for its own rounds.
class NodeExchange : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vgtest::isRoot()) return;
        const std::string attacker = NodeBridge::outsideAddr(1);
        rig = new ExchangeRig({{"feed.json", feedAnswer("c-1", {feedRecord("f-1", attacker),
                                                                 feedRecord("f-own", NodeBridge::nodeAddr(0)),
                                                                 feedRecord("f-loop", "127.0.0.1")})
                                                  .dump()}});
    }
    static void TearDownTestSuite() {
        delete rig;
        rig = nullptr;
    }
    void SetUp() override {
        if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces and XDP";
        ASSERT_TRUE(rig->ok()) << rig->error;
        ASSERT_FALSE(rig->node->exitedAlready()) << rig->node->err();
    }
    static ExchangeRig* rig;
};
ExchangeRig* NodeExchange::rig = nullptr;

TEST_F(NodeExchange, RoundHeartbeatsReadsConfigAndBansFeedRecordsInTheKernel) {
    ExchangeRig& r = *rig;
    ASSERT_TRUE(vgtest::pollUntil([&] { return r.exchangeStatus() == "Corvane sharing active."; }, kRound))
        << r.exchangeStatus() << "\n" << r.node->err();

    // The first round in call order, each request verified by the service.
    std::vector<std::string> calls;
    for (const auto& q : r.requests()) {
        calls.push_back(q["call"]);
        EXPECT_TRUE(q["verified"].get<bool>()) << q.dump();
    }
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              (std::vector<std::string>{"heartbeat", "config", "feed"}));
    const json feed = r.requests("feed").front();
    EXPECT_EQ(feed["path"], "/api/vg/attack-feed?limit=64&trustThreshold=50") << "no cursor yet";

    EXPECT_TRUE(vgtest::pollUntil([&] { return r.dropped(NodeBridge::outsideAddr(1)); }, 20s)) << "feed record not enforced";
    EXPECT_FALSE(r.dropped(NodeBridge::outsideAddr(0))) << "a source outside the feed is dropped";
    EXPECT_EQ(r.storedCursor(), "c-1");

    const json h = r.health();
    EXPECT_EQ(h["vellgrid_exchange_connected"], true);
    EXPECT_NE(h["corvane_exchange_last_heartbeat"], "");
    EXPECT_NE(h["corvane_exchange_last_pull"], "");
    ASSERT_TRUE(h["vellgrid_exchange_known_clusters"].is_array()) << h.dump();
    EXPECT_EQ(h["vellgrid_exchange_known_clusters"][0]["cluster_id"], "eu-1");
    EXPECT_EQ(h.dump().find(kSecret), std::string::npos) << "secret shown";

    // The node's own address and loopback never become bans; the same IDs next round are
    // remembered, so nothing is applied twice.
    const std::string m = r.metrics();
    EXPECT_EQ(metricValue(m, kApplied), 1) << m;
    EXPECT_GE(metricValue(m, kRefused), 2) << m;
    EXPECT_GT(metricValue(m, "vellgrid_exchange_last_pull_timestamp_seconds"), 1.7e9) << m;
    EXPECT_GT(metricValue(m, "vellgrid_exchange_last_heartbeat_timestamp_seconds"), 1.7e9) << m;
    EXPECT_EQ(r.node->err().find(kSecret), std::string::npos) << "secret logged";
}

TEST_F(NodeExchange, LocalEnforceBanIsPublishedOnceWithASignatureTheServiceAccepts) {
    ExchangeRig& r = *rig;
    const std::string a = NodeBridge::outsideAddr(2), b = "203.0.113.77";
    auto publishesOf = [&](const std::string& ip) {
        size_t n = 0;
        for (const auto& q : r.requests("publish"))
            if (q["body"].is_object() && q["body"].value("attackerIp", "") == ip) ++n;
        return n;
    };
    ASSERT_NE(r.curlNode("/api/ban", R"({"ip":")" + a + R"("})").find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(vgtest::pollUntil([&] { return publishesOf(a) == 1; }, 30s)) << r.node->err();
    EXPECT_TRUE(r.dropped(a));

    // The same ban again inside its window is not published again; a later, different ban
    // is, and by then the repeat would have been sent.
    ASSERT_NE(r.curlNode("/api/ban", R"({"ip":")" + a + R"("})").find("\"ok\":true"), std::string::npos);
    ASSERT_NE(r.curlNode("/api/ban", R"({"ip":")" + b + R"("})").find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(vgtest::pollUntil([&] { return publishesOf(b) == 1; }, 30s)) << r.node->err();
    EXPECT_EQ(publishesOf(a), 1u);

    json pub;
    for (const auto& q : r.requests("publish"))
        if (q["body"].value("attackerIp", "") == a) pub = q;
    EXPECT_TRUE(pub["verified"].get<bool>()) << pub.dump();
    EXPECT_EQ(pub["method"], "POST");
    const json& body = pub["body"];
    EXPECT_EQ(body["attackType"], "manual");
    EXPECT_EQ(body["sourceChannel"], "local");
    EXPECT_EQ(body["ttl"], 300);                            // 5 h ban, capped
    EXPECT_EQ(body["actionTaken"], "high_confidence_ban");  // an hour or more
    EXPECT_EQ(body["confidence"], 73);                      // 65 + 8 for the long ban
    EXPECT_EQ(body["cidr"], nullptr);
    // Signed headers in their letter case; the secret never travels.
    for (const char* h : {"X-Vg-Node-Id", "X-Vg-Timestamp", "X-Vg-Nonce", "X-Vg-Body-Sha256", "X-Vg-Signature"})
        EXPECT_TRUE(pub["headers"].contains(h)) << h << " in " << pub["headers"].dump();
    EXPECT_EQ(pub.dump().find(kSecret), std::string::npos);
    EXPECT_TRUE(vgtest::pollUntil([&] { return r.health().value("corvane_exchange_last_push", "") != ""; }, 10s));
}

// Each kind of bad feed answer in turn: the round ends with the answer's word, the record in
// it is not applied and the cursor stays; then a good answer applies the same page.
TEST_F(NodeExchange, BadFeedAnswersApplyNothingKeepTheCursorAndAGoodRoundRecovers) {
    ExchangeRig& r = *rig;
    const std::string attacker = NodeBridge::outsideAddr(3);
    ASSERT_TRUE(vgtest::pollUntil([&] { return r.exchangeStatus() == "Corvane sharing active."; }, kRound));
    ASSERT_EQ(r.storedCursor(), "c-1");
    r.control("feed.json", feedAnswer("c-2", json::array({feedRecord("f-bad", attacker)})).dump());
    const double appliedBefore = metricValue(r.metrics(), kApplied);

    const std::string failed = "Corvane feed pull failed: ";
    // Neighbouring rows end with different texts, so each round's end is seen for itself.
    const struct {
        const char* mode;
        std::string status;
    } cases[] = {
        {"unsigned", failed + "unsigned_exchange_response"},
        {"badsig", failed + "invalid_exchange_response_signature"},
        {"unsigned500", failed + "unsigned_exchange_response"},
        {"badhash", failed + "exchange_response_body_mismatch"},
        {"stale", failed + "stale_exchange_response"},
        {"error500", failed + R"(exchange request failed: {"error": "internal error"})"},
        // A signed redirect to plain http (the service itself) is not followed.
        {"redirect", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const size_t feeds = r.count("feed");
        if (c.status.empty()) {
            r.control("mode.feed", "redirect:" + r.base + "/api/vg/attack-feed?after=redirected");
            ASSERT_TRUE(vgtest::pollUntil(
                [&] { return r.count("feed") > feeds && r.exchangeStatus().rfind(failed + "GET ", 0) == 0; },
                kRound))
                << r.exchangeStatus();
            for (const auto& q : r.requests("feed")) EXPECT_EQ(q["path"].get<std::string>().find("redirected"), std::string::npos);
        } else {
            r.control("mode.feed", c.mode);
            ASSERT_TRUE(r.nextRoundEndsWith(c.status)) << r.exchangeStatus();
        }
        EXPECT_EQ(r.storedCursor(), "c-1");
        EXPECT_EQ(r.requests("feed").back()["query"]["after"][0], "c-1");
        EXPECT_EQ(metricValue(r.metrics(), kApplied), appliedBefore);
    }
    EXPECT_FALSE(r.dropped(attacker)) << "a record from a refused answer was enforced";

    r.clearControl("mode.feed");
    ASSERT_TRUE(r.nextRoundEndsWith("Corvane sharing active.")) << r.exchangeStatus();
    EXPECT_EQ(r.storedCursor(), "c-2");
    EXPECT_TRUE(vgtest::pollUntil([&] { return r.dropped(attacker); }, 20s));
    EXPECT_EQ(metricValue(r.metrics(), kApplied), appliedBefore + 1);
}

TEST_F(NodeExchange, KillSwitchStopsFeedPulls) {
    ExchangeRig& r = *rig;
    r.control("config.json", R"({"tenantId":"t","sharingEnabled":true,"exchangeKillSwitch":true,"syncWindowSeconds":300})");
    ASSERT_TRUE(r.nextRoundEndsWith("Corvane sharing unavailable for tenant.")) << r.exchangeStatus();
    const size_t feeds = r.count("feed"), configs = r.count("config");
    ASSERT_TRUE(r.nextRoundEndsWith("Corvane sharing unavailable for tenant.")) << r.exchangeStatus();
    ASSERT_TRUE(vgtest::pollUntil([&] { return r.count("config") > configs; }, 10s));
    EXPECT_EQ(r.count("feed"), feeds) << "feed pulled while the kill switch is thrown";

    r.clearControl("config.json");
    EXPECT_TRUE(r.nextRoundEndsWith("Corvane sharing active.")) << r.exchangeStatus();
    EXPECT_GT(r.count("feed"), feeds);
}

// The console's sharing switch on a node without credentials: the node provisions them from
// the service with its bootstrap token, and the next round is signed with them.
TEST(NodeExchangeProvisioning, SharingSwitchProvisionsCredentialsAndTheNextRoundUsesThem) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces and XDP";
    ExchangeRig r({}, false);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_TRUE(vgtest::pollUntil([&] { return r.exchangeStatus() == "Corvane integration is disabled."; }, kRound))
        << r.exchangeStatus();

    const std::string answer = r.curlNode(
        "/api/security",
        R"({"scan_ports":20,"scan_window_s":60,"allowlist_base":true,"trusted_peers":[],"whitelist":[],)"
        R"("exchange_trusted_clusters":[],"trusted_network_sharing_enabled":true,"trusted_mesh_network_enabled":false})");
    ASSERT_NE(answer.find("\"trusted_network_sharing_enabled\":true"), std::string::npos) << answer;
    const json creds = json::parse(slurp(r.ctl() + "/credentials.json"));
    const std::string id = creds["node_id"];
    EXPECT_EQ(r.exchangeStatus(), "Machine-registered with Corvane as " + id);
    const auto boot = r.requests("bootstrap");
    ASSERT_EQ(boot.size(), 1u);
    EXPECT_EQ(boot[0]["body"]["bootstrapToken"], kBootstrap);

    const std::string saved = r.dir / "runtime-state.json";
    EXPECT_EQ(vgtest::fileMode(saved), 0600u);
    const json rs = json::parse(slurp(saved));
    EXPECT_EQ(rs["exchange"]["node_id"], id);
    EXPECT_EQ(rs["exchange"]["base_url"], r.base);
    EXPECT_EQ(rs["exchange"]["pull_interval_s"], 10) << "a positive interval is kept";
    EXPECT_EQ(rs["exchange"].value("bootstrap_token", ""), "") << "operator-file secret written to the state";

    ASSERT_TRUE(r.nextRoundEndsWith("Corvane sharing active.")) << r.exchangeStatus();
    const auto beats = r.requests("heartbeat");
    ASSERT_FALSE(beats.empty());
    EXPECT_EQ(beats.back()["headers"]["X-Vg-Node-Id"], id);
    EXPECT_TRUE(beats.back()["verified"].get<bool>());
    EXPECT_EQ(r.node->err().find(creds["secret"].get<std::string>()), std::string::npos) << "secret logged";
}

// SIGTERM while the service holds a feed answer: the call is cut short and the node exits 0
// well inside the shutdown limit (about 10.2 s even with open console connections).
TEST(NodeExchangeShutdown, SigtermDuringASlowAnswerExitsZeroInTime) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces and XDP";
    ExchangeRig r(std::map<std::string, std::string>{{"mode.feed", "slow:60"}});
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_TRUE(vgtest::pollUntil([&] { return r.count("feed") > 0; }, kRound)) << r.node->err();
    const auto t0 = std::chrono::steady_clock::now();
    r.node->signal(SIGTERM);
    const auto exit = r.node->wait(30s);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(exit.exited) << r.node->err();
    EXPECT_EQ(exit.status, 0) << r.node->err();
    EXPECT_LT(took, 10200ms);
    EXPECT_NE(r.node->err().find("[Vellgrid] Shutdown signal received..."), std::string::npos);
}
