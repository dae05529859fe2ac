// The exchange client against the local exchange service (tests/support/exchange_service.py):
// real HTTP(S), real signatures checked on both sides.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#include "exchange/exchange_client.hpp"
#include "exchange/exchange_register.hpp"
#include "exchange/exchange_runtime.hpp"
#include "exchange/exchange_sync.hpp"
#include "support/log_capture.hpp"
#include "support/poll_until.hpp"
#include "support/subprocess.hpp"
#include "util/files.hpp"

namespace vg {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Node id passed to the service on its command line and set in every registered config; both sides
// sign and check requests with it, so the two must match for calls to be logged as verified.
constexpr const char* kNode = "node-a";
// Shared key given to both the service and the registered config; the first test checks that no
// recorded request contains it, so it only feeds signatures and never travels itself.
constexpr const char* kSecret = "0123456789abcdef-shared";

// One call to applyRemoteBanWithTTL, kept field by field so tests can compare what the client
// turned each accepted feed record into.
struct AppliedBan {
    std::string ip, reason;
    std::vector<std::string> sources;
    std::string ja4, ja3;
    std::chrono::seconds ttl;
    std::string category;
};

class FakeNode final : public ExchangeNodePort {
public:
    // Appends under mu, the same lock take() holds, so bans applied on one thread and read on the
    // test thread never overlap.
    void applyRemoteBanWithTTL(const std::string& ip, const std::string& reason, const std::vector<std::string>& sources,
                               const std::string& ja4, const std::string& ja3, std::chrono::seconds ttl,
                               const std::string& category) override {
        std::lock_guard lk(mu);
        applied.push_back({ip, reason, sources, ja4, ja3, ttl, category});
    }
    // Only this address counts as protected; the first test feeds a record for it (r-allow) and
    // expects it not to be applied.
    bool isProtectedAddress(const std::string& ip) override { return ip == "198.51.100.9"; }
    // With this mode the first test expects a record with ttl 120 to keep 120 s while one with ttl
    // 3600 is applied with 5 h.
    int enforcementMode() override { return 1; }  // ENFORCE: 5 h default
    std::string clusterID() override { return "home"; }

    // Swaps the list out and leaves it empty, so each check sees only the bans applied since the
    // previous take().
    std::vector<AppliedBan> take() {
        std::lock_guard lk(mu);
        return std::exchange(applied, {});
    }

    std::mutex mu;
    std::vector<AppliedBan> applied;
};

// Builds one feed entry with fixed fingerprints, cluster eu-1, reason, confidence and port; only
// id, address, ttl and publisher vary, and tests overwrite single fields afterwards to build bad
// records.
json feedRecord(const std::string& id, const std::string& ip, int64_t ttl = 120, const std::string& publisher = "") {
    return {{"id", id},         {"attackerIp", ip}, {"ja4", "t13d_x"}, {"ja3Legacy", "abc"}, {"clusterId", "eu-1"},
            {"reason", "scan"}, {"ttl", ttl},       {"publisher", publisher}, {"confidence", 88}, {"port", 22}};
}

// Each test gets its own temp dir with a control dir shared with the service and a state dir for
// saved runtime state. The service is steered through files in ctl (feed.json, config.json,
// mode.<call>) and writes ready, credentials.json and a requests.jsonl log there.
class ExchangeServiceTest : public ::testing::Test {
protected:
    // Both dirs must exist before the service starts and before anything is saved; pointing the
    // config at state() keeps the saved runtime state inside the temp dir.
    void SetUp() override {
        ::mkdir(ctl().c_str(), 0700);
        ::mkdir(state().c_str(), 0700);
        config.setStateDir(state());
    }

    std::string ctl() const { return dir / "ctl"; }
    std::string state() const { return dir / "state"; }

    // Starts the service; https uses a certificate made here for localhost and 127.0.0.1.
    void startService(bool https = false) {
        // The service accepts only these two tokens; tests that pass other tokens get its invalid
        // enrollment token error back.
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(VG_SOURCE_DIR) + "/tests/support/exchange_service.py",
                                         "--control-dir", ctl(), "--node-id", kNode, "--secret", kSecret,
                                         "--enroll-token", "enrol-ok", "--bootstrap-token", "boot-ok"};
        // ASSERT_TRUE returns from startService on failure, so a test that cannot make the
        // certificate stops before any client call.
        if (https) {
            ASSERT_TRUE(vgtest::makeTestCertificate(dir.path()));
            argv.insert(argv.end(), {"--cert", dir / "console.crt", "--key", dir / "console.key"});
        }
        // The service writes ctl/ready once it listens; the loop below polls for it instead of
        // sleeping a fixed time.
        svc = std::make_unique<vgtest::Process>(argv);
        // Checking exitedAlready on each 20 ms poll makes a crashed service fail at once with its
        // stderr, instead of waiting out the 20 s deadline.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!fileExists(ctl() + "/ready")) {
            ASSERT_FALSE(svc->exitedAlready()) << svc->err();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "service did not start";
            std::this_thread::sleep_for(20ms);
        }
        // The ready file holds the port the service bound, so several services can run without a
        // fixed port.
        port = vgtest::slurp(ctl() + "/ready");
        // https uses the host name and plain http the loopback address; every later URL, including
        // the prefixes of expected error texts, is built from base.
        base = std::string(https ? "https://localhost:" : "http://127.0.0.1:") + port;
    }

    static bool fileExists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

    // A registered node with sharing on, talking to the service.
    Config registeredConfig() const {
        // A config for a node already registered with sharing, pushing and pulling on;
        // pull_interval_s 300 sets how long a contact counts as recent, and trust_threshold 50
        // shows up in the feed query.
        Config c;
        c.bind_ip = "0.0.0.0";
        c.trusted_network_sharing_enabled = true;
        c.exchange.enabled = true;
        c.exchange.base_url = base;
        c.exchange.node_id = kNode;
        c.exchange.shared_secret = kSecret;
        c.exchange.pull_interval_s = 300;
        c.exchange.push_local_bans = true;
        c.exchange.pull_shared_feed = true;
        c.exchange.trust_threshold = 50;
        return c;
    }

    // Writing a control file changes how the service answers from its next request on; removing it
    // returns that call to the default answer.
    void control(const std::string& name, const std::string& text) { vgtest::spit(ctl() + "/" + name, text); }
    void clearControl(const std::string& name) { ::unlink((ctl() + "/" + name).c_str()); }

    // Reads the request log, skipping blank lines, then deletes it, so each call returns only the
    // requests made since the previous one; tests call it with no use of the result just to start
    // clean.
    std::vector<json> requests() const {
        std::vector<json> out;
        std::istringstream in(vgtest::slurp(ctl() + "/requests.jsonl"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(json::parse(line));
        ::unlink((ctl() + "/requests.jsonl").c_str());
        return out;
    }

    // Turns each logged request into its call name, with a trailing ! when the service could not
    // verify the signature, e.g. a refused bootstrap shows as bootstrap!.
    static std::vector<std::string> calls(const std::vector<json>& reqs) {
        std::vector<std::string> out;
        for (const auto& r : reqs) out.push_back(r["call"].get<std::string>() + (r["verified"].get<bool>() ? "" : "!"));
        return out;
    }

    // attackerIp of every publish request received so far (the log is left in place).
    std::vector<std::string> publishedIPs() const {
        // Unlike requests(), this leaves the log in place, so pollUntil can call it over and over
        // while publications arrive; unverified publishes are not counted.
        std::vector<std::string> out;
        std::istringstream in(vgtest::slurp(ctl() + "/requests.jsonl"));
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            auto r = json::parse(line);
            if (r["call"] == "publish" && r["verified"] == true) out.push_back(r["body"]["attackerIp"]);
        }
        return out;
    }

    std::string status() { return exStatus.exchangeStatusSnapshot().status; }
    // Reads through config.get(), so it shows the value a sync stored, not the copy a test set
    // before.
    std::string storedCursor() const { return config.get()->exchange.feed_cursor; }

    // Members are built in declaration order: clock exists before exStatus uses it, and svc,
    // declared after dir, is destroyed before the temp dir goes away.
    vgtest::TempDir dir;
    std::unique_ptr<vgtest::Process> svc;
    std::string port, base;
    SystemClock clock;
    // The environment lookup always answers nullopt, so no environment variable of the test
    // machine can change the node config.
    NodeConfig config{[](const char*) -> std::optional<std::string> { return std::nullopt; }};
    ExchangeStatus exStatus{clock};
    FakeNode node;
};

TEST_F(ExchangeServiceTest, SyncRoundHeartbeatsReadsConfigAndAppliesAcceptedRecords) {
    startService();
    Config c = registeredConfig();
    // The space in this cursor comes out as + in the feed query checked below (after=c+1).
    c.exchange.feed_cursor = "c 1";
    config.store().set(c);
    // The surrounding spaces are trimmed: the stored cursor is c-2. Of the merged records only r1
    // and r-long are applied; loopback, the protected address and the blank id are refused, and
    // the local-node record is not applied.
    json feed = {{"cursor", " c-2 "},
                 {"localNodeAttacks", {feedRecord("local-1", "203.0.113.77")}},
                 {"mergedFeed",
                  {feedRecord("r1", "203.0.113.5", 120, " peer-x "), feedRecord("r-loop", "127.0.0.1"),
                   feedRecord("r-allow", "198.51.100.9"), feedRecord(" ", "203.0.113.6"),
                   feedRecord("r-long", "203.0.113.8", 3600)}}};
    // Index 4 is r-long; a blank reason makes the client use its default reason text, as checked
    // on applied[1].
    feed["mergedFeed"][4]["reason"] = "  ";
    control("feed.json", feed.dump());

    ExchangeClient client(config, exStatus, node, clock);
    client.syncCorvaneExchange();
    EXPECT_EQ(status(), "Corvane sharing active.");

    auto reqs = requests();
    // Each round runs heartbeat, config and feed in this order, and every call was verified by the
    // service (no ! suffix).
    EXPECT_EQ(calls(reqs), (std::vector<std::string>{"heartbeat", "config", "feed"}));
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0]["body"], json({{"status", "online"}}));
    EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
    // The config call is a GET without a body, so it carries no Content-Type, but still sends the
    // body hash header that goes into the signature.
    EXPECT_FALSE(reqs[1]["headers"].contains("Content-Type"));
    EXPECT_EQ(reqs[1]["headers"]["X-Vg-Body-Sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Page size 64 and the trust threshold from the config travel in the query next to the stored
    // cursor.
    EXPECT_EQ(reqs[2]["path"], "/api/vg/attack-feed?after=c+1&limit=64&trustThreshold=50");
    for (const auto& r : reqs) {
        EXPECT_FALSE(r.dump().find(kSecret) != std::string::npos) << "secret sent";
    }

    // Bans arrive in feed order: r1 first, then r-long.
    auto applied = node.take();
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].ip, "203.0.113.5");
    EXPECT_EQ(applied[0].ttl, 120s);
    EXPECT_EQ(applied[0].reason, "scan");
    // The publisher " peer-x " is trimmed and appended to the fixed source prefix after a slash.
    EXPECT_EQ(applied[0].sources, std::vector<std::string>{"corvane/peer-x"});
    EXPECT_EQ(applied[0].ja4, "t13d_x");
    EXPECT_EQ(applied[0].ja3, "abc");
    EXPECT_EQ(applied[0].category, "CORVANE_EXCHANGE");
    EXPECT_EQ(applied[1].ip, "203.0.113.8");
    EXPECT_EQ(applied[1].ttl, 5h);
    EXPECT_EQ(applied[1].reason, "Corvane shared attack");
    EXPECT_EQ(applied[1].sources, std::vector<std::string>{"corvane"});

    // The cursor is stored and saved privately.
    EXPECT_EQ(storedCursor(), "c-2");
    // The new cursor is written to runtime-state.json under the state dir with mode 0600.
    const std::string saved = state() + "/runtime-state.json";
    EXPECT_EQ(vgtest::fileMode(saved), 0600u);
    EXPECT_NE(vgtest::slurp(saved).find("\"feed_cursor\": \"c-2\""), std::string::npos);

    auto snap = exStatus.exchangeStatusSnapshot();
    EXPECT_FALSE(snap.last_heartbeat.empty());
    EXPECT_FALSE(snap.last_pull.empty());
    // No ban was published this round, so only heartbeat and pull times are set.
    EXPECT_TRUE(snap.last_push.empty());
    EXPECT_TRUE(client.exchangeConnected());
    auto clusters = client.exchangeClusterSnapshot();
    ASSERT_EQ(clusters.size(), 1u);  // only merged records are observed
    EXPECT_EQ(clusters[0].cluster_id, "eu-1");

    // The same records again within 30 minutes: nothing new applied; the next page is asked for.
    client.syncCorvaneExchange();
    // The feed file still holds the same ids; none is applied a second time.
    EXPECT_TRUE(node.take().empty());
    reqs = requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The next round asks for the page after the stored cursor c-2.
    EXPECT_EQ(reqs[2]["path"], "/api/vg/attack-feed?after=c-2&limit=64&trustThreshold=50");
}

// A service that answers with more than it was asked for, non-addresses and long texts with
// line breaks: one page of 64 at most, single addresses only, texts cut and made printable.
TEST_F(ExchangeServiceTest, HostileFeedIsHeldToThePageSingleAddressesAndShortPrintableTexts) {
    startService();
    config.store().set(registeredConfig());
    json records = json::array();
    // The publisher holds a CR LF pair and 300 more characters; the applied source shows the pair
    // as two spaces and the text cut to 200.
    json first = feedRecord("r-0", "203.0.113.1", 120, "p\r\n[BAN] x" + std::string(300, 'B'));
    first["reason"] = "x\n[BAN] forged line " + std::string(300, 'A');
    // This fingerprint is too long to keep; the ban is still applied, with an empty ja4.
    first["ja4"] = "t13d1516h2_8daaf6152771_" + std::string(100, 'e');
    records.push_back(first);
    // Networks, non-addresses and a 200-character id are refused: these four make up the 4 in
    // recordsRefused below.
    records.push_back(feedRecord("r-1", "0.0.0.0/0"));
    records.push_back(feedRecord("r-2", "203.0.113.0/24"));
    records.push_back(feedRecord("r-3", "not an address"));
    records.push_back(feedRecord(std::string(200, 'i'), "203.0.113.2"));
    // Adds r-5 to r-69: 65 records, 70 in all. Only indexes 0 to 63 fit the 64-record page, so 6
    // are ignored, and the last applied one is i = 63, address 203.0.113.163.
    for (int i = 5; i < 70; ++i) {
        json r = feedRecord("r-" + std::to_string(i), "203.0.113." + std::to_string(100 + i));
        // Marking the records beyond the page lets the cluster check below show that ignored
        // records are not observed either.
        if (i >= 64) r["clusterId"] = "late";
        records.push_back(r);
    }
    control("feed.json", json({{"cursor", "c-9"}, {"mergedFeed", records}}).dump());
    vgtest::LogCapture log;
    ExchangeClient client(config, exStatus, node, clock);
    client.syncCorvaneExchange();
    EXPECT_EQ(status(), "Corvane sharing active.");

    auto applied = node.take();
    // r-0 plus r-5 to r-63: 1 + 59 = 60 bans.
    ASSERT_EQ(applied.size(), 1u + (64 - 5));
    EXPECT_EQ(applied[0].ip, "203.0.113.1");
    // The line break becomes a space and the text is cut to 200 characters.
    EXPECT_EQ(applied[0].reason, ("x [BAN] forged line " + std::string(300, 'A')).substr(0, 200));
    EXPECT_EQ(applied[0].sources,
              std::vector<std::string>{"corvane/" + ("p  [BAN] x" + std::string(300, 'B')).substr(0, 200)});
    EXPECT_EQ(applied[0].ja4, "");
    EXPECT_EQ(applied.back().ip, "203.0.113.163");
    EXPECT_EQ(client.recordsRefused(), 4u + 6u);
    EXPECT_TRUE(log.contains("[CORVANE] Feed page held 70 records, 64 asked for; the rest ignored"));
    for (const auto& c : client.exchangeClusterSnapshot()) EXPECT_NE(c.cluster_id, "late");
    EXPECT_EQ(storedCursor(), "c-9");

    // A cursor the node would not keep spoils the page: nothing applied, the cursor stays.
    control(
        "feed.json",
        json({{"cursor", std::string(300, 'c')}, {"mergedFeed", {feedRecord("r-x", "203.0.113.9")}}}).dump());
    client.syncCorvaneExchange();
    EXPECT_EQ(status().rfind("Corvane feed pull failed: feed cursor refused", 0), 0u) << status();
    EXPECT_TRUE(node.take().empty());
    EXPECT_EQ(storedCursor(), "c-9");
}

TEST_F(ExchangeServiceTest, BadAnswersApplyNothingKeepTheCursorAndTheNextGoodRoundRecovers) {
    startService();
    Config c = registeredConfig();
    c.exchange.feed_cursor = "c-0";
    config.store().set(c);
    ExchangeClient client(config, exStatus, node, clock);

    // Each case sets the service's answer mode for the feed call and gives the status text the
    // failed round must leave.
    struct Case {
        const char* mode;
        const char* want;
    } cases[] = {
        {"unsigned", "Corvane feed pull failed: unsigned_exchange_response"},
        {"badsig", "Corvane feed pull failed: invalid_exchange_response_signature"},
        {"badhash", "Corvane feed pull failed: exchange_response_body_mismatch"},
        {"stale", "Corvane feed pull failed: stale_exchange_response"},
        {"error500", R"(Corvane feed pull failed: exchange request failed: {"error": "internal error"})"},
        // Verification comes before the status: an unsigned failure is a verification failure.
        {"unsigned500", "Corvane feed pull failed: unsigned_exchange_response"},
    };
    // n numbers each case, giving it its own cursor c-n and address 203.0.113.n, so a record
    // applied in the wrong round would show up.
    int n = 0;
    // Each case runs a bad round and then a good round on the same feed file; the good round
    // applying the record proves the bad round neither applied it nor marked its id as seen.
    for (const auto& k : cases) {
        const std::string cursor = "c-" + std::to_string(++n);
        const std::string before = storedCursor();
        control("feed.json", json({{"cursor", cursor},
                                   {"mergedFeed", {feedRecord(std::string("r-") + k.mode, "203.0.113." + std::to_string(n))}}})
                                 .dump());
        control("mode.feed", k.mode);
        client.syncCorvaneExchange();
        EXPECT_EQ(status(), k.want);
        EXPECT_TRUE(node.take().empty()) << k.mode;
        // A refused answer never moves the cursor, so the good round asks for the same page again.
        EXPECT_EQ(storedCursor(), before) << k.mode;

        clearControl("mode.feed");
        client.syncCorvaneExchange();
        EXPECT_EQ(status(), "Corvane sharing active.") << k.mode;
        auto applied = node.take();
        ASSERT_EQ(applied.size(), 1u) << k.mode;
        EXPECT_EQ(applied[0].ip, "203.0.113." + std::to_string(n));
        EXPECT_EQ(storedCursor(), cursor);
    }

    // A bad heartbeat answer ends the round before anything else is asked.
    requests();
    control("mode.heartbeat", "badsig");
    client.syncCorvaneExchange();
    EXPECT_EQ(status(), "Corvane heartbeat failed: invalid_exchange_response_signature");
    // Only the heartbeat reached the service: config and feed were never asked for.
    EXPECT_EQ(calls(requests()), std::vector<std::string>{"heartbeat"});
}

TEST_F(ExchangeServiceTest, SwitchesDecideWhatARoundDoes) {
    startService();
    // The client is built once; each case below stores a new config, which the client reads on its
    // next round.
    ExchangeClient client(config, exStatus, node, clock);
    // The feed file always has a record, so any feed call in these cases would show as an applied
    // ban or a stored cursor.
    control("feed.json", json({{"cursor", "c-9"}, {"mergedFeed", {feedRecord("k1", "203.0.113.40")}}}).dump());

    struct Case {
        const char* what;
        std::function<void(Config&)> set;
        const char* tenant;  // config answer, or nullptr for the default (sharing on)
        const char* want;
        std::vector<std::string> calls;
    } cases[] = {
        {"integration off", [](Config& c) { c.exchange.enabled = false; }, nullptr, "Corvane integration is disabled.", {}},
        {"not registered", [](Config& c) { c.exchange.shared_secret = " "; }, nullptr,
         "Corvane is not registered on this node.", {}},
        {"sharing off", [](Config& c) { c.trusted_network_sharing_enabled = false; }, nullptr, "Corvane sharing is off.", {}},
        {"kill switch", [](Config&) {}, R"({"sharingEnabled":true,"exchangeKillSwitch":true})",
         "Corvane sharing unavailable for tenant.", {"heartbeat", "config"}},
        {"tenant sharing off", [](Config&) {}, R"({"sharingEnabled":false})", "Corvane sharing unavailable for tenant.",
         {"heartbeat", "config"}},
        {"feed pull off", [](Config& c) { c.exchange.pull_shared_feed = false; }, nullptr, "Corvane sharing active.",
         {"heartbeat", "config"}},
        {"plain http elsewhere", [](Config& c) { c.exchange.base_url = "http://exchange.invalid"; }, nullptr,
         "Corvane heartbeat failed: exchange base URL must use https", {}},
        {"undecodable config", [](Config&) {}, R"({"sharingEnabled":"yes"})", nullptr, {"heartbeat", "config"}},
    };
    for (const auto& k : cases) {
        Config c = registeredConfig();
        k.set(c);
        config.store().set(c);
        // Without config.json the service gives its default answer, with sharing on.
        if (k.tenant) control("config.json", k.tenant);
        else clearControl("config.json");
        client.syncCorvaneExchange();
        if (k.want) EXPECT_EQ(status(), k.want) << k.what;
        else EXPECT_EQ(status().rfind("Corvane config sync failed: json: cannot unmarshal", 0), 0u) << status();
        EXPECT_EQ(calls(requests()), k.calls) << k.what;
        EXPECT_TRUE(node.take().empty()) << k.what;
        // No case pulls the feed, so the cursor stays as the fresh config left it.
        EXPECT_EQ(storedCursor(), "") << k.what;
    }
}

TEST_F(ExchangeServiceTest, LocalBanIsPublishedOnceWithASignatureTheServiceAccepts) {
    startService();
    config.store().set(registeredConfig());
    ExchangeClient client(config, exStatus, node, clock);
    // A trap hit on port 22 lasting 10 minutes; the service is expected to receive ttl 300,
    // confidence 92 and port 22 parsed from target.
    ExchangeBanFacts ban;
    ban.ip = "203.0.113.20";
    ban.target = "22";
    ban.service = "tcp";
    ban.duration = 10min;
    ban.category = "TRAP_HIT";
    ban.reason = "trap 22";
    ban.meta.ja3 = "0123456789abcdef0123456789abcdef";

    client.publishCorvaneBan(ban);
    client.publishCorvaneBan(ban);  // same key within the ban's duration
    auto reqs = requests();
    // The second call had the same key within the ban's duration, so only one publish reached the
    // service.
    ASSERT_EQ(calls(reqs), std::vector<std::string>{"publish"});
    const json& body = reqs[0]["body"];
    EXPECT_EQ(body["attackerIp"], "203.0.113.20");
    EXPECT_EQ(body["ja3Legacy"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(body["confidence"], 92);
    EXPECT_EQ(body["ttl"], 300);
    EXPECT_EQ(body["port"], 22);
    EXPECT_FALSE(exStatus.exchangeStatusSnapshot().last_push.empty());

    // A failed publish is logged with the address, and the key stays recorded.
    vgtest::LogCapture log;
    // The service now answers publishes unsigned. The changed reason gives a new key, so the first
    // call is sent and fails; the key stays recorded, so the second is not sent, and the failure
    // is logged once.
    control("mode.publish", "unsigned");
    ban.reason = "trap 23";
    client.publishCorvaneBan(ban);
    client.publishCorvaneBan(ban);
    EXPECT_EQ(calls(requests()), std::vector<std::string>{"publish"});
    EXPECT_EQ(log.count("[CORVANE] Publish failed ip=203.0.113.20 err=unsigned_exchange_response"), 1u);

    // Nothing leaves the node with publishing or sharing off.
    for (auto off : {+[](Config& c) { c.exchange.push_local_bans = false; },
                     +[](Config& c) { c.trusted_network_sharing_enabled = false; }}) {
        Config c = registeredConfig();
        off(c);
        config.store().set(c);
        // A reason not used before gives a new key, so only the switch, not duplicate suppression,
        // can keep the ban home.
        ban.reason = "fresh";
        client.publishCorvaneBan(ban);
        EXPECT_TRUE(requests().empty());
    }
}

// Fixed identity for registration and provisioning; the 32-byte public key shows up base64-encoded
// in the registration body.
ExchangeNodeIdentity testIdentity() {
    ExchangeNodeIdentity id;
    id.nodeId = "node_00112233445566778899aabbccddeeff";
    id.nodeName = "edge-1";
    id.clusterId = "home";
    id.publicKey = Bytes(32, 0x42);
    return id;
}

TEST_F(ExchangeServiceTest, RegistrationStoresCredentialsThatSignLaterCalls) {
    startService();
    // Not yet registered; the trusted clusters and the cursor are set to check that registration
    // keeps them.
    Config c;
    c.trusted_network_sharing_enabled = true;
    c.exchange.trusted_clusters = {"eu-1"};
    c.exchange.feed_cursor = "keep";
    config.store().set(c);

    // A refused token returns the service's error body, leaves the exchange off and writes no
    // runtime state.
    Status bad = registerWithExchange(config, exStatus, testIdentity(), base, "wrong", clock);
    ASSERT_FALSE(bad.isOk());
    EXPECT_EQ(bad.message(), R"(registration failed: {"error": "invalid enrollment token"})");
    EXPECT_FALSE(config.get()->exchange.enabled);
    EXPECT_FALSE(fileExists(state() + "/runtime-state.json"));

    // The URL is trimmed, and a single slash is removed as well, so nothing is left and the call
    // fails with no usable address.
    Status missing = registerWithExchange(config, exStatus, testIdentity(), " / ", "enrol-ok", clock);
    EXPECT_EQ(missing.message(), "exchange URL and enrollment token are required");

    requests();
    // Spaces, the trailing slash and the trailing newline are trimmed: the stored base equals base
    // and the token sent is enrol-ok.
    Status ok = registerWithExchange(config, exStatus, testIdentity(), " " + base + "/ ", " enrol-ok\n", clock);
    ASSERT_TRUE(ok.isOk()) << ok.message();
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["body"], json({{"id", "node_00112233445566778899aabbccddeeff"},
                                     {"nodeName", "edge-1"},
                                     {"clusterId", "home"},
                                     {"enrollToken", "enrol-ok"},
                                     {"publicKey", "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI="},
                                     {"softwareVersion", "v2.3.6-rc2-Vozaro-Vevi"},
                                     {"trustLevel", 75}}));

    // The service writes the credentials it issued; the stored node id and secret must equal them.
    const json creds = json::parse(vgtest::slurp(ctl() + "/credentials.json"));
    const ExchangeConfig& ex = config.get()->exchange;
    EXPECT_TRUE(ex.enabled);
    EXPECT_EQ(ex.base_url, base);
    EXPECT_EQ(ex.node_id, creds["node_id"]);
    EXPECT_EQ(ex.tenant_id, "tenant-local");
    EXPECT_EQ(ex.shared_secret, creds["secret"]);
    // Pull interval, trust threshold and both switches get values the test expects after
    // registration; trusted clusters and cursor are kept.
    EXPECT_EQ(ex.pull_interval_s, 300);
    EXPECT_EQ(ex.trust_threshold, 50);
    EXPECT_TRUE(ex.push_local_bans && ex.pull_shared_feed);
    EXPECT_EQ(ex.trusted_clusters, std::vector<std::string>{"eu-1"});
    EXPECT_EQ(ex.feed_cursor, "keep");
    EXPECT_EQ(ex.last_registered_at.size(), 20u);
    EXPECT_EQ(status(), "Registered with Corvane as " + creds["node_id"].get<std::string>());
    EXPECT_EQ(vgtest::fileMode(state() + "/runtime-state.json"), 0600u);

    // A client built after registration runs a full verified round with the stored credentials
    // only.
    ExchangeClient client(config, exStatus, node, clock);
    client.syncCorvaneExchange();
    EXPECT_EQ(status(), "Corvane sharing active.");
    EXPECT_EQ(calls(requests()), (std::vector<std::string>{"heartbeat", "config", "feed"}));
}

TEST_F(ExchangeServiceTest, ProvisioningTriesEachAddressInOrderAndRetriesOnlyTransportFailures) {
    startService();
    Config c;
    c.exchange.pull_interval_s = 120;
    c.exchange.bootstrap_token = "boot-ok";
    c.exchange.default_base_url = base + "/";
    // default_base_url differs from this only by a trailing slash, so after trimming it is one
    // address and is tried once.
    c.exchange.service_url = base;  // the same address again: tried once
    config.store().set(c);

    std::vector<std::chrono::milliseconds> pauses;
    ExchangeProvisioning how;
    // The environment address is a port where nothing listens, so each try fails in transport.
    how.env = [](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "VG_CORVANE_URL") return std::string(" http://127.0.0.1:1/ ");  // nothing listens
        return std::nullopt;
    };
    // Injecting pause records the back-off instead of sleeping: 500 ms, then 1000 ms, i.e. three
    // tries at the dead address before moving on.
    how.pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
    Status st = provisionExchangeCredentials(config, exStatus, testIdentity(), clock, how);
    ASSERT_TRUE(st.isOk()) << st.message();
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
    auto reqs = requests();
    ASSERT_EQ(calls(reqs), std::vector<std::string>{"bootstrap"});
    EXPECT_EQ(reqs[0]["body"]["bootstrapToken"], "boot-ok");
    const ExchangeConfig& ex = config.get()->exchange;
    EXPECT_EQ(ex.base_url, base);
    // An interval that is already positive is kept; the threshold gets the value 50.
    EXPECT_EQ(ex.pull_interval_s, 120);  // kept: already positive
    EXPECT_EQ(ex.trust_threshold, 50);
    EXPECT_EQ(status(), "Machine-registered with Corvane as " + ex.node_id);

    // A refusal moves on to the next address without retrying; the last error is the answer.
    pauses.clear();
    // With a wrong token the dead address still uses its two pauses, then the working address
    // refuses once with no retry, and that refusal is the returned error.
    c.exchange.bootstrap_token = "boot-wrong";
    config.store().set(c);
    st = provisionExchangeCredentials(config, exStatus, testIdentity(), clock, how);
    EXPECT_EQ(st.message(), R"(machine bootstrap failed: {"error": "invalid enrollment token"})");
    EXPECT_EQ(pauses.size(), 2u);  // only for the dead address
    EXPECT_EQ(calls(requests()), std::vector<std::string>{"bootstrap!"});

    // Nothing configured: a clear reason, nothing sent.
    config.store().set(Config{});
    st = provisionExchangeCredentials(config, exStatus, testIdentity(), clock, how);
    EXPECT_EQ(st.message(), "no exchange bootstrap token configured (exchange.bootstrap_token)");
    Config tokenOnly;
    tokenOnly.exchange.bootstrap_token = "boot-ok";
    config.store().set(tokenOnly);
    how.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    st = provisionExchangeCredentials(config, exStatus, testIdentity(), clock, how);
    EXPECT_EQ(st.message(), "no exchange service address configured");
    EXPECT_TRUE(requests().empty());
}

TEST_F(ExchangeServiceTest, HttpsWithTheServiceCertificateTrustedOnlyWhereConfigured) {
    startService(true);
    config.store().set(registeredConfig());
    control("feed.json", json({{"cursor", "t-1"}, {"mergedFeed", {feedRecord("tls-1", "203.0.113.60")}}}).dump());

    // The system trust store does not know the test certificate: refused, nothing applied.
    ExchangeClient strict(config, exStatus, node, clock);
    strict.syncCorvaneExchange();
    EXPECT_EQ(status().rfind("Corvane heartbeat failed: POST " + base + "/api/vg/heartbeat: ", 0), 0u) << status();
    EXPECT_TRUE(requests().empty());

    // Naming the test certificate as the CA file makes the same service acceptable to this client
    // only.
    ExchangeHttpSettings trusting;
    trusting.caFile = dir / "console.crt";
    ExchangeClient client(config, exStatus, node, clock, trusting);
    client.syncCorvaneExchange();
    EXPECT_EQ(status(), "Corvane sharing active.");
    ASSERT_EQ(node.take().size(), 1u);
    EXPECT_EQ(storedCursor(), "t-1");
}

TEST_F(ExchangeServiceTest, PublishingNeverWaitsForASlowServiceAndStopCutsItShort) {
    startService();
    config.store().set(registeredConfig());
    // The service holds publish answers longer than the test waits, so the publication stays in
    // flight until stop.
    control("mode.publish", "slow:30");
    ExchangeRuntime rt(config, node, clock);
    ExchangeBanFacts ban;
    ban.ip = "203.0.113.30";
    ban.category = "TRAP_HIT";
    ban.duration = 5min;
    auto t0 = std::chrono::steady_clock::now();
    rt.publishCorvaneBanAsync(ban);
    // publishCorvaneBanAsync returns within 100 ms even though the service has not answered.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);

    // Waiting until the service has logged the publish ensures stop() below has a call in flight
    // to cut.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (vgtest::slurp(ctl() + "/requests.jsonl").find("\"publish\"") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "publish never reached the service";
    t0 = std::chrono::steady_clock::now();
    // stop() must end within 2.5 s despite the held answer, and the cut call never counts as a
    // push.
    rt.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    EXPECT_TRUE(rt.exchangeStatusSnapshot().last_push.empty());
    // After stop a new key is not published: the log still holds the single first publish.
    ban.reason = "another";  // a new key: only the stop keeps it home
    rt.publishCorvaneBanAsync(ban);
    EXPECT_EQ(calls(requests()), std::vector<std::string>{"publish"});
}

// A 5-minute trap ban; the address alone makes each call's key distinct.
ExchangeBanFacts banOf(const std::string& ip) {
    ExchangeBanFacts ban;
    ban.ip = ip;
    ban.category = "TRAP_HIT";
    ban.reason = "trap";
    ban.duration = 5min;
    return ban;
}

std::string testNetAddr(int i) { return "198.51.100." + std::to_string(i); }

// A burst while the service stalls: 16 calls wait on it, the rest queue, and every ban goes
// out once it answers.
TEST_F(ExchangeServiceTest, PublicationsBeyondSixteenInFlightWaitForAFreeSlot) {
    startService();
    config.store().set(registeredConfig());
    // In hold mode the service keeps publish answers open until the mode changes.
    control("mode.publish", "hold");
    vgtest::LogCapture log;
    ExchangeRuntime rt(config, node, clock);
    std::vector<std::string> want;
    for (int i = 1; i <= 40; ++i) {
        want.push_back(testNetAddr(i));
        rt.publishCorvaneBanAsync(banOf(want.back()));
    }
    ASSERT_TRUE(vgtest::pollUntil([&] { return publishedIPs().size() >= 16; })) << publishedIPs().size();
    // With answers held, exactly 16 calls reach the service; the other 24 of the 40 wait in the
    // queue.
    EXPECT_EQ(publishedIPs().size(), 16u) << "more calls in flight than slots";

    control("mode.publish", "ok");
    // Once answers flow, all 40 arrive; the sorted comparison shows each address exactly once and
    // none dropped, so the queue holds at least 24.
    ASSERT_TRUE(vgtest::pollUntil([&] { return publishedIPs().size() >= 40; }, 20s)) << publishedIPs().size();
    auto got = publishedIPs();
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(rt.publicationsDropped(), 0u);
    EXPECT_FALSE(log.hasPrefix("[CORVANE] Publish failed"));
    EXPECT_TRUE(vgtest::pollUntil([&] { return !rt.exchangeStatusSnapshot().last_push.empty(); }));
}

TEST_F(ExchangeServiceTest, PublishQueueIsBoundedAndCountsWhatItDrops) {
    startService();
    config.store().set(registeredConfig());
    control("mode.publish", "hold");
    vgtest::LogCapture log;
    ExchangeRuntime rt(config, node, clock);
    // room is every publication the runtime can hold: the calls in flight plus the queue; three
    // more than that must be dropped.
    const int room = ExchangeRuntime::kMaxPublishTasks + int(ExchangeRuntime::kMaxQueuedPublications);
    // IPv6 addresses 2001:db8::1 upward give each ban its own key, so no ban is skipped as a
    // duplicate.
    for (int i = 0; i < room + 3; ++i) rt.publishCorvaneBanAsync(banOf("2001:db8::" + std::to_string(i + 1)));
    EXPECT_EQ(rt.publicationsDropped(), 3u);
    // One line for the burst, not one per dropped ban.
    auto lines = log.withPrefix("[CORVANE] Publish failed ip=");
    ASSERT_EQ(lines.size(), 1u);
    // The log line reports the first drop only; the other two are counted in publicationsDropped
    // but not logged again.
    EXPECT_NE(lines[0].find("err=publish queue full (1 dropped)"), std::string::npos) << lines[0];
    const auto t0 = std::chrono::steady_clock::now();
    rt.stop();  // the queue is abandoned, the held calls cut short
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    // Only the calls that were in flight can have reached the service; queued ones are abandoned
    // by stop.
    EXPECT_LE(publishedIPs().size(), size_t(ExchangeRuntime::kMaxPublishTasks));
}

TEST_F(ExchangeServiceTest, ConnectedWhileAHeartbeatOrPullIsRecentEnough) {
    // A manual clock lets the test set the exact age of the last contact.
    ManualClock manual;
    ExchangeStatus st(manual);
    ExchangeClient client(config, st, node, manual);
    Config c = registeredConfig();
    // A remote https base, so the only thing deciding the answer is the age of the last heartbeat
    // or pull.
    c.exchange.base_url = "https://exchange.example";
    config.store().set(c);
    EXPECT_FALSE(client.exchangeConnected());  // never heard from the service
    st.markHeartbeat();
    // Max age is the larger of twice the pull interval and 600 s: with 300 s both give 600 s, and
    // exactly 600 s still counts.
    manual.advance(600s);  // 2 x 300 s, and the 600 s floor
    EXPECT_TRUE(client.exchangeConnected());
    manual.advance(1s);
    EXPECT_FALSE(client.exchangeConnected());
    st.markPull();  // a later pull counts as well
    EXPECT_TRUE(client.exchangeConnected());
    // 700 s after the pull, an interval of 400 s gives a max age of max(800, 600) = 800 s, so 700
    // s is recent enough.
    manual.advance(700s);
    c.exchange.pull_interval_s = 400;  // max age 800 s
    config.store().set(c);
    EXPECT_TRUE(client.exchangeConnected());
    // With sharing off the node is never connected, however recent the last contact.
    c.trusted_network_sharing_enabled = false;
    config.store().set(c);
    EXPECT_FALSE(client.exchangeConnected());
}

TEST_F(ExchangeServiceTest, RedirectsAreFollowedToHttpsOnly) {
    startService();
    config.store().set(registeredConfig());
    ExchangeClient client(config, exStatus, node, clock);
    // Same service, plain http: even a local base must not be walked to http by a redirect.
    control("mode.heartbeat", "redirect:" + base + "/api/vg/heartbeat");
    client.syncCorvaneExchange();
    EXPECT_EQ(status().rfind("Corvane heartbeat failed: POST " + base + "/api/vg/heartbeat: ", 0), 0u) << status();
    EXPECT_NE(status().find("Protocol \"http\" not supported"), std::string::npos) << status();
    EXPECT_EQ(calls(requests()), std::vector<std::string>{"heartbeat"});  // the redirect was not followed
    // A heartbeat that failed in transport leaves no heartbeat time.
    EXPECT_TRUE(exStatus.exchangeStatusSnapshot().last_heartbeat.empty());
}

TEST_F(ExchangeServiceTest, SlowAnswerIsCutAtTheTimeLimitAndShutdownEndsTheLoopPromptly) {
    startService();
    config.store().set(registeredConfig());
    // The config answer is held past the client's time limit; the round takes between 14 and 20 s,
    // which places that limit inside that range.
    control("mode.config", "slow:30");

    ExchangeClient client(config, exStatus, node, clock);
    auto t0 = std::chrono::steady_clock::now();
    client.syncCorvaneExchange();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(status().rfind("Corvane config sync failed: GET " + base + "/api/vg/config: ", 0), 0u) << status();
    EXPECT_GE(took, 14s);
    EXPECT_LT(took, 20s);

    // The loop's first round hangs on the slow call; the shutdown signal cuts it short.
    requests();
    ShutdownSignal shutdown;
    ExchangeClient looping(config, exStatus, node, clock);
    // The first round starts at once and the function answers 1 h for any input, so after one
    // round only the shutdown signal can end run within the test.
    ExchangeSyncLoop loop(looping, config, 0s, [](std::chrono::seconds) { return std::chrono::nanoseconds(1h); });
    std::atomic<bool> done{false};
    std::thread worker([&] {
        loop.run(shutdown);
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Once the config request is logged, the loop's first round is blocked in the slow call.
    while (vgtest::slurp(ctl() + "/requests.jsonl").find("\"config\"") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done.load());
    t0 = std::chrono::steady_clock::now();
    shutdown.trigger();
    worker.join();
    // trigger must cancel the blocked call and end run within 3 s, leaving the cancelled config
    // call as the status.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(status(), "Corvane config sync failed: GET " + base + "/api/vg/config: request cancelled");
}

}  // namespace
}  // namespace vg
