// REST handlers against a fake operator interface: the order of checks, bodies, CSV export, bans, mode,
// traps and interfaces.
#include <gtest/gtest.h>

#include "console/events_csv.hpp"
#include "console/live_feed.hpp"
#include "console/rest_common.hpp"
#include "console/rest_handlers.hpp"
#include "core/log.hpp"

namespace vg::console {
namespace {

using namespace std::chrono_literals;
// Admin token placed in the config by SetUp; the call helper sends it by default.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// The node behind the operator interface, as plain tables; the ban engine's own rules
// (cleaning keys, never shortening) are tested with the engine.
// A mesh whose health the test sets.
struct FakeMesh : NullMeshControl {
    MeshHealth h;
    // Returns whatever health a test placed in h.
    MeshHealth health() const override { return h; }
};

// Keeps the node's state as plain tables and lists, and records each change call so tests can
// assert on it.
struct FakeNode : OperatorControl {
    FakeMesh fakeMesh;
    std::string cluster;
    MeshControl& mesh() override { return fakeMesh; }
    const MeshControl& mesh() const override { return fakeMesh; }
    std::string clusterId() const override { return cluster; }

    std::vector<Event> events;
    std::map<std::string, BanTime> bans;
    std::map<std::string, BanMeta> meta;
    std::set<std::string> notInKernel;
    std::set<std::string> overrides;
    std::vector<BanRequest> triggered;
    std::vector<std::string> released, allowed, started, stopped, armed;
    int modeCode = 0;
    int saves = 0;
    std::map<std::string, std::string> ifaceModes;
    std::vector<HostIfaceEntry> hostIfaces;

    // Keeps the newest limit events when limit is positive, for example 5 events with limit 1 keep
    // only the last; zero or less keeps them all.
    std::vector<Event> snapshotEvents(long limit) const override {
        auto e = events;
        if (limit > 0 && e.size() > static_cast<size_t>(limit)) e.erase(e.begin(), e.end() - limit);
        return e;
    }
    size_t eventCount() const override { return events.size(); }
    // A null filter keeps every ban; the handler passes a filter, which is how allow overrides
    // disappear from the list.
    std::map<std::string, BanTime> banList(const std::function<bool(const std::string&)>& keep) override {
        std::map<std::string, BanTime> out;
        for (const auto& [ip, t] : bans)
            if (!keep || keep(ip)) out[ip] = t;
        return out;
    }
    size_t banCount() const override { return bans.size(); }
    std::optional<BanMeta> banMetaFor(const std::string& ip) const override {
        auto it = meta.find(ip);
        return it == meta.end() ? std::nullopt : std::optional(it->second);
    }
    std::set<std::string> bansNotInKernel() const override { return notInKernel; }
    void triggerBan(const BanRequest& r) override { triggered.push_back(r); }
    // A missing key starts as a default BanTime, so max gives wanted; an existing later expiry
    // wins, so a 10h ban asked for 60s stays at 10h.
    BanTime extendBan(const std::string& ip, BanTime wanted) override {
        auto& t = bans[ip];
        t = std::max(t, wanted);
        return t;
    }
    void releaseBan(const std::string& ip) override {
        released.push_back(ip);
        bans.erase(ip);
    }
    bool hasAllowOverride(const std::string& ip) const override { return overrides.contains(ip); }
    // Records only the address; the note, duration and flag are ignored.
    void allowIP(const std::string& ip, const std::string&, std::chrono::seconds, bool) override {
        allowed.push_back(ip);
    }
    int mode() const override { return modeCode; }
    void setMode(int m) override { modeCode = m; }
    void startTrap(const std::string& p) override { started.push_back(p); }
    void stopTrap(const std::string& p) override { stopped.push_back(p); }
    // Records arming only, so tests can show that disarming sends nothing.
    void armWatchdog(const std::string& p, bool on) override {
        if (on) armed.push_back(p);
    }
    bool saveConfig() override {
        ++saves;
        return true;
    }
    std::string ifaceMode(const std::string& n) const override {
        auto it = ifaceModes.find(n);
        return it == ifaceModes.end() ? "" : it->second;
    }
    Status applyInterfaceMode(const std::string& n, const std::string& m) override {
        // The fixed failure for "bad0" lets a test check that the handler returns this text with
        // 500.
        if (n == "bad0") return Error{"interface bad0 not found"};
        ifaceModes[n] = m;
        return {};
    }
    Result<std::vector<HostIfaceEntry>> listInterfaces() const override { return hostIfaces; }
};

class RestTest : public ::testing::Test {
protected:
    void SetUp() override {
        Config c;
        c.admin_token = kToken;
        c.bind_ip = "10.0.0.1";
        // Trap 22 is an enabled TCP trap with a banner, and 53 is a disabled UDP trap; the trap
        // and health tests build on these.
        c.traps["22"] = TrapState{true, false, false, "", "SSH-2.0", "tcp", 0};
        c.traps["53"] = TrapState{false, false, false, "", "", "udp", 0};
        config_.update([&](Config& cur) { cur = c; });
        ctx_.config = &config_;
        ctx_.clock = &clock_;
        // The manual clock never moves, so uptime is always 42 seconds.
        ctx_.startedAt = clock_.now() - 42s;
        ctx_.node = &node_;
        // Only "t13d_bad" gets a label, which the ban meta and CSV answers report as ja4_label.
        ctx_.labels.ja4 = [](std::string_view v) { return v == "t13d_bad" ? std::string("scanner") : std::string(); };
        ctx_.labels.ja3 = [](std::string_view) { return std::string(); };
    }

    // By default only the token is sent and there is no Origin, and changes still succeed, so a
    // missing origin passes while a foreign one is refused.
    net::HttpResponse call(void (*h)(const net::HttpRequest&, net::HttpResponse&, const RestContext&),
                           std::string method, std::string body = "", std::string query = "",
                           net::HeaderList extra = {{"X-Vellgrid-Token", kToken}}) {
        net::HttpRequest req;
        req.method = std::move(method);
        req.body = std::move(body);
        req.rawQuery = std::move(query);
        req.headers = std::move(extra);
        req.headers.emplace_back("Host", "node:8443");
        net::HttpResponse res;
        h(req, res, ctx_);
        return res;
    }

    ConfigStore config_;
    ManualClock clock_;
    RestContext ctx_;
    FakeNode node_;
};

TEST_F(RestTest, PostEndpointsCheckTokenMethodOriginThenBody) {
    using H = void (*)(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
    const H posts[] = {apiBan, apiBanExtend, apiBanRelease, apiAllow, apiTrapToggle, apiIfaceToggle};
    const net::HeaderList good = {{"X-Vellgrid-Token", kToken}, {"Origin", "https://node:8443"}};
    const net::HeaderList evil = {{"X-Vellgrid-Token", kToken}, {"Origin", "https://evil.example"}};
    for (H h : posts) {
        // No token, so 401 comes first, ahead of the wrong method.
        EXPECT_EQ(call(h, "GET", "", "", {{"Origin", "https://evil.example"}}).status, 401);
        EXPECT_EQ(call(h, "GET", "", "", evil).status, 405);
        // An empty object from a foreign origin is refused before the body is read.
        EXPECT_EQ(call(h, "POST", "{}", "", evil).status, 403);
        auto bad = call(h, "POST", "{\"ip\":", "", good);
        EXPECT_EQ(bad.status, 400);
        EXPECT_EQ(bad.body, "bad request\n");
        EXPECT_EQ(call(h, "POST", "[1]", "", good).status, 400);
    }
    // A body over its cap reads as malformed.
    net::HttpRequest big;
    big.method = "POST";
    big.headers = good;
    big.headers.emplace_back("Host", "node:8443");
    big.body = "{\"ip\":\"192.0.2.1\"}";
    // The body is valid, yet the oversize flag alone makes it a 400, and no ban is triggered.
    big.bodyTooLarge = true;
    net::HttpResponse res;
    apiBan(big, res, ctx_);
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(node_.triggered.empty());
}

TEST_F(RestTest, ManualBanUsesTheModeDurationAndCleansTheAddress) {
    // Mode 1 is ENFORCE in the health answers, and manual bans there last 5h.
    node_.modeCode = 1;
    // Spaces, inner quotes and the IPv4-mapped prefix are stripped, and text after the closing
    // brace is ignored.
    auto res = call(apiBan, "POST", R"({"ip":" \"::ffff:192.0.2.9\" ","reason":""} trailing text is not read)");
    EXPECT_EQ(res.body, "{\"ok\":true}\n");
    ASSERT_EQ(node_.triggered.size(), 1u);
    const auto& b = node_.triggered[0];
    EXPECT_EQ(b.ip, "192.0.2.9");
    // The target is the node's bind_ip, and an empty reason becomes "manual block".
    EXPECT_EQ(b.target_ip, "10.0.0.1");
    EXPECT_EQ(b.target, "manual");
    EXPECT_EQ(b.category, "MANUAL");
    EXPECT_EQ(b.reason, "manual block");
    EXPECT_EQ(b.interface, "ui");
    EXPECT_EQ(b.duration, 5h);
    EXPECT_EQ(call(apiBan, "POST", R"({"ip":"  "})").status, 400);
    EXPECT_EQ(call(apiBan, "POST", R"({"ip":5})").status, 400);
}

TEST_F(RestTest, ExtendNeverShortensAndKeepsPermanentBans) {
    const TimePoint now = clock_.now();
    node_.bans["192.0.2.1"] = permanentBanExpiry();
    node_.bans["192.0.2.2"] = now + 10h;
    auto perm = call(apiBanExtend, "POST", R"({"ip":"192.0.2.1","ttl_seconds":60})");
    // A permanent ban keeps its expiry and reports the far-future time instead of being cut to
    // 60s.
    EXPECT_EQ(perm.body, "{\"ok\":true,\"expires\":\"9999-12-31T23:59:59Z\"}\n");
    EXPECT_EQ(node_.bans["192.0.2.1"], permanentBanExpiry());
    call(apiBanExtend, "POST", R"({"ip":"192.0.2.2","ttl_seconds":60})");
    EXPECT_EQ(node_.bans["192.0.2.2"], now + 10h);
    // In mode 0 (TEST) an address with no ban gets a new one, defaulting to 60s.
    call(apiBanExtend, "POST", R"({"ip":"192.0.2.3"})");  // not banned: created, TEST default 60 s
    EXPECT_EQ(node_.bans["192.0.2.3"], now + 60s);
    call(apiBanExtend, "POST", R"({"ip":"192.0.2.2","permanent":true})");
    EXPECT_EQ(node_.bans["192.0.2.2"], permanentBanExpiry());
    // A fractional ttl is refused instead of rounded.
    EXPECT_EQ(call(apiBanExtend, "POST", R"({"ip":"192.0.2.2","ttl_seconds":1.5})").status, 400);
}

TEST_F(RestTest, BanListHidesAllowOverridesAndMetaHidesExpiredBans) {
    const TimePoint now = clock_.now();
    node_.bans["192.0.2.1"] = now + 1h;
    node_.bans["192.0.2.2"] = now + 1h;
    // The list still shows an expired entry that has not been cleaned, but the meta answer leaves
    // it out.
    node_.bans["192.0.2.3"] = now - 1s;  // expired, not yet cleaned
    node_.overrides.insert("192.0.2.2");
    node_.meta["192.0.2.1"] = BanMeta{"t13d_bad", "", "trap", "TRAP"};
    node_.bans["192.0.2.4"] = now + 1h;
    // Entries the kernel refused show in_kernel false in the meta answer.
    node_.notInKernel.insert("192.0.2.4");  // the kernel map refused it
    auto list = call(apiBans, "GET");
    EXPECT_NE(list.body.find("\"192.0.2.1\""), std::string::npos);
    EXPECT_NE(list.body.find("\"192.0.2.3\""), std::string::npos);
    EXPECT_EQ(list.body.find("192.0.2.2"), std::string::npos);
    auto meta = call(apiBansMeta, "GET");
    EXPECT_NE(meta.body.find("\"192.0.2.1\":{\"expires\":"), std::string::npos);
    // Labels come from the context's label functions, so the JA4 value gets "scanner" and an empty
    // JA3 gets an empty label.
    EXPECT_NE(meta.body.find("\"ja4\":\"t13d_bad\",\"ja4_label\":\"scanner\",\"ja3\":\"\",\"ja3_label\":\"\","
                             "\"reason\":\"trap\",\"category\":\"TRAP\",\"in_kernel\":true}"),
              std::string::npos);
    EXPECT_NE(meta.body.find("\"192.0.2.4\":{\"expires\":"), std::string::npos);
    EXPECT_NE(meta.body.find("\"category\":\"\",\"in_kernel\":false}"), std::string::npos) << meta.body;
    EXPECT_EQ(meta.body.find("192.0.2.3"), std::string::npos) << "expired entries left out";
    EXPECT_EQ(meta.body.find("192.0.2.2"), std::string::npos);
    // Reading bans needs the token as well.
    EXPECT_EQ(call(apiBans, "GET", "", "", {}).status, 401);
}

TEST_F(RestTest, ReleaseAndAllowReachEveryStore) {
    node_.bans["192.0.2.5"] = clock_.now() + 1h;
    EXPECT_EQ(call(apiBanRelease, "POST", R"({"ip":"192.0.2.5"})").status, 200);
    EXPECT_EQ(node_.released, std::vector<std::string>{"192.0.2.5"});

    std::vector<std::string> lines;
    Logger::setCapture([&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(call(apiAllow, "POST", "").status, 400);
    // An empty body is refused without a log line.
    EXPECT_TRUE(lines.empty()) << "an empty body is not logged";
    // Unlike apiBan, apiAllow refuses text after the object and logs the body, escaped and quoted.
    EXPECT_EQ(call(apiAllow, "POST", R"({"ip":"1.2.3.4"} x)").status, 400);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[ALLOW] decode error: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" body=\"{\\\"ip\\\":\\\"1.2.3.4\\\"} x\"")) << lines[0];
    EXPECT_EQ(call(apiAllow, "POST", R"({"ip":" \"19\\2.0.2.7\" "})").status, 200);
    Logger::setCapture({});
    EXPECT_EQ(node_.allowed, std::vector<std::string>{"192.0.2.7"});
    EXPECT_EQ(lines.back(), "[ALLOW] ip=192.0.2.7 allow_request=ok");
}

TEST_F(RestTest, ALeadingByteOrderMarkIsASyntaxError) {
    const std::string bom = "\xEF\xBB\xBF";
    using H = void (*)(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
    // A leading byte order mark makes each of these bodies invalid JSON, so nothing changes in any
    // store.
    for (H h : {apiBan, apiBanExtend, apiBanRelease, apiAllow})
        EXPECT_EQ(call(h, "POST", bom + R"({"ip":"192.0.2.1"})").status, 400);
    EXPECT_TRUE(node_.triggered.empty());
    EXPECT_TRUE(node_.allowed.empty());
    EXPECT_TRUE(node_.bans.empty());
    EXPECT_TRUE(node_.released.empty());
}

TEST_F(RestTest, BanExtendAndAllowRefuseWhatIsNotAnAddressButReleaseRemovesOldKeys) {
    using H = void (*)(const net::HttpRequest&, net::HttpResponse&, const RestContext&);
    // Each is refused: not an address, out of range, a CIDR, an unspecified address, or one
    // holding a NUL character.
    const std::string notAddresses[] = {R"("not-an-ip")", R"("999.1.1.1")", R"("192.0.2.12/24")",
                                        R"("0.0.0.0/0")", R"("0.0.0.0")", R"("::")",
                                        R"("192.0.2.1\u0000")", R"("192.0.2.1\u0000x")"};
    for (H h : {apiBan, apiBanExtend, apiAllow}) {
        for (const auto& ip : notAddresses) {
            auto res = call(h, "POST", "{\"ip\":" + ip + "}");
            EXPECT_EQ(res.status, 400) << ip;
            EXPECT_EQ(res.body, "bad request\n");
        }
    }
    EXPECT_TRUE(node_.triggered.empty());
    EXPECT_TRUE(node_.bans.empty());
    EXPECT_TRUE(node_.allowed.empty());

    // Keys stored before this check existed can still be released, and the log stays clean.
    node_.bans[std::string("bad\0key\x01", 8)] = clock_.now() + 1h;
    std::vector<std::string> lines;
    Logger::setCapture([&](const std::string& l) { lines.push_back(l); });
    // Release still matches an old key with control bytes, and the log line turns each such byte
    // into '.'.
    EXPECT_EQ(call(apiBanRelease, "POST", R"({"ip":"bad\u0000key\u0001"})").status, 200);
    Logger::setCapture({});
    EXPECT_TRUE(node_.bans.empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[BAN] release ip=bad.key.");
}

TEST_F(RestTest, ModeReadsWithoutTokenAndChangesOnlyOnExactNames) {
    // Reading the mode needs no token, but changing it does.
    EXPECT_EQ(call(apiMode, "GET", "", "", {}).body, "{\"mode\":\"TEST\"}\n");
    EXPECT_EQ(call(apiMode, "POST", R"({"mode":"ENFORCE"})", "", {}).status, 401);
    // Lowercase "enforce" does not match and is not an error; the answer just shows the unchanged
    // TEST.
    EXPECT_EQ(call(apiMode, "POST", R"({"mode":"enforce"})").body, "{\"mode\":\"TEST\"}\n");
    // PUT is accepted as well; LOCKDOWN is stored as code 2.
    EXPECT_EQ(call(apiMode, "PUT", R"({"mode":"LOCKDOWN"})").body, "{\"mode\":\"LOCKDOWN\"}\n");
    EXPECT_EQ(node_.modeCode, 2);
    EXPECT_EQ(call(apiMode, "POST", "nope").status, 400);
    auto health = call(apiHealth, "GET", "", "", {});
    EXPECT_EQ(health.status, 200);
    EXPECT_TRUE(health.body.starts_with("{\"status\":\"ok\",\"node\":\"\",\"mode\":\"LOCKDOWN\",\"enforce_allowed\":true,"));
    // peer_online is 1 with no peers, so the count includes this node.
    EXPECT_NE(health.body.find("\"uptime_s\":42,\"peer_total\":0,\"peer_online\":1,"), std::string::npos);
}

TEST_F(RestTest, EventsCsvQueryErrorsFilterAndLimit) {
    for (int i = 0; i < 4; ++i) {
        Event e;
        // The timestamps run from 14:03:00+02:00 to 14:03:03+02:00, one second apart.
        e.timestamp = "2025-03-01T14:03:0" + std::to_string(i) + "+02:00";
        e.attacker = "192.0.2." + std::to_string(i);
        node_.events.push_back(e);
    }
    Event broken;
    // A time that cannot be parsed is kept in the full export with empty date and time cells.
    broken.timestamp = "yesterday";
    broken.attacker = "192.0.2.99";
    node_.events.push_back(broken);
    struct Case {
        const char* query;
        int status;
        const char* body;
    } errors[] = {
        {"limit=0", 400, "invalid limit\n"},
        {"limit=abc", 400, "invalid limit\n"},
        {"limit=-3", 400, "invalid limit\n"},
        {"since=2025-01-01", 400, "invalid since\n"},
        {"until=soon", 400, "invalid until\n"},
    };
    for (const auto& c : errors) {
        auto res = call(apiEventsCSV, "GET", "", c.query);
        EXPECT_EQ(res.status, c.status) << c.query;
        EXPECT_EQ(res.body, c.body) << c.query;
    }
    auto all = call(apiEventsCSV, "GET");
    EXPECT_EQ(all.header("Content-Type"), "text/csv");
    EXPECT_EQ(all.header("Content-Disposition"), "attachment; filename=\"vellgrid_events.csv\"");
    EXPECT_NE(all.body.find("\n,,,192.0.2.99,"), std::string::npos) << "unparsable time kept unfiltered";
    EXPECT_NE(all.body.find("\n2025-03-01,14:03:00+02:00,,192.0.2.0,"), std::string::npos);
    // since 12:03:01Z equals 14:03:01+02:00 and %2B decodes to '+', so events 1 to 3 match; the
    // unparsable one is dropped, and limit 1 keeps only the newest, 192.0.2.3.
    auto filtered = call(apiEventsCSV, "GET", "", "since=2025-03-01T12:03:01Z&until=2025-03-01T14:03:03%2B02:00&limit=1");
    EXPECT_EQ(filtered.body.find("192.0.2.99"), std::string::npos);
    EXPECT_EQ(filtered.body.find("192.0.2.2"), std::string::npos) << "only the newest within limit";
    EXPECT_NE(filtered.body.find("192.0.2.3"), std::string::npos);
    node_.events.clear();
    // With no events the export is the header row alone.
    EXPECT_EQ(call(apiEventsCSV, "GET").body,
              "DATE,TIME,ACTION,SRC_IP,DST_IP,DST_PORT,SERVICE,NODE,INTERFACE,JA4,JA3,BAN_SOURCE,DETAILS,PAYLOAD\n");
    // The JSON events list answers null when there are no events.
    EXPECT_EQ(call(apiEvents, "GET").body, "null\n");
}

TEST(EventsCsvTest, CellsQuotingAndDetails) {
    struct Cell {
        std::string in, out;
    } cells[] = {
        {"=SUM(A1)", "\"\t=SUM(A1)\""},
        {" -5", "\"\t -5\""},
        {"@x", "\"\t@x\""},
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {" lead", "\" lead\""},
        {"\\.", "\"\\.\""},
        {"1-2", "1-2"},
    };
    for (const auto& c : cells) {
        std::string out;
        appendCsvField(out, csvSafeCell(c.in));
        EXPECT_EQ(out, c.out) << c.in;
    }
    Event e;
    e.interface = "xdp";
    e.entropy = 3.14159;
    e.payload = "action=drop proto=tcp";
    // For an xdp event the payload is added after the labels, iface and an entropy rounded to 2
    // places, and the flag reports that it moved into the details.
    auto [d1, moved1] = csvDetails(e, "scanner", "old");
    EXPECT_EQ(d1, "ja4_label=scanner ja3_legacy_label=old iface=xdp entropy=3.14 action=drop proto=tcp");
    EXPECT_TRUE(moved1);
    e.interface = "trap";
    // For a trap event the payload stays out of the details and the flag is false.
    auto [d2, moved2] = csvDetails(e, "", "");
    EXPECT_EQ(d2, "iface=trap entropy=3.14");
    EXPECT_FALSE(moved2);
    Event bare;
    bare.interface = "xdp";
    bare.payload = "action=";
    // A zero entropy is omitted, while an xdp payload is still added.
    auto [d3, moved3] = csvDetails(bare, "", "");
    EXPECT_EQ(d3, "iface=xdp action=");
    EXPECT_TRUE(moved3);
    // A Z zone becomes +00:00, other offsets are kept, and a date with no time gives an empty
    // pair.
    EXPECT_EQ(csvDateTime("2025-03-01T14:03:07Z"), (std::pair<std::string, std::string>{"2025-03-01", "14:03:07+00:00"}));
    EXPECT_EQ(csvDateTime("2025-03-01T23:30:00-05:30"), (std::pair<std::string, std::string>{"2025-03-01", "23:30:00-05:30"}));
    EXPECT_EQ(csvDateTime("2025-03-01"), (std::pair<std::string, std::string>{}));
}

TEST_F(RestTest, TrapToggleChangesOnlyWhatTheBodyNames) {
    auto same = call(apiTrapToggle, "POST", R"({"port":"22"})");
    // A body naming only the port changes nothing, yet it still saves and answers the trap's
    // current values.
    EXPECT_EQ(same.body, "{\"enabled\":true,\"banner\":\"SSH-2.0\",\"watchdog\":false}\n");
    EXPECT_EQ(node_.saves, 1);
    EXPECT_TRUE(node_.started.empty() && node_.stopped.empty());
    // A port with no configured trap gets 404.
    EXPECT_EQ(call(apiTrapToggle, "POST", R"({"port":"2222"})").status, 404);
    auto on = call(apiTrapToggle, "POST", R"({"port":"53","enabled":true,"banner":"x"})");
    EXPECT_EQ(on.body, "{\"enabled\":true,\"banner\":\"x\",\"watchdog\":false}\n");
    // Enabling trap 53 starts its listener and stores the new banner.
    EXPECT_EQ(node_.started, std::vector<std::string>{"53"});
    call(apiTrapToggle, "POST", R"({"port":"22","enabled":false})");
    EXPECT_EQ(node_.stopped, std::vector<std::string>{"22"});
    auto traps = call(apiTraps, "GET");
    // The list reports a disabled trap as not running with status "off".
    EXPECT_NE(traps.body.find("\"22\":{\"enabled\":false,\"watchdog\":false,\"proto\":\"tcp\",\"banner\":\"SSH-2.0\","
                              "\"running\":false,\"status\":\"off\"}"),
              std::string::npos);
}

TEST_F(RestTest, TrapToggleArmsTheWatchdogOnlyForADisabledTrap) {
    // 22 is enabled, 53 is not.
    EXPECT_EQ(call(apiTrapToggle, "POST", R"({"port":"22","watchdog":true})").body,
              "{\"enabled\":true,\"banner\":\"SSH-2.0\",\"watchdog\":true}\n");
    // Trap 22 is enabled, so its watchdog flag is only stored; trap 53 with false arms nothing.
    EXPECT_EQ(call(apiTrapToggle, "POST", R"({"port":"53","watchdog":false})").status, 200);
    EXPECT_TRUE(node_.armed.empty());
    // Only a disabled trap with watchdog true is armed, and no listener is started.
    EXPECT_EQ(call(apiTrapToggle, "POST", R"({"port":"53","watchdog":true})").status, 200);
    EXPECT_EQ(node_.armed, std::vector<std::string>{"53"});
    EXPECT_TRUE(node_.started.empty()) << "arming opens no listener";
    // A body with an invalid byte is read, not refused.
    EXPECT_EQ(call(apiTrapToggle, "POST", "{\"port\":\"53\",\"banner\":\"x\xff\"}").body,
              "{\"enabled\":false,\"banner\":\"x\xef\xbf\xbd\",\"watchdog\":true}\n");
}

// The whole health answer: key order, empty lists against null, and the surface figures
// from the interface view (up, not loopback, with addresses, active mode).
TEST_F(RestTest, HealthBodyByteForByte) {
    // Each fixture address is known to parse, so the optional is dereferenced directly.
    auto ip = [](const char* s) { return *parseIP(s); };
    node_.hostIfaces = {
        {"lo", true, true, {ip("127.0.0.1")}},         {"eth0", true, false, {ip("192.0.2.10")}},
        {"eth1", true, false, {ip("198.51.100.4")}},   {"eth2", true, false, {ip("203.0.113.5")}},
        {"off0", true, false, {ip("192.0.2.20")}},     {"down0", false, false, {ip("192.0.2.30")}},
        {"bare0", true, false, {}},
    };
    // Only eth0, eth1 and eth2 are up, not loopback, holding addresses and in enforce mode; off0
    // is off, down0 is down, bare0 has no addresses, and lo is loopback.
    for (const char* n : {"lo", "eth0", "eth1", "eth2", "down0", "bare0"}) node_.ifaceModes[n] = "enforce";
    node_.ifaceModes["off0"] = "off";
    node_.bans = {{"192.0.2.1", clock_.now() + 1h}, {"192.0.2.2", clock_.now() + 1h}};
    node_.events.resize(1);
    node_.modeCode = 1;

    // With no exchange configured the trusted list is [] while the known list is null.
    const std::string unconfigured = call(apiHealth, "GET", "", "", {}).body;
    EXPECT_NE(unconfigured.find("\"corvane_exchange_configured\":false,\"vellgrid_exchange_connected\":false,"
                                "\"vellgrid_exchange_cluster_id\":\"\",\"vellgrid_exchange_trusted_clusters\":[],"
                                "\"vellgrid_exchange_known_clusters\":null,"),
              std::string::npos)
        << unconfigured;

    config_.update([](Config& c) {
        c.node_name = "edge-1";
        c.trusted_mesh_network_enabled = true;
        c.traps["80"] = TrapState{true, false, false, "", "", "tcp", 0};
        c.exchange.enabled = true;
        c.exchange.base_url = "https://exchange.example";
        c.exchange.node_id = "n-1";
        c.exchange.shared_secret = "s";
        // The trusted ids are trimmed, invalid ones dropped, and repeats removed keeping the
        // first, which leaves ["b-1","a"].
        c.exchange.trusted_clusters = {" b-1 ", "bad id!", "a", "b-1"};
    });
    node_.cluster = "c-1";
    MeshHealth& m = node_.fakeMesh.h;
    m.identityEstablished = true;
    m.nodeId = "node_0123456789abcdef0123456789abcdef";
    m.peerTotal = 3;
    // peer_online adds this node: 2 + 1 = 3.
    m.peersOnline = 2;
    // peer_iface_online adds the 3 local surface interfaces: 4 + 3 = 7.
    m.peerIfacesOnline = 4;
    // surface_local is 2 enabled traps × 3 interfaces = 6, and surface_mesh is 10 + 6 = 16.
    m.meshSurface = 10;
    // Reported as threat_mesh 5; blocks_local is the 2 bans.
    m.remoteBanReports = 5;
    m.meshIntelRejected = 1;
    m.rejectionReasons = {{"replay", 1}};
    // Two enabled traps (22, 80) × three active interfaces (eth0, eth1, eth2).
    EXPECT_EQ(call(apiHealth, "POST", "", "", {}).body,
              "{\"status\":\"ok\",\"node\":\"edge-1\",\"mode\":\"ENFORCE\",\"enforce_allowed\":true,"
              "\"node_identity_established\":true,\"node_id\":\"node_0123456789abcdef0123456789abcdef\","
              "\"trusted_network_sharing_enabled\":false,\"trusted_mesh_network_enabled\":true,"
              "\"trusted_network_participation\":true,\"corvane_exchange_enabled\":true,\"corvane_exchange_configured\":true,"
              "\"vellgrid_exchange_connected\":false,\"vellgrid_exchange_cluster_id\":\"c-1\","
              "\"vellgrid_exchange_trusted_clusters\":[\"b-1\",\"a\"],\"vellgrid_exchange_known_clusters\":null,"
              "\"corvane_exchange_status\":\"\",\"corvane_exchange_last_push\":\"\",\"corvane_exchange_last_pull\":\"\","
              "\"corvane_exchange_last_heartbeat\":\"\",\"events\":1,\"bans\":2,\"uptime_s\":42,\"peer_total\":3,"
              "\"peer_online\":3,\"peer_iface_online\":7,\"surface_local\":6,\"surface_mesh\":16,\"blocks_local\":2,"
              "\"blocks_mesh\":0,\"threat_total\":0,\"threat_mesh\":5,\"mesh_intel_received\":0,\"mesh_intel_rejected\":1,"
              "\"mesh_intel_contributed\":0,\"mesh_intel_rejection_reasons\":{\"replay\":1}}\n");
}

TEST_F(RestTest, InterfacesListAndToggle) {
    auto ip = [](const char* s) { return *parseIP(s); };
    node_.hostIfaces = {
        {"lo", true, true, {ip("127.0.0.1")}},
        {"down0", false, false, {ip("192.0.2.1")}},
        {"eth0", true, false, {ip("192.0.2.10"), ip("fe80::1"), ip("2001:db8::1")}},
        {"ll0", true, false, {ip("169.254.3.4")}},
        {"bare0", true, false, {}},
    };
    node_.ifaceModes["eth0"] = "enforce";
    EXPECT_EQ(call(apiIfaces, "GET").body,
              "[{\"name\":\"eth0\",\"ips\":\"192.0.2.10, 2001:db8::1\",\"mode\":\"enforce\",\"is_up\":true,\"is_set\":true},"
              "{\"name\":\"ll0\",\"ips\":\"\",\"mode\":\"\",\"is_up\":true,\"is_set\":false}]\n");
    // Enabling sets enforce mode, and the answer shows the mode that was applied.
    EXPECT_EQ(call(apiIfaceToggle, "POST", R"({"name":"ll0","enable":true})").body, "{\"mode\":\"enforce\"}\n");
    auto fail = call(apiIfaceToggle, "POST", R"({"name":"bad0","enable":true})");
    EXPECT_EQ(fail.status, 500);
    // The node's error text comes back with 500.
    EXPECT_EQ(fail.body, "interface bad0 not found\n");
    // An empty name is refused with 400 before the node is asked.
    EXPECT_EQ(call(apiIfaceToggle, "POST", R"({"name":"","enable":true})").status, 400);
}

}  // namespace
}  // namespace vg::console
