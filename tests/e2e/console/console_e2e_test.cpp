// The web console of the built node, end to end over real HTTPS and WebSocket: request checks
// and limits, the mode and health without a token, bans seen in the REST answers, the kernel
// (by traffic over a veth) and the database, trap and interface toggles with their real
// effects, CSV query errors, static-file confinement, the TLS floor, and the live feed.
// One node serves the whole suite; tests set the enforcement mode they need.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/console_client.hpp"
#include "support/netns.hpp"
#include "support/node_bridge.hpp"
#include "support/poll_until.hpp"
#include "support/subprocess.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using vgtest::NodeBridge;
using vgtest::spit;
using vgtest::TempDir;
using namespace vgtest::console;

namespace {

// Seconds since the process started, from the kernel's record of it.
double processAgeSeconds(pid_t pid) {
    // The command name in the stat line sits in parentheses and may itself contain spaces or ')'.
    // Parsing therefore restarts after the last ')' and its following space, at the third field.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long long startTicks = 0;
    // Field 22 is the start time in clock ticks after boot. Dividing it by the tick rate and
    // subtracting from the uptime gives the age. Example: 12,000 ticks at 100 per second with 150
    // s of uptime give 30 s.
    for (int i = 3; i <= 22 && fields >> f; ++i)
        if (i == 22) startTicks = std::stoll(f);
    double sinceBoot = 0;
    std::ifstream("/proc/uptime") >> sinceBoot;
    return sinceBoot - static_cast<double>(startTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Outside addresses 1 to 19 are added in SetUpTestSuite. Tests take fixed, distinct indices, so a
// ban made by one test never falls on another test's source.
const std::string kNodeAddr = NodeBridge::nodeAddr(0);
const std::string kOperatorAddr = NodeBridge::outsideAddr(0);
// Written into the config as admin_token and sent as the X-Vellgrid-Token header. A test also
// sends it with one extra character to show that only an exact match is accepted.
constexpr const char* kToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// The one origin accepted for sessions and the feed; tests change only its scheme or only its port
// to show that each part is compared.
constexpr const char* kOrigin = "https://198.51.100.1:8443";
constexpr int kTrapPort = 2222;     // enabled at start
constexpr int kToggledPort = 2323;  // disabled at start, toggled by a test

// Every console request goes to port 8443 on the node, with the operator's outside address in the
// third field.
Endpoint operatorEp() { return {kNodeAddr, "8443", kOperatorAddr}; }
Headers withToken(Headers h = {}) {
    h.emplace_back("X-Vellgrid-Token", kToken);
    return h;
}

// The token is sent unless the caller passes its own headers, so post(path, body, {}) sends a
// request with no credential.
HttpResult post(const std::string& path, const std::string& body, Headers h = withToken()) {
    return https(operatorEp(), "POST", path, h, body);
}
// Gives a null json when there is no answer or the status is not 200, and a discarded value when
// the text is not JSON. Either way contains() is false, so banned() reads a failed request as not
// banned.
json getJson(const std::string& path) {
    auto r = https(operatorEp(), "GET", path, withToken());
    if (!r.answered || r.status != 200) return json();
    return json::parse(r.body, nullptr, false);
}

// Builds feed cookies for any expiry from the suite's token, so tests can present expired or
// overlong sessions the node never issued.
std::string sessionCookie(int64_t expiry) { return vgtest::console::sessionCookie(kToken, expiry); }

// Returns "?" for text that is not an object or has no type, so a malformed message shows up as a
// mismatch in the type list.
std::string messageType(const std::string& text) {
    auto j = json::parse(text, nullptr, false);
    return j.is_object() && j.contains("type") ? j["type"].get<std::string>() : "?";
}

// One node serves the whole suite, held in static pointers that SetUpTestSuite fills step by step.
// Each early return there leaves the later pointers null or up_ false, and SetUp turns that into
// an assertion message in every test.
class ConsoleE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!vgtest::isRoot()) return;
        // The node alone on the bridge, a spare link beside it; the test talks from the outside.
        net_ = new NodeBridge(1);
        dir_ = new TempDir();
        // The loop stops at the first address that cannot be added; the tests use outside
        // addresses 1 to 9.
        bool linked = net_->addSpareLink();
        for (int i = 1; i <= 19 && linked; ++i) linked = net_->addOutsideAddress(i);
        if (!linked) return;
        // From here on the test process runs in the outside namespace, so its HTTPS, TCP and
        // openssl connections reach the node over the bridge.
        outside_ = new vgtest::EnterNetns(net_->outside());
        if (!outside_->ok()) return;
        if (!vgtest::makeTestCertificate(dir_->path())) return;
        ::mkdir((*dir_ / "web").c_str(), 0755);
        ::mkdir((*dir_ / "web/sub").c_str(), 0755);
        spit(*dir_ / "web/app.css", "body{color:teal}");
        spit(*dir_ / "outside-secret.txt", "TOP-SECRET-MARKER");
        ::symlink("../outside-secret.txt", (*dir_ / "web/leak.txt").c_str());
        // Port 2222 starts as an enabled trap with a banner and 2323 as a disabled one. The
        // certificate pair named here was written into the same directory above.
        const json cfg = {
            {"node_name", "console-e2e"},
            {"bind_ip", kNodeAddr},
            {"web_port", "8443"},
            {"ui_mode", "web"},
            {"admin_token", kToken},
            {"interfaces", {NodeBridge::kNodeIf}},
            {"traps",
             {{std::to_string(kTrapPort), {{"enabled", true}, {"banner", "hello"}}},
              {std::to_string(kToggledPort), {{"enabled", false}}}}},
            // No sampled pass events: the history holds only what the tests cause.
            {"security",
             {{"cert_file", "console.crt"},
              {"key_file", "console.key"},
              {"allowlist_base", false},
              {"event_sample_n", 1000000000}}},
        };
        spit(*dir_ / "vellgrid.json", cfg.dump());
        // The suite owns the released process and deletes it in TearDownTestSuite.
        node_ = net_->startNode(0, *dir_).release();
        // This start-up line on the node's standard error marks the console as serving; up_ stays
        // false if it does not appear within 40 s.
        up_ = node_->waitForErr("[DASHBOARD] SOC Console running", 40s);
    }
    // Stops the node before freeing the namespace entry and the bridge. The pointers are reset so
    // that the statics start from null again.
    static void TearDownTestSuite() {
        if (node_) {
            node_->signal(SIGTERM);
            node_->wait(15s);
        }
        delete node_;
        delete outside_;
        delete net_;
        delete dir_;
        node_ = nullptr;
        outside_ = nullptr;
        net_ = nullptr;
        dir_ = nullptr;
    }
    // The root check comes first because without root net_ was never created, and calling good()
    // on it would dereference null.
    void SetUp() override {
        if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces, veth and XDP";
        ASSERT_TRUE(net_->good()) << net_->error();
        ASSERT_TRUE(outside_ && outside_->ok())
            << "outside addresses or entering the outside namespace failed";
        ASSERT_NE(node_, nullptr) << "test certificate could not be made";
        ASSERT_TRUE(up_) << node_->err();
    }
    // An ASSERT in this helper ends only the helper, not the calling test. The body must echo the
    // requested mode exactly, so a name the node ignores fails here.
    static void setMode(const std::string& m) {
        auto r = post("/api/mode", json{{"mode", m}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_EQ(r.body, "{\"mode\":\"" + m + "\"}\n");
    }
    // Runs the sqlite3 shell on the node's database file. The statement is wrapped in double
    // quotes for the shell, so queries use single quotes for strings. Trailing newlines are
    // dropped so that one-value results compare directly.
    static std::string db(const std::string& sql) {
        std::string out = vgtest::shellOutput("sqlite3 " + (*dir_ / "vellgrid.db") + " \"" + sql + "\"");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // A source counts as banned when it is a key of the /api/bans object.
    static bool banned(const std::string& ip) { return getJson("/api/bans").contains(ip); }

    static NodeBridge* net_;
    static vgtest::EnterNetns* outside_;
    static TempDir* dir_;
    static vgtest::Process* node_;
    static bool up_;
};
NodeBridge* ConsoleE2E::net_ = nullptr;
vgtest::EnterNetns* ConsoleE2E::outside_ = nullptr;
TempDir* ConsoleE2E::dir_ = nullptr;
vgtest::Process* ConsoleE2E::node_ = nullptr;
bool ConsoleE2E::up_ = false;

// Each case clears one more check than the case before it, so the statuses show the order: token,
// then method, then origin, then body. The body "{not json" is invalid every time, so 400 is the
// answer once the other checks pass.
TEST_F(ConsoleE2E, StateChangingRequestsCheckTokenMethodOriginBodyInThatOrder) {
    struct Case {
        const char* method;
        bool token;
        const char* origin;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"GET", false, "https://evil.example", 401, "unauthorized\n"},
        {"GET", true, "https://evil.example", 405, "method not allowed\n"},
        {"POST", true, "https://evil.example", 403, "forbidden\n"},
        {"POST", true, "", 400, "bad request\n"},
        {"POST", true, "http://localhost:1", 400, "bad request\n"},  // localhost passes on any port and scheme
    };
    for (const char* path : {"/api/ban", "/api/ban/extend", "/api/ban/release", "/api/allow", "/api/trap", "/api/iface"}) {
        for (const auto& c : cases) {
            Headers h = c.token ? withToken() : Headers{};
            // An empty origin leaves the header out.
            if (*c.origin) h.emplace_back("Origin", c.origin);
            auto r = https(operatorEp(), c.method, path, h, "{not json");
            SCOPED_TRACE(std::string(path) + " " + c.method + " token=" + std::to_string(c.token) + " origin=" + c.origin);
            ASSERT_TRUE(r.answered) << r.error;
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.body);
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
        }
    }
    // The mode changes on any method but GET: no 405 there, the other checks keep their order.
    EXPECT_EQ(https(operatorEp(), "PUT", "/api/mode", {{"Origin", "https://evil.example"}}, "{").status, 401);
    // With the token, a foreign origin gives 403, while no origin falls through to the body check,
    // which "{" fails with 400.
    EXPECT_EQ(https(operatorEp(), "PUT", "/api/mode", withToken({{"Origin", "https://evil.example"}}), "{").status, 403);
    EXPECT_EQ(https(operatorEp(), "PUT", "/api/mode", withToken(), "{").status, 400);
    // Reads need the token too, and take no other credential.
    for (const char* path : {"/api/events", "/api/events.csv", "/api/bans", "/api/bans/meta", "/api/traps", "/api/ifaces"}) {
        // A bearer token and a token with one extra character are both refused; only the exact
        // header value is accepted.
        EXPECT_EQ(https(operatorEp(), "GET", path, {{"Authorization", std::string("Bearer ") + kToken}}).status, 401) << path;
        EXPECT_EQ(https(operatorEp(), "GET", path, {{"X-Vellgrid-Token", std::string(kToken) + "0"}}).status, 401) << path;
        EXPECT_EQ(https(operatorEp(), "GET", path, withToken()).status, 200) << path;
    }
}

// A body of exactly the endpoint's cap is accepted and one byte more is refused. The JSON is
// padded with trailing spaces, which keep it valid, so only length decides. Example: the 15-byte
// mode body gets 65,521 spaces to reach 65,536. The mode case leaves the node in TEST.
TEST_F(ConsoleE2E, BodyCapsAndTheHeaderCap) {
    struct Case {
        const char* path;
        std::string json;
        size_t cap;
    };
    const Case cases[] = {
        {"/api/mode", R"({"mode":"TEST"})", 65536},
        {"/api/ban/release", R"({"ip":"198.51.100.29"})", 65536},
        {"/api/trap", R"({"port":"2222"})", 262144},
    };
    for (const auto& c : cases) {
        std::string atCap = c.json + std::string(c.cap - c.json.size(), ' ');
        auto r = post(c.path, atCap);
        EXPECT_EQ(r.status, 200) << c.path << " at its cap: " << r.body;
        auto over = post(c.path, atCap + " ");
        EXPECT_EQ(over.status, 400) << c.path << " one byte over its cap";
        EXPECT_EQ(over.body, "bad request\n");
    }
    // 15 KiB of headers is accepted and 17 KiB is not. The server may close without answering, so
    // 431 is checked only when a status arrived.
    auto padded = [](size_t n) { return Headers{{"X-Pad", std::string(n, 'a')}}; };
    auto small = https(operatorEp(), "GET", "/api/health", padded(15 * 1024));
    EXPECT_EQ(small.status, 200) << small.error;
    auto big = https(operatorEp(), "GET", "/api/health", padded(17 * 1024));
    EXPECT_NE(big.status, 200) << "17 KiB of headers accepted";
    if (big.answered) {
        EXPECT_EQ(big.status, 431);
    }
}

TEST_F(ConsoleE2E, ModeAndHealthReadWithoutTokenChangeOnlyWithIt) {
    // The mode is set first so that the mode in every answer below is known.
    setMode("TEST");
    auto mode = https(operatorEp(), "GET", "/api/mode");
    EXPECT_EQ(mode.status, 200);
    EXPECT_EQ(mode.header("content-type"), "application/json");
    EXPECT_EQ(mode.body, "{\"mode\":\"TEST\"}\n");
    // With empty headers the token is absent, so the change is refused.
    EXPECT_EQ(post("/api/mode", R"({"mode":"ENFORCE"})", {}).status, 401);
    // Only the exact upper-case names change the mode; anything else answers the mode unchanged.
    EXPECT_EQ(post("/api/mode", R"({"mode":"enforce"})").body, "{\"mode\":\"TEST\"}\n");
    EXPECT_EQ(https(operatorEp(), "GET", "/api/mode").body, "{\"mode\":\"TEST\"}\n");

    for (const char* method : {"GET", "POST"}) {
        auto r = https(operatorEp(), method, "/api/health");
        ASSERT_EQ(r.status, 200) << method;
        // The age is read right after the answer. uptime_s is truncated and taken a moment
        // earlier, so the bounds allow 1.5 s below the age and 0.5 s above it.
        const double age = processAgeSeconds(node_->pid());
        auto h = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(h.is_object()) << r.body;
        EXPECT_EQ(h["status"], "ok");
        // Counted from the process's start, not from when the console was wired (start-up
        // takes seconds on a loaded machine); whole seconds, truncated.
        EXPECT_LE(h.value("uptime_s", -1.0), age + 0.5) << age;
        EXPECT_GE(h.value("uptime_s", -1.0), age - 1.5) << age;
        EXPECT_EQ(h["node"], "console-e2e");
        EXPECT_EQ(h["mode"], "TEST");
        EXPECT_EQ(h["enforce_allowed"], true);
        // These counts follow from the config: no mesh peers, one node, one interface with the
        // filter and one enabled trap.
        EXPECT_EQ(h["peer_total"], 0);
        EXPECT_EQ(h["peer_online"], 1);
        EXPECT_EQ(h["peer_iface_online"], 1) << "one interface has the filter";
        EXPECT_EQ(h["surface_local"], 1) << "one enabled trap on one filtered interface";
        // Only the presence of these keys is checked, not their values.
        for (const char* key :
             {"node_identity_established", "node_id", "trusted_network_sharing_enabled", "trusted_mesh_network_enabled",
              "trusted_network_participation", "corvane_exchange_enabled", "corvane_exchange_configured",
              "vellgrid_exchange_connected", "vellgrid_exchange_cluster_id", "vellgrid_exchange_trusted_clusters",
              "vellgrid_exchange_known_clusters", "corvane_exchange_status", "corvane_exchange_last_push",
              "corvane_exchange_last_pull", "corvane_exchange_last_heartbeat", "events", "bans", "uptime_s",
              "surface_mesh", "blocks_local", "blocks_mesh", "threat_total", "threat_mesh", "mesh_intel_received",
              "mesh_intel_rejected", "mesh_intel_contributed", "mesh_intel_rejection_reasons"})
            EXPECT_TRUE(h.contains(key)) << key;
    }
}

// The source touches the enabled trap while the node enforces, and a ban must follow. The API, the
// kernel filter and the database must then agree through extension and release.
TEST_F(ConsoleE2E, TrapTouchInEnforceBansThenExtendNeverShortensAndReleaseUndoes) {
    const std::string attacker = NodeBridge::outsideAddr(1);
    setMode("ENFORCE");
    ASSERT_TRUE(touchTcp(attacker, kNodeAddr, kTrapPort, "GET / HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(vgtest::pollUntil([&] { return banned(attacker); })) << "no ban after a trap touch in ENFORCE";
    setMode("TEST");  // no further bans from what the tests do next

    auto meta = getJson("/api/bans/meta");
    ASSERT_TRUE(meta.contains(attacker)) << meta.dump();
    EXPECT_EQ(meta[attacker]["category"], "TRAP_HIT");
    EXPECT_FALSE(meta[attacker]["reason"].get<std::string>().empty());
    // pingFrom shows that the ban reached the kernel filter: the banned source gets no reply,
    // while another outside address still does.
    EXPECT_FALSE(net_->pingFrom(attacker)) << "banned source still answered";
    EXPECT_TRUE(net_->pingFrom(NodeBridge::outsideAddr(2))) << "an unbanned source was dropped";
    // SQLite computes the seconds left on the stored ban. The ban must last about five hours, with
    // two minutes of slack for start-up and polling.
    const std::string sql = "SELECT expires - strftime('%s','now') FROM bans WHERE ip='" + attacker + "'";
    ASSERT_TRUE(vgtest::pollUntil([&] { return !db(sql).empty(); })) << "ban not stored";
    const long left = std::stol(db(sql));
    EXPECT_NEAR(left, 5 * 3600, 120) << "ENFORCE bans for 5 hours";
    // Kept to show that the 60-second extension below leaves the stored expiry unchanged.
    const std::string storedBefore = db("SELECT expires FROM bans WHERE ip='" + attacker + "'");

    // A shorter extension keeps the longer ban.
    auto ext = post("/api/ban/extend", json{{"ip", attacker}, {"ttl_seconds", 60}}.dump());
    ASSERT_EQ(ext.status, 200) << ext.body;
    auto extJ = json::parse(ext.body);
    EXPECT_EQ(extJ["ok"], true);
    std::tm tm{};
    const std::string expires = extJ["expires"];
    // The expiry in the answer must parse as date and time to the second and carry no fraction.
    ASSERT_NE(strptime(expires.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << expires;
    EXPECT_EQ(expires.find('.'), std::string::npos) << "no fractional seconds: " << expires;
    EXPECT_EQ(db("SELECT expires FROM bans WHERE ip='" + attacker + "'"), storedBefore);

    // Permanent, and a later short extension leaves it permanent.
    for (const auto& body : {json{{"ip", attacker}, {"permanent", true}}, json{{"ip", attacker}, {"ttl_seconds", 60}}}) {
        auto r = post("/api/ban/extend", body.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "{\"ok\":true,\"expires\":\"9999-12-31T23:59:59Z\"}\n") << body.dump();
        EXPECT_EQ(getJson("/api/bans")[attacker], "9999-12-31T23:59:59Z");
        EXPECT_EQ(db("SELECT expires FROM bans WHERE ip='" + attacker + "'"), "253402300799");
    }
    EXPECT_FALSE(net_->pingFrom(attacker));

    // Release drops the source from the bans and their metadata, deletes its row, and lets its
    // pings through again.
    auto rel = post("/api/ban/release", json{{"ip", attacker}}.dump());
    ASSERT_EQ(rel.status, 200);
    EXPECT_EQ(rel.body, "{\"ok\":true}\n");
    EXPECT_FALSE(banned(attacker));
    EXPECT_FALSE(getJson("/api/bans/meta").contains(attacker));
    EXPECT_EQ(db("SELECT count(*) FROM bans WHERE ip='" + attacker + "'"), "0");
    EXPECT_TRUE(net_->pingFrom(attacker)) << "released source still dropped";
}

// A manual ban records the category MANUAL and the given reason. An allow then lifts it in the
// API, the database and the kernel filter.
TEST_F(ConsoleE2E, ManualBanThenAllowLiftsItEverywhereAndExtendAddsUnbanned) {
    const std::string ip = NodeBridge::outsideAddr(3);
    auto ban = post("/api/ban", json{{"ip", ip}, {"reason", "e2e manual"}}.dump());
    ASSERT_EQ(ban.status, 200) << ban.body;
    ASSERT_TRUE(vgtest::pollUntil([&] { return banned(ip); }));
    auto meta = getJson("/api/bans/meta");
    EXPECT_EQ(meta[ip]["category"], "MANUAL");
    EXPECT_EQ(meta[ip]["reason"], "e2e manual");
    EXPECT_FALSE(net_->pingFrom(ip));
    ASSERT_TRUE(vgtest::pollUntil([&] { return db("SELECT count(*) FROM bans WHERE ip='" + ip + "'") == "1"; }));

    // The address arrives quoted and with a backslash, as a sloppy client may send it.
    auto allow = post("/api/allow", json{{"ip", "\"" + ip + "\\\""}, {"reason", "ours"}, {"ttl_seconds", 600}}.dump());
    ASSERT_EQ(allow.status, 200) << allow.body;
    EXPECT_EQ(allow.body, "{\"ok\":true}\n");
    EXPECT_FALSE(banned(ip));
    EXPECT_FALSE(getJson("/api/bans/meta").contains(ip));
    // The shell turns each \" into a plain quote, so the query also looks for a row stored under
    // the quoted spelling; neither spelling may remain.
    EXPECT_EQ(db("SELECT count(*) FROM bans WHERE ip='" + ip + "' OR ip='\\\"" + ip + "\\\"'"), "0");
    EXPECT_TRUE(net_->pingFrom(ip)) << "allowed source still dropped";
    // An empty body is refused with 400.
    EXPECT_EQ(post("/api/allow", "").status, 400);

    // Extending an address that is not banned creates its entry with the new expiry.
    const std::string fresh = NodeBridge::outsideAddr(4);
    auto ext = post("/api/ban/extend", json{{"ip", fresh}, {"ttl_seconds", 120}}.dump());
    ASSERT_EQ(ext.status, 200) << ext.body;
    EXPECT_TRUE(banned(fresh));
    const std::string left = db("SELECT expires - strftime('%s','now') FROM bans WHERE ip='" + fresh + "'");
    ASSERT_FALSE(left.empty());
    // Five seconds of slack cover the time between the request and the query.
    EXPECT_NEAR(std::stol(left), 120, 5);
    // The new ban is released so that it does not appear in later tests' ban lists.
    post("/api/ban/release", json{{"ip", fresh}}.dump());
}

// Port 2323 starts disabled. Enabling it must open a listening socket in the node's namespace, be
// reported as listening and be saved to runtime-state.json. Disabling it must close the socket
// again.
TEST_F(ConsoleE2E, TrapToggleStartsAndStopsARealListener) {
    const std::string port = std::to_string(kToggledPort);
    auto listening = [&] {
        return vgtest::shellOutput(net_->inNode(0, "ss -ltnH 'sport = :" + port + "'")).find("LISTEN") !=
               std::string::npos;
    };
    ASSERT_FALSE(listening());
    auto on = post("/api/trap", json{{"port", port}, {"enabled", true}}.dump());
    ASSERT_EQ(on.status, 200) << on.body;
    // The answer is the trap's full settings, with an empty banner and no watchdog for this port.
    EXPECT_EQ(on.body, "{\"enabled\":true,\"banner\":\"\",\"watchdog\":false}\n");
    EXPECT_TRUE(vgtest::pollUntil(listening)) << "no listener after enabling";
    EXPECT_TRUE(vgtest::pollUntil([&] { return getJson("/api/traps")[port]["status"] == "listening"; }))
        << getJson("/api/traps").dump();
    EXPECT_NE(vgtest::slurp(*dir_ / "runtime-state.json").find("2323"), std::string::npos) << "toggle not saved";

    auto off = post("/api/trap", json{{"port", port}, {"enabled", false}}.dump());
    ASSERT_EQ(off.status, 200) << off.body;
    EXPECT_TRUE(vgtest::pollUntil([&] { return !listening(); })) << "listener left open after disabling";
    EXPECT_EQ(getJson("/api/traps")[port]["status"], "off");

    // A port with no trap entry answers 404.
    auto unknown = post("/api/trap", R"({"port":"9"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "not found\n");
}

// The spare veth starts without an XDP program. Enabling it through the console attaches one in
// generic mode and reports enforce; disabling it removes the program. An unknown interface name
// answers 500 in plain text.
TEST_F(ConsoleE2E, InterfaceToggleAttachesTheFilterToAVeth) {
    const std::string ifc = NodeBridge::kSpareIf;
    auto link = [&] { return vgtest::shellOutput(net_->node(0).ip("link show " + ifc)); };
    ASSERT_EQ(link().find("xdp"), std::string::npos);
    // Gives null when the interface is not listed, so the is_object check below fails and prints
    // the whole list.
    auto entry = [&]() -> json {
        for (auto& i : getJson("/api/ifaces"))
            if (i["name"] == ifc) return i;
        return nullptr;
    };
    ASSERT_TRUE(entry().is_object()) << getJson("/api/ifaces").dump();
    EXPECT_EQ(entry()["ips"], NodeBridge::spareAddr());
    EXPECT_EQ(entry()["is_set"], false);

    auto on = post("/api/iface", json{{"name", ifc}, {"enable", true}}.dump());
    ASSERT_EQ(on.status, 200) << on.body;
    EXPECT_EQ(on.body, "{\"mode\":\"enforce\"}\n");
    EXPECT_NE(link().find("xdpgeneric"), std::string::npos) << link();
    EXPECT_EQ(entry()["mode"], "enforce");
    EXPECT_EQ(entry()["is_set"], true);

    auto off = post("/api/iface", json{{"name", ifc}, {"enable", false}}.dump());
    ASSERT_EQ(off.status, 200) << off.body;
    EXPECT_EQ(link().find("xdp"), std::string::npos) << link();
    EXPECT_NE(entry()["mode"], "enforce");

    auto missing = post("/api/iface", R"({"name":"vg-no-such0","enable":true})");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.header("content-type"), "text/plain; charset=utf-8");
}

// A limit that is zero, negative or not a number is refused with 400, and so is a since or until
// that is not a full RFC 3339 timestamp. Each message names the parameter. A bare date such as
// 2025-01-01 is refused, while 2000-01-01T00:00:00Z is accepted.
TEST_F(ConsoleE2E, EventsCsvRefusesBadQueries) {
    const std::pair<const char*, const char*> bad[] = {
        {"?limit=0", "invalid limit\n"},       {"?limit=abc", "invalid limit\n"}, {"?limit=-3", "invalid limit\n"},
        {"?since=2025-01-01", "invalid since\n"}, {"?until=tomorrow", "invalid until\n"},
    };
    for (const auto& [query, msg] : bad) {
        auto r = https(operatorEp(), "GET", std::string("/api/events.csv") + query, withToken());
        EXPECT_EQ(r.status, 400) << query;
        EXPECT_EQ(r.body, msg) << query;
    }
    auto ok = https(operatorEp(), "GET", "/api/events.csv?limit=1&since=2000-01-01T00:00:00Z", withToken());
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("content-type"), "text/csv");
    EXPECT_EQ(ok.header("content-disposition"), "attachment; filename=\"vellgrid_events.csv\"");
    // rfind from position 0 tests that the body begins with the header row.
    EXPECT_EQ(ok.body.rfind("DATE,TIME,ACTION,SRC_IP,DST_IP,DST_PORT,SERVICE,NODE,INTERFACE,JA4,JA3,BAN_SOURCE,DETAILS,PAYLOAD\n", 0), 0u)
        << ok.body;
    // Counting newlines allows the header line and at most one record.
    EXPECT_LE(std::count(ok.body.begin(), ok.body.end(), '\n'), 2) << "limit=1 wrote more than one record";
}

// Any path without a route, including an unknown /api path, gets the HTML page with 200. /static
// serves only files under the web directory.
TEST_F(ConsoleE2E, UnroutedPathsGetThePageStaticFilesNeverComeFromOutside) {
    for (const char* unrouted : {"/nonexistent", "/api/unknown", "/"}) {
        auto page = https(operatorEp(), "GET", unrouted);
        EXPECT_EQ(page.status, 200) << unrouted;
        EXPECT_EQ(page.header("content-type"), "text/html") << unrouted;
    }
    auto css = https(operatorEp(), "GET", "/static/app.css");
    ASSERT_EQ(css.status, 200);
    EXPECT_EQ(css.body, "body{color:teal}");
    // Each target tries to leave web: plain and percent-encoded dot segments, a climb through a
    // subdirectory, the symlink to the marker, absolute paths and an encoded backslash. None may
    // answer 200, return the marker or show the passwd file's root line.
    for (const char* target :
         {"/static/../outside-secret.txt", "/static/%2e%2e/outside-secret.txt", "/static/..%2foutside-secret.txt",
          "/static/%2E%2E%2Foutside-secret.txt", "/static/sub/../../outside-secret.txt", "/static/leak.txt",
          "/static/%2fetc%2fpasswd", "/static//etc/passwd", "/static/..%5coutside-secret.txt"}) {
        auto r = https(operatorEp(), "GET", target);
        ASSERT_TRUE(r.answered) << target << ": " << r.error;
        EXPECT_EQ(r.body.find("TOP-SECRET-MARKER"), std::string::npos) << target;
        EXPECT_EQ(r.body.find("root:x:0:0"), std::string::npos) << target;
        EXPECT_NE(r.status, 200) << target;
    }
}

TEST_F(ConsoleE2E, TlsBelowOnePointTwoIsRefused) {
    const std::string client = "openssl s_client -cipher DEFAULT@SECLEVEL=0 -connect ";
    // s_client prints "Cipher is (NONE)" when no handshake completes. timeout keeps a hung
    // handshake from stalling the suite.
    auto handshake = [&](const std::string& addr, const char* version) {
        return vgtest::shellOutput("timeout 10 " + client + addr + " " + version + " </dev/null");
    };
    // The client can speak TLS 1.1 at all: shown against a server that offers only that
    // (-www: it serves without reading standard input).
    vgtest::Process oldServer({"/usr/bin/openssl", "s_server", "-www", "-accept", "127.0.0.1:4433", "-tls1_1", "-cipher",
                               "DEFAULT@SECLEVEL=0", "-cert", *dir_ / "console.crt", "-key", *dir_ / "console.key"});
    // Refusing TLS 1.0 and 1.1 proves something only if this openssl client can speak TLS 1.1, so
    // a local server limited to TLS 1.1 at security level 0 is the control.
    ASSERT_TRUE(vgtest::pollUntil([] { return vgtest::succeeds("ss -ltnH 'sport = :4433' | grep -q LISTEN"); }, 5s));
    const std::string control = handshake("127.0.0.1:4433", "-tls1_1");
    ASSERT_EQ(control.find("Cipher is (NONE)"), std::string::npos)
        << "this openssl cannot negotiate TLS 1.1; the refusal below would prove nothing\n" << control;
    ASSERT_NE(control.find("Protocol  : TLSv1.1"), std::string::npos) << control;

    const std::string node = std::string(kNodeAddr) + ":8443";
    // Both older versions must fail to complete a handshake, and TLS 1.2 must succeed and be
    // reported as such.
    for (const char* old : {"-tls1_1", "-tls1"}) {
        auto out = handshake(node, old);
        EXPECT_NE(out.find("Cipher is (NONE)"), std::string::npos) << old << "\n" << out;
    }
    auto modern = handshake(node, "-tls1_2");
    EXPECT_EQ(modern.find("Cipher is (NONE)"), std::string::npos) << modern;
    EXPECT_NE(modern.find("Protocol  : TLSv1.2"), std::string::npos) << modern;
}

// --- live feed -------------------------------------------------------------------------

TEST_F(ConsoleE2E, SessionCookieThenSnapshotInOrderWithTheLast15Events) {
    // Only a POST with the token and the exact origin gets a session. GET gives 405, and an http
    // origin, another port or a missing token each give 401.
    EXPECT_EQ(https(operatorEp(), "GET", "/api/session", withToken({{"Origin", kOrigin}})).status, 405);
    EXPECT_EQ(post("/api/session", "", withToken({{"Origin", "http://198.51.100.1:8443"}})).status, 401);
    EXPECT_EQ(post("/api/session", "", withToken({{"Origin", "https://198.51.100.1:9443"}})).status, 401);
    EXPECT_EQ(post("/api/session", "", {{"Origin", kOrigin}}).status, 401);
    auto s = post("/api/session", "", withToken({{"Origin", kOrigin}}));
    // A session is a 204 with a single cookie for /ws lasting 900 s. Its value is the expiry in
    // epoch seconds, after the 14-character name "vg_ws_session=".
    ASSERT_EQ(s.status, 204) << s.body;
    ASSERT_EQ(s.setCookies.size(), 1u);
    const std::string& sc = s.setCookies[0];
    const auto semi = sc.find(';');
    const std::string cookie = sc.substr(0, semi);
    EXPECT_EQ(sc.substr(semi), "; Path=/ws; Max-Age=900; HttpOnly; Secure; SameSite=Strict");
    ASSERT_EQ(cookie.rfind("vg_ws_session=", 0), 0u);
    const long expiry = std::stol(cookie.substr(14));
    // Five seconds of slack on now plus 900 agree with Max-Age.
    EXPECT_NEAR(expiry, static_cast<long>(std::time(nullptr)) + 900, 5);

    // Twenty events from trap touches in TEST mode (recorded, nobody banned).
    setMode("TEST");
    const std::string src = NodeBridge::outsideAddr(5);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(touchTcp(src, kNodeAddr, kTrapPort, "snap-" + std::to_string(i) + "\n"));
    // Each connection runs on one of the I/O threads, so the touches may be recorded in any
    // order: wait for all twenty; the snapshot must then match the history's own order.
    ASSERT_TRUE(vgtest::pollUntil([&] {
        auto ev = getJson("/api/events");
        if (!ev.is_array()) return false;
        int snaps = 0;
        for (const auto& e : ev) snaps += e["payload"].get<std::string>().rfind("snap-", 0) == 0;
        return snaps == 20;
    })) << getJson("/api/events").dump();
    // After the wait, all twenty touches are in the history, so it holds at least fifteen entries
    // and the slice of the last fifteen is valid.
    auto events = getJson("/api/events");
    const json last15(events.end() - 15, events.end());

    // The first six messages are the snapshot, in the fixed order traps, bans, ifaces, peers,
    // mode, events, each ending in a newline. Its events entry must equal the history's last
    // fifteen in the same order.
    auto ws = WsClient::connect(operatorEp(), cookie, kOrigin);
    ASSERT_TRUE(ws->open()) << ws->handshakeStatus() << " " << ws->refusalBody();
    ASSERT_TRUE(ws->waitFor([](const auto& m) { return m.size() >= 6; }, 10s));
    auto msgs = ws->messages();
    std::vector<std::string> types;
    for (size_t i = 0; i < 6; ++i) {
        types.push_back(messageType(msgs[i].text));
        EXPECT_EQ(msgs[i].text.back(), '\n');
    }
    EXPECT_EQ(types, (std::vector<std::string>{"traps", "bans", "ifaces", "peers", "mode", "events"}));
    auto data = [&](size_t i) { return json::parse(msgs[i].text)["data"]; };
    EXPECT_TRUE(data(0).contains(std::to_string(kTrapPort)));
    EXPECT_TRUE(data(3).is_null()) << "no mesh running";
    EXPECT_EQ(data(4), json({{"mode", "TEST"}}));
    EXPECT_EQ(data(5), last15);
}

// Only an unexpired cookie that expires within the 900-second lifetime, sent with the exact https
// origin, upgrades with 101. Every other case gives 401 with the body "unauthorized\n".
TEST_F(ConsoleE2E, FeedRefusesMissingOrExpiredSessionsAndForeignOrigins) {
    const int64_t now = std::time(nullptr);
    struct Case {
        const char* what;
        std::string cookie, origin;
        int status;
    };
    const Case cases[] = {
        {"valid", sessionCookie(now + 600), kOrigin, 101},
        {"no cookie", "", kOrigin, 401},
        {"expired a second ago", sessionCookie(now - 1), kOrigin, 401},
        {"longer than 900 s", sessionCookie(now + 1000), kOrigin, 401},
        {"foreign origin", sessionCookie(now + 600), "https://evil.example", 401},
        {"http origin", sessionCookie(now + 600), "http://198.51.100.1:8443", 401},
        {"no origin", sessionCookie(now + 600), "", 401},
    };
    for (const auto& c : cases) {
        auto ws = WsClient::connect(operatorEp(), c.cookie, c.origin);
        EXPECT_EQ(ws->handshakeStatus(), c.status) << c.what << " " << ws->refusalBody();
        if (c.status == 401) {
            EXPECT_EQ(ws->refusalBody(), "unauthorized\n") << c.what;
        }
    }
}

// Three clients connect and each waits for five snapshot messages. The LOCKDOWN change must then
// reach every client as one exact message, searched after those five. The mode goes back to TEST
// at the end for later tests.
TEST_F(ConsoleE2E, ModeChangeReachesEveryClient) {
    setMode("TEST");
    const std::string cookie = sessionCookie(std::time(nullptr) + 600);
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(WsClient::connect(operatorEp(), cookie, kOrigin));
        ASSERT_TRUE(clients.back()->open());
        ASSERT_TRUE(clients.back()->waitFor([](const auto& m) { return m.size() >= 5; }, 10s));
    }
    setMode("LOCKDOWN");
    const std::string want = "{\"type\":\"mode\",\"data\":{\"mode\":\"LOCKDOWN\"}}\n";
    for (auto& c : clients) {
        EXPECT_TRUE(c->waitFor(
            [&](const auto& m) { return std::any_of(m.begin() + 5, m.end(), [&](const auto& x) { return x.text == want; }); },
            5s));
    }
    setMode("TEST");
}

TEST_F(ConsoleE2E, StalledClientIsDroppedWhileAnotherKeepsReceiving) {
    setMode("TEST");
    const std::string cookie = sessionCookie(std::time(nullptr) + 600);
    // The paused client does not read and has a 4096-byte receive buffer, so its socket fills
    // quickly while the other client keeps reading.
    auto stalled = WsClient::connect(operatorEp(), cookie, kOrigin, /*paused=*/true, /*recvBuffer=*/4096);
    auto live = WsClient::connect(operatorEp(), cookie, kOrigin);
    ASSERT_TRUE(stalled->open() && live->open());
    // Looks in the node's namespace for an established connection whose destination port is the
    // paused client's local port, which is the node's side of that connection.
    auto established = [&] {
        return vgtest::shellOutput(net_->inNode(0, "ss -tnH state established '( dport = :" +
                                                       std::to_string(stalled->localPort()) + " )'"))
                   .find(kNodeAddr) != std::string::npos;
    };
    ASSERT_TRUE(established());

    // Each touch is one event broadcast of about 500 bytes with a 200-byte payload. Paced so
    // that fewer messages than the per-client queue bound (1024) are ever waiting: the stalled
    // client can only be dropped by the one-second write deadline, once its socket buffers
    // are full.
    const std::string src = NodeBridge::outsideAddr(6);
    // 800 touches with a 4 ms pause take at least 3.2 s. Every twentieth touch checks whether the
    // paused connection is gone and records the first time it is; a default time point means not
    // yet dropped.
    const int n = 800;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point droppedAt{};
    for (int i = 0; i < n; ++i) {
        touchTcp(src, kNodeAddr, kTrapPort, "flood-" + std::to_string(i) + "-" + std::string(190, 'x'));
        std::this_thread::sleep_for(4ms);
        if (i % 20 == 0 && droppedAt == std::chrono::steady_clock::time_point{} && !established())
            droppedAt = std::chrono::steady_clock::now();
    }
    const auto sent = std::chrono::steady_clock::now();
    auto floodSeen = [&](const auto& m) {
        return std::count_if(m.begin(), m.end(), [](const auto& x) { return x.text.find("flood-") != std::string::npos; });
    };
    // The reading client must receive every flood message within 15 s of the last touch.
    EXPECT_TRUE(live->waitFor([&](const auto& m) { return floodSeen(m) >= n; }, 15s))
        << "live client got " << floodSeen(live->messages()) << " of " << n;
    const auto flood = std::chrono::duration_cast<std::chrono::milliseconds>(sent - start);
    // A loaded machine may fill the stalled client's buffers late in the flood; the write
    // then waiting one second ends it shortly after.
    if (droppedAt == std::chrono::steady_clock::time_point{} && vgtest::pollUntil([&] { return !established(); }, 2500ms))
        droppedAt = std::chrono::steady_clock::now();
    ASSERT_NE(droppedAt, std::chrono::steady_clock::time_point{})
        << "stalled client still connected after a " << flood.count() << " ms flood";
    const auto dropAfter = std::chrono::duration_cast<std::chrono::milliseconds>(droppedAt - start);
    // The flood's length and the drop time go into the test report as properties.
    RecordProperty("flood_ms", static_cast<int>(flood.count()));
    RecordProperty("stalled_dropped_after_ms", static_cast<int>(dropAfter.count()));
    // The live client saw every message in step with the flood, not after a one-second stall
    // per broadcast (which would put it minutes behind): its last flood message came soon
    // after the last touch.
    const auto msgs = live->messages();
    auto lastFlood = std::find_if(msgs.rbegin(), msgs.rend(), [](const auto& x) { return x.text.find("flood-") != std::string::npos; });
    ASSERT_NE(lastFlood, msgs.rend());
    // at is the time the message arrived.
    EXPECT_LT(lastFlood->at - sent, 3s);

    // Reading again, the stalled client finds its connection ended short of the flood.
    stalled->resume();
    // After resuming, the client reads what was buffered and then finds the connection ended,
    // having seen fewer flood messages than were sent.
    EXPECT_TRUE(vgtest::pollUntil([&] { return stalled->ended(); }));
    EXPECT_LT(floodSeen(stalled->messages()), n);
}

// Each console change must reach an open feed as a message of its type, in the order the changes
// were made.
TEST_F(ConsoleE2E, EveryChangeReachesTheFeed) {
    setMode("TEST");
    auto ws = WsClient::connect(operatorEp(), sessionCookie(std::time(nullptr) + 600), kOrigin);
    ASSERT_TRUE(ws->open());
    ASSERT_TRUE(ws->waitFor([](const auto& m) { return m.size() >= 5; }, 10s));
    // seen counts the messages already checked. expectMessage moves it past each match, so each
    // expectation can match only messages after the previous match.
    size_t seen = ws->messages().size();
    // Waits for a message of this type, after those already looked at, whose data satisfies pred.
    auto expectMessage = [&](const std::string& type, const std::function<bool(const json&)>& pred) {
        bool found = ws->waitFor(
            [&](const auto& m) {
                for (size_t i = seen; i < m.size(); ++i) {
                    auto j = json::parse(m[i].text, nullptr, false);
                    if (j.is_object() && j["type"] == type && pred(j["data"])) {
                        seen = i + 1;
                        return true;
                    }
                }
                return false;
            },
            5s);
        return found;
    };
    const std::string a = NodeBridge::outsideAddr(7), b = NodeBridge::outsideAddr(8),
                      touch = NodeBridge::outsideAddr(9);
    const std::string port = std::to_string(kTrapPort);

    post("/api/ban", json{{"ip", a}, {"reason", "feed"}}.dump());
    // Ban messages carry the whole ban map. Each step is judged by whether the address is a key,
    // and the extension by its expiry.
    EXPECT_TRUE(expectMessage("bans", [&](const json& d) { return d.contains(a); })) << "manual ban";
    post("/api/ban/extend", json{{"ip", a}, {"permanent", true}}.dump());
    EXPECT_TRUE(expectMessage("bans", [&](const json& d) { return d.value(a, "") == "9999-12-31T23:59:59Z"; }))
        << "extension";
    post("/api/ban/release", json{{"ip", a}}.dump());
    EXPECT_TRUE(expectMessage("bans", [&](const json& d) { return !d.contains(a); })) << "release";
    post("/api/ban", json{{"ip", b}, {"reason", "feed"}}.dump());
    EXPECT_TRUE(expectMessage("bans", [&](const json& d) { return d.contains(b); }));
    post("/api/allow", json{{"ip", b}}.dump());
    EXPECT_TRUE(expectMessage("bans", [&](const json& d) { return !d.contains(b); })) << "allow";

    post("/api/trap", json{{"port", port}, {"banner", "feed-banner"}}.dump());
    EXPECT_TRUE(expectMessage("traps", [&](const json& d) { return d[port]["banner"] == "feed-banner"; })) << "trap";
    // The banner is set back to the config's value without waiting, leaving the trap as later
    // tests expect it.
    post("/api/trap", json{{"port", port}, {"banner", "hello"}}.dump());

    post("/api/iface", json{{"name", NodeBridge::kSpareIf}, {"enable", true}}.dump());
    EXPECT_TRUE(expectMessage("ifaces", [&](const json& d) {
        return d.is_array() && std::any_of(d.begin(), d.end(), [&](const json& i) {
                   return i["name"] == NodeBridge::kSpareIf && i["mode"] == "enforce";
               });
    })) << "interface";
    // The spare interface is detached again so that later tests find it as it was at start.
    post("/api/iface", json{{"name", NodeBridge::kSpareIf}, {"enable", false}}.dump());

    ASSERT_TRUE(touchTcp(touch, kNodeAddr, kTrapPort, "feed-touch\n"));
    // A trap touch reaches the feed with the singular type "event", carrying the touching address
    // and the type TRAP.
    EXPECT_TRUE(expectMessage("event", [&](const json& d) { return d["attacker"] == touch && d["type"] == "TRAP"; }))
        << "trap event";
}

// Stops the suite's node: keep it last.
TEST_F(ConsoleE2E, StopsPromptlyWithOpenFeedClients) {
    // With a feed client open, the node must exit with status 0 within 4 s of SIGTERM, end that
    // client's connection, and leave no XDP program on its interface.
    auto ws = WsClient::connect(operatorEp(), sessionCookie(std::time(nullptr) + 600), kOrigin);
    ASSERT_TRUE(ws->open());
    ASSERT_TRUE(ws->waitFor([](const auto& m) { return m.size() >= 5; }, 10s));
    const auto start = std::chrono::steady_clock::now();
    node_->signal(SIGTERM);
    auto r = node_->wait(15s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << node_->err();
    // An upgraded connection is closed at once, not waited for until the 5 s grace ends.
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(vgtest::pollUntil([&] { return ws->ended(); }, 2s));
    EXPECT_EQ(
        vgtest::shellOutput(net_->node(0).ip(std::string("link show ") + NodeBridge::kNodeIf)).find("xdp"),
        std::string::npos)
        << "filter left attached";
}

}  // namespace
