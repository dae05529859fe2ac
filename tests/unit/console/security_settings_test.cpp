// Security settings: allowlist entry normalisation, the POST's steps and their order (what a
// failure at each point leaves behind), the GET answer, and the invitation's lifetime and texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/security_settings.hpp"

namespace vg::console {
namespace {

using nlohmann::json;

// Each case passes a list to normalizeTrustedCIDRs and expects either the normalised list or
// exactly one error message. The rows show that entries are trimmed and a bare address gains /32
// or /128. An IPv4-mapped IPv6 address becomes plain IPv4, and IPv6 is lowercased and compressed.
// Blank and repeated entries are dropped, while host bits inside a written range are kept. A
// single bad entry fails the whole list and is named in the message.
TEST(NormalizeTrustedCIDRs, Cases) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
        std::string error;
    };
    const Case cases[] = {
        {{" 10.0.0.1 ", "10.0.0.1/32", "::1", ""}, {"10.0.0.1/32", "::1/128"}, ""},
        {{"::ffff:192.0.2.7", "2001:DB8:0:0::1"}, {"192.0.2.7/32", "2001:db8::1/128"}, ""},
        {{"10.1.2.3/8", "10.0.0.0/8"}, {"10.1.2.3/8", "10.0.0.0/8"}, ""},  // ranges kept as written
        {{"198.51.100.0/24", "\t198.51.100.0/24\n"}, {"198.51.100.0/24"}, ""},
        {{"10.0.0.1", "10.0.0.300"}, {}, "invalid IP: 10.0.0.300"},
        {{"10.0.0.0/33"}, {}, "invalid CIDR: 10.0.0.0/33"},
        {{" host.example "}, {}, "invalid IP: host.example"},
        {{}, {}, ""},
    };
    for (const auto& c : cases) {
        auto r = normalizeTrustedCIDRs(c.in);
        // Labels any failure with the first input, so a failing row can be found.
        SCOPED_TRACE(c.in.empty() ? "(empty)" : c.in.front());
        if (c.error.empty()) {
            // Streaming the message makes an unexpected refusal show its reason.
            ASSERT_TRUE(r) << r.message();
            EXPECT_EQ(*r, c.out);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.message(), c.error);
        }
    }
}

// Records what the POST asked of the rest of the node.
struct FakePorts : SecurityPorts {
    // Returned as is by bootstrapExchange; a test sets it to an Error to make the bootstrap step
    // fail.
    Status bootstrap;
    bool saveOk = true;
    // Each port call appends one label, so tests can compare the exact order of calls or check
    // that none was made.
    std::vector<std::string> calls;
    // Copies of the lists from the latest applyAllowlist call.
    std::vector<std::string> base, peers, whitelist;
    Status bootstrapExchange() override {
        calls.push_back("bootstrap");
        return bootstrap;
    }
    void setTrustedNetworkSharing(bool on) override { calls.push_back(on ? "sharing on" : "sharing off"); }
    void setTrustedMeshNetwork(bool on) override { calls.push_back(on ? "mesh on" : "mesh off"); }
    void applyAllowlist(const std::vector<std::string>& b, const std::vector<std::string>& p,
                        const std::vector<std::string>& w) override {
        calls.push_back("allowlist");
        base = b, peers = p, whitelist = w;
    }
    // saveOk set to false lets a test make the save step fail.
    bool saveConfig() override {
        calls.push_back("save");
        return saveOk;
    }
};

// The store starts with scan thresholds 10/60 and one whitelist range. before_ keeps a copy of
// that value, so a refused POST can be checked for having changed nothing.
class SecurityPost : public ::testing::Test {
protected:
    void SetUp() override {
        Config c;
        c.security.scan_ports = 10;
        c.security.scan_window_s = 60;
        c.security.whitelist = {"203.0.113.0/24"};
        config_.set(c);
        before_ = *config_.get();
    }
    // Passes every check, yet still needs normalising: " corp-a " must be trimmed, "bad id" is
    // dropped, the peer gains /32 and the mesh trust level of 5 is stored as 3.
    SecuritySettings valid() const {
        SecuritySettings s;
        s.scan_ports = 12;
        s.scan_window_s = 90;
        s.allowlist_base = true;
        s.trusted_peers = {"198.51.100.7"};
        s.whitelist = {"192.0.2.0/24"};
        s.exchange_trusted_clusters = {" corp-a ", "bad id"};
        s.trusted_mesh_networks = {{"corp-b", 5}};
        return s;
    }
    ConfigStore config_;
    Config before_;
    FakePorts ports_;
};

// Bounds 2 and 100 for scan_ports and 10 and 600 for scan_window_s are accepted. One step outside
// either bound gives 400 with a message naming the range.
TEST_F(SecurityPost, RangeChecksRefuseOutsideAndAcceptTheBounds) {
    struct Case {
        int64_t ports, window;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {1, 60, 400, "scan_ports must be 2-100"},     {101, 60, 400, "scan_ports must be 2-100"},
        {0, 60, 400, "scan_ports must be 2-100"},     {10, 9, 400, "scan_window_s must be 10-600"},
        {10, 601, 400, "scan_window_s must be 10-600"}, {2, 10, 200, ""},
        {100, 600, 200, ""},
    };
    for (const auto& c : cases) {
        SecuritySettings s = valid();
        s.scan_ports = c.ports;
        s.scan_window_s = c.window;
        auto out = applySecuritySettings(s, config_, ports_);
        SCOPED_TRACE(std::to_string(c.ports) + "/" + std::to_string(c.window));
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.message, c.message);
        // The store holds the new value only when the POST succeeded.
        if (c.status == 200) {
            EXPECT_EQ(config_.get()->security.scan_ports, c.ports);
        }
    }
}

// Each of these three requests is refused before anything changes. Asking to enable trusted mesh
// gives 409, and a bad peer or whitelist entry gives 400. Afterwards the config equals before_ and
// no port was called.
TEST_F(SecurityPost, FailuresBeforeTheChangeLeaveEverythingAsItWas) {
    SecuritySettings meshOn = valid();
    meshOn.trusted_mesh_network_enabled = true;
    SecuritySettings badPeer = valid();
    badPeer.trusted_peers = {"198.51.100.7", "not-an-ip"};
    SecuritySettings badWhitelist = valid();
    badWhitelist.whitelist = {"192.0.2.0/40"};
    struct Case {
        SecuritySettings s;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {meshOn, 409, "configure mesh TLS and enable trusted mesh in the config file, then restart"},
        {badPeer, 400, "invalid IP: not-an-ip"},
        {badWhitelist, 400, "invalid CIDR: 192.0.2.0/40"},
    };
    for (const auto& c : cases) {
        auto out = applySecuritySettings(c.s, config_, ports_);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(*config_.get(), before_);
        EXPECT_TRUE(ports_.calls.empty());
    }
}

// The order checked here is sharing, mesh, allowlist, save. The stored lists are the normalised
// forms of valid(), not the raw input.
TEST_F(SecurityPost, AppliesInOrderAndSaves) {
    auto out = applySecuritySettings(valid(), config_, ports_);
    ASSERT_EQ(out.status, 200) << out.message;
    const auto c = config_.get();
    EXPECT_EQ(c->security.scan_ports, 12);
    EXPECT_EQ(c->security.scan_window_s, 90);
    EXPECT_TRUE(c->allowlistBase());
    EXPECT_EQ(c->security.trusted_peers, std::vector<std::string>{"198.51.100.7/32"});
    EXPECT_EQ(c->exchange.trusted_clusters, std::vector<std::string>{"corp-a"});
    // A requested trust level of 5 is stored as 3.
    EXPECT_EQ(c->mesh.trusted_networks, (std::vector<TrustedMeshNetwork>{{"corp-b", 3}}));
    // Exchange not configured, but sharing not asked for: no bootstrap.
    EXPECT_EQ(ports_.calls, (std::vector<std::string>{"sharing off", "mesh off", "allowlist", "save"}));
    // With allowlist_base on, applyAllowlist receives the ranges from baseAllowlistRanges as its
    // base list.
    EXPECT_EQ(ports_.base, baseAllowlistRanges());
    EXPECT_EQ(ports_.whitelist, std::vector<std::string>{"192.0.2.0/24"});
}

TEST_F(SecurityPost, AbsentKeysSwitchThingsOff) {
    // Only the scan thresholds sent: the base allowlist goes off and the lists are emptied.
    auto s = decodeSecuritySettings(json{{"scan_ports", 10}, {"scan_window_s", 60}});
    ASSERT_TRUE(s) << s.message();
    ASSERT_EQ(applySecuritySettings(*s, config_, ports_).status, 200);
    // Without allowlist_base in the body, the base allowlist is switched off and applyAllowlist
    // gets an empty base list.
    EXPECT_FALSE(config_.get()->allowlistBase());
    EXPECT_TRUE(config_.get()->security.whitelist.empty());
    EXPECT_TRUE(ports_.base.empty());
    // An empty body fails the first step.
    auto empty = decodeSecuritySettings(json::object());
    EXPECT_EQ(applySecuritySettings(*empty, config_, ports_).status, 400);
}

// Sharing is requested while the exchange is not configured, so bootstrap runs first. Its failure
// gives 502 with the bootstrap message appended. The new scan value is already in the store, but
// no later port call, including save, has run.
TEST_F(SecurityPost, FailedBootstrapKeepsTheNewValuesInMemoryUnsaved) {
    SecuritySettings s = valid();
    s.trusted_network_sharing_enabled = true;
    ports_.bootstrap = Error{"exchange unreachable"};
    auto out = applySecuritySettings(s, config_, ports_);
    EXPECT_EQ(out.status, 502);
    EXPECT_EQ(out.message, "corvane bootstrap failed: exchange unreachable");
    EXPECT_EQ(config_.get()->security.scan_ports, 12);
    EXPECT_EQ(ports_.calls, std::vector<std::string>{"bootstrap"});

    // Once the exchange is configured no bootstrap is needed.
    config_.update([](Config& c) {
        c.exchange.base_url = "https://exchange.example";
        c.exchange.node_id = "n1";
        c.exchange.shared_secret = "s";
    });
    // With base URL, node id and secret set, the same request skips bootstrap, and sharing becomes
    // the first call.
    ports_.calls.clear();
    EXPECT_EQ(applySecuritySettings(s, config_, ports_).status, 200);
    EXPECT_EQ(ports_.calls.front(), "sharing on");
}

TEST_F(SecurityPost, AnUnsavedChangeIsNotReportedAsDone) {
    // A failed save turns the reply into 500, even though every earlier step was applied.
    ports_.saveOk = false;
    EXPECT_EQ(applySecuritySettings(valid(), config_, ports_).status, 500);
}

// Refused bodies include a quoted or fractional number, a string where a list is expected, a
// numeric cluster id, an object in place of the mesh list, and a top-level array.
TEST(SecuritySettingsDecode, WrongTypesAreRefused) {
    for (const char* body : {R"({"scan_ports":"10"})", R"({"scan_ports":1.5})", R"({"whitelist":"10.0.0.0/8"})",
                             R"({"trusted_mesh_networks":[{"cluster_id":1}]})", R"({"trusted_mesh_networks":{}})",
                             R"([])"}) {
        EXPECT_FALSE(decodeSecuritySettings(json::parse(body))) << body;
    }
    // exchange_connected, a field the GET reports, does not make the POST body fail to decode.
    auto ok = decodeSecuritySettings(json::parse(
        R"({"scan_ports":5,"exchange_connected":true,"trusted_mesh_networks":[{"cluster_id":"x","trust_level":2}]})"));
    ASSERT_TRUE(ok) << ok.message();
    EXPECT_EQ(ok->trusted_mesh_networks, (std::vector<TrustedMeshNetwork>{{"x", 2}}));
}

// The GET body keeps a fixed key order and gives null for the empty whitelist. The repeated
// trusted cluster is listed once, and the known-clusters text "null" becomes an empty array. Mesh
// networks are ordered by trust level, highest first, and allowlist_base reads true although never
// set.
TEST(SecuritySettingsJson, KeysInOrderAndNullListsWhereNoneAreHeld) {
    Config c;
    c.security.scan_ports = 10;
    c.security.scan_window_s = 60;
    c.security.trusted_peers = {"198.51.100.7/32"};
    c.exchange.trusted_clusters = {"corp-a", "corp-a"};
    c.mesh.trusted_networks = {{"low", 1}, {"high", 3}};
    SecurityReadOnly ro;
    ro.knownClustersJson = "null";
    ro.clusterId = "corp-z";
    EXPECT_EQ(securitySettingsJson(c, ro),
              R"({"scan_ports":10,"scan_window_s":60,"allowlist_base":true,"trusted_peers":["198.51.100.7/32"],)"
              R"("whitelist":null,"exchange_trusted_clusters":["corp-a"],"exchange_known_clusters":[],)"
              R"("trusted_mesh_networks":[{"cluster_id":"high","trust_level":3},{"cluster_id":"low","trust_level":1}],)"
              R"("exchange_connected":false,"exchange_cluster_id":"corp-z","trusted_network_sharing_enabled":false,)"
              R"("trusted_mesh_network_enabled":false})");
}

// A missing, zero or negative value gives 30 minutes. A positive value is used as given up to 1440
// minutes and clamped to 1440 above that.
TEST(Invite, LifetimeDefaultsAndCap) {
    using std::chrono::minutes;
    EXPECT_EQ(inviteLifetime(std::nullopt), minutes(30));
    EXPECT_EQ(inviteLifetime(0), minutes(30));
    EXPECT_EQ(inviteLifetime(-5), minutes(30));
    EXPECT_EQ(inviteLifetime(1), minutes(1));
    EXPECT_EQ(inviteLifetime(1440), minutes(1440));
    EXPECT_EQ(inviteLifetime(5000), minutes(1440));
}

TEST(Invite, TextsNameThePeerAndTokenButNoAdminToken) {
    auto t = inviteTexts("tok123", "198.51.100.1", "9000", "0.0.0.0", "8443");
    EXPECT_EQ(t.peer, "198.51.100.1:9000");
    EXPECT_EQ(t.join_url, "https://198.51.100.1:9000/mesh/join");
    EXPECT_EQ(t.join_cmd, "vellgrid -join https://198.51.100.1:9000/mesh/join -t tok123");
    EXPECT_EQ(t.remote_curl,
              "curl -k -X POST https://0.0.0.0:8443/api/mesh/join -H 'X-Vellgrid-Token: <LOCAL_ADMIN_TOKEN>' "
              "-H 'Content-Type: application/json' -d '{\"peer\":\"198.51.100.1:9000\",\"token\":\"tok123\"}'");
    // An address with a port is kept; no advertised address gives no URL.
    EXPECT_EQ(inviteTexts("t", "[2001:db8::1]:9443", "9000", "::", "8443").peer, "[2001:db8::1]:9443");
    // A bare IPv6 address (as the node advertises it) is bracketed, so both URLs stay usable.
    auto v6 = inviteTexts("t", "2001:db8::1", "9000", "::", "8443");
    EXPECT_EQ(v6.peer, "[2001:db8::1]:9000");
    EXPECT_EQ(v6.join_url, "https://[2001:db8::1]:9000/mesh/join");
    // The bind address "::" is bracketed in the curl URL as well.
    EXPECT_TRUE(v6.remote_curl.starts_with("curl -k -X POST https://[::]:8443/api/mesh/join ")) << v6.remote_curl;
    // An empty advertised address leaves both the peer and the join URL empty.
    auto none = inviteTexts("t", "", "9000", "0.0.0.0", "8443");
    EXPECT_EQ(none.peer, "");
    EXPECT_EQ(none.join_url, "");
}

}  // namespace
}  // namespace vg::console
