/*
 * Tests NodeConfig loading. Each test writes a JSON file under a fresh temporary directory and
 * points a NodeConfig at it with a fake environment lookup. It then calls tryLoadConfig and
 * inspects the returned Status, the Config snapshot from get(), or lines captured from Logger. The
 * cases cover defaults, fallbacks for bad values, refusal of wrong types, precedence of
 * environment variables, path resolution and the file fingerprint.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/log.hpp"
#include "core/node_config.hpp"
#include "support/subprocess.hpp"
#include "util/crypto.hpp"

using namespace vg;
using vgtest::spit;
using vgtest::TempDir;

namespace {

// The lookup reads only its own copy of the map, so the real process environment never affects a
// test; an unknown name gives nullopt.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// A node configuration reading `json` from <dir>/etc/vellgrid.json with state in <dir>.
struct Loaded {
    Status status;
    std::shared_ptr<const Config> cfg;
};

// Creates etc, writes the file, then sets the config path and state directory before tryLoadConfig
// runs. Returns the status together with whatever snapshot get() holds afterwards.
Loaded load(const TempDir& dir, const std::string& json, std::map<std::string, std::string> env = {}) {
    std::system(("mkdir -p " + (dir / "etc")).c_str());
    spit(dir / "etc/vellgrid.json", json);
    NodeConfig nc(fakeEnv(std::move(env)));
    nc.setConfigPath(dir / "etc/vellgrid.json");
    nc.setStateDir(dir.path());
    Status st = nc.tryLoadConfig();
    return {st, nc.get()};
}

// While alive, routes every Logger line into lines. The destructor clears the capture, so later
// logging never reaches a destroyed object.
class CaptureLog {
public:
    CaptureLog() {
        Logger::setCapture([this](const std::string& l) { lines.push_back(l); });
    }
    ~CaptureLog() { Logger::setCapture(nullptr); }
    std::vector<std::string> lines;
};

}  // namespace

// An empty object passes with every default. The last log line summarises the node name, bind
// address and web port.
TEST(Config, EmptyObjectGetsEveryDefault) {
    TempDir dir;
    CaptureLog log;
    auto r = load(dir, "{}");
    ASSERT_TRUE(r.status.isOk()) << r.status.message();
    const Config& c = *r.cfg;
    EXPECT_EQ(c.node_name, "vellgrid-node");
    EXPECT_EQ(c.bind_ip, "0.0.0.0");
    EXPECT_EQ(c.web_port, "8443");
    EXPECT_EQ(c.mesh_port, "9000");
    EXPECT_EQ(c.effectiveMeshPort(), 9000);
    EXPECT_EQ(c.ui_mode, "web");
    EXPECT_FALSE(c.uiIsTUI());
    EXPECT_TRUE(c.traps.empty());
    EXPECT_TRUE(c.interfaces.empty());
    EXPECT_TRUE(c.allowlistBase());
    EXPECT_FALSE(c.strictHeartbeatAddr());
    EXPECT_EQ(c.security.scan_ports, 10);
    EXPECT_EQ(c.security.scan_window_s, 60);
    EXPECT_EQ(c.security.trap_ban_hits, 1);
    EXPECT_EQ(c.security.trap_ban_window_s, 60);
    EXPECT_EQ(c.security.mesh_event_rate_limit_per_min, 120);
    EXPECT_EQ(c.security.mesh_event_burst, 20);
    EXPECT_EQ(c.security.mesh_replay_window_s, 300);
    EXPECT_EQ(c.security.mesh_data_classification, "L2");
    EXPECT_EQ(c.exchange.pull_interval_s, 300);
    EXPECT_EQ(c.exchange.trust_threshold, 50);
    EXPECT_EQ(c.drop_user, "nobody");
    EXPECT_EQ(c.effectiveMaxTrapConcurrency(), 2048);
    EXPECT_EQ(c.effectiveEventSampleN(), 16u);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back(), "[CONFIG] Loaded node=vellgrid-node bind=0.0.0.0 web=8443");
}

TEST(Config, ValuesDefaultsAndLimitsTable) {
    struct Case {
        std::string json;
        std::function<void(const Config&)> check;
    };
    // Notes on the first rows: -5 falls back to 10, but 1000 is kept, so loading sets no upper
    // limit like the console's 2-100 check. A null allowlist_base acts as absent, and a mesh port
    // that is not a number, or is 0, gives 9000. ui_mode matches regardless of case. A bad byte
    // and a lone surrogate escape in node_name are each replaced by the same three-byte sequence
    // rather than failing the file.
    const std::vector<Case> cases = {
        {R"({"security":{"scan_ports":-5}})", [](const Config& c) { EXPECT_EQ(c.security.scan_ports, 10); }},
        {R"({"security":{"scan_ports":1000}})", [](const Config& c) { EXPECT_EQ(c.security.scan_ports, 1000); }},
        {R"({"security":{"allowlist_base":false}})", [](const Config& c) { EXPECT_FALSE(c.allowlistBase()); }},
        {R"({"security":{"allowlist_base":null}})", [](const Config& c) { EXPECT_TRUE(c.allowlistBase()); }},
        {R"({"mesh_port":"abc"})", [](const Config& c) { EXPECT_EQ(c.effectiveMeshPort(), 9000); }},
        {R"({"mesh_port":"0"})", [](const Config& c) { EXPECT_EQ(c.effectiveMeshPort(), 9000); }},
        {R"({"mesh_port":"9100"})", [](const Config& c) { EXPECT_EQ(c.effectiveMeshPort(), 9100); }},
        {R"({"ui_mode":"TUI"})", [](const Config& c) { EXPECT_TRUE(c.uiIsTUI()); }},
        {"{\"node_name\":\"edge\xff\\udc00\"}", [](const Config& c) { EXPECT_EQ(c.node_name, "edge\xef\xbf\xbd\xef\xbf\xbd"); }},
        {R"({"exchange":{"base_url":" https://x.example/api//"}})",
         [](const Config& c) { EXPECT_EQ(c.exchange.base_url, "https://x.example/api"); }},
        {R"({"security":{"mesh_data_classification":"  "}})",
         [](const Config& c) { EXPECT_EQ(c.security.mesh_data_classification, "L2"); }},
        {R"({"unknown_key":{"x":1},"traps":{"22":{"enabled":true,"max_conns":3,"tarpit_delay":"1m30s"}}})",
         [](const Config& c) {
             // The unknown top-level key is ignored, while the trap entry is read in full, keeping
             // tarpit_delay as text.
             ASSERT_EQ(c.traps.count("22"), 1u);
             EXPECT_TRUE(c.traps.at("22").enabled);
             EXPECT_EQ(c.traps.at("22").max_conns, 3);
             EXPECT_EQ(c.traps.at("22").tarpit_delay, "1m30s");
         }},
        {R"({})",
         [](const Config& c) {
             // Unset, start mode is code 0 and events have neither an age nor a row limit.
             EXPECT_EQ(c.startModeCode(), 0);
             EXPECT_EQ(c.eventsMaxAge(), std::chrono::seconds(0));
             EXPECT_EQ(c.events_max_rows, 0);
             EXPECT_FALSE(c.security.trap_close_banned);
         }},
        {R"({"start_mode":"ENFORCE","events_max_age":"168h","events_max_rows":500000,"security":{"trap_close_banned":true}})",
         [](const Config& c) {
             // "168h" is parsed as a duration of 168 hours.
             EXPECT_EQ(c.startModeCode(), 1);
             EXPECT_EQ(c.eventsMaxAge(), std::chrono::hours(168));
             EXPECT_EQ(c.events_max_rows, 500000);
             EXPECT_TRUE(c.security.trap_close_banned);
         }},
        {R"({"start_mode":"LOCKDOWN"})", [](const Config& c) { EXPECT_EQ(c.startModeCode(), 2); }},
        {R"({"mesh":{"trusted_networks":[{"cluster_id":"blue","trust_level":80}],"quorum":0.5}})",
         [](const Config& c) {
             ASSERT_EQ(c.mesh.trusted_networks.size(), 1u);
             EXPECT_EQ(c.mesh.trusted_networks[0].trust_level, 80);
             EXPECT_DOUBLE_EQ(c.mesh.quorum, 0.5);
         }},
    };
    // Each row gets its own directory and log capture, so no file or log line leaks between rows.
    for (const auto& tc : cases) {
        TempDir dir;
        CaptureLog log;
        auto r = load(dir, tc.json);
        ASSERT_TRUE(r.status.isOk()) << tc.json << ": " << r.status.message();
        SCOPED_TRACE(tc.json);
        tc.check(*r.cfg);
    }
}

// Each body has a wrong type, a syntax error, a top-level array or a start_mode outside the
// accepted spellings. Any of these fails the whole load. The message must start with the fixed
// prefix and the file path and must contain the field name; rows with an empty field check only
// the prefix.
TEST(Config, WrongTypesMakeTheFileUnreadable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"web_port":8443})", "web_port"},
        {R"({"max_trap_concurrency":"10"})", "max_trap_concurrency"},
        {R"({"max_trap_concurrency":1.5})", "max_trap_concurrency"},
        {R"({"traps":{"22":{"max_conns":2.5}}})", "max_conns"},
        {R"({"security":{"scan_ports":"10"}})", "scan_ports"},
        {R"({"interfaces":"eth0"})", "interfaces"},
        {R"({"drop_privileges":"yes"})", "drop_privileges"},
        {R"({"node_name":"a",})", ""},
        // a typo must not leave the node silently in TEST
        {R"({"start_mode":"enforce"})", "start_mode \"enforce\" is not one of"},
        {R"({"start_mode":1})", "start_mode"},
        {R"({"events_max_age":"7d"})", "events_max_age"},
        {R"({"events_max_age":"-1h"})", "events_max_age"},
        {R"({"events_max_rows":"10"})", "events_max_rows"},
        {R"({"security":{"trap_close_banned":"yes"}})", "trap_close_banned"},
        {R"([1,2])", ""},
    };
    for (const auto& [json, field] : cases) {
        TempDir dir;
        auto r = load(dir, json);
        ASSERT_FALSE(r.status.isOk()) << json;
        const std::string& m = r.status.message();
        // rfind with position 0 matches only at the start, so this is a prefix check.
        EXPECT_EQ(m.rfind("[CONFIG] Failed to parse config file '" + (dir / "etc/vellgrid.json") + "': ", 0), 0u) << m;
        EXPECT_NE(m.find(field), std::string::npos) << m;
    }
}

TEST(Config, MissingFileIsReportedWithItsPath) {
    TempDir dir;
    NodeConfig nc(fakeEnv({}));
    nc.setConfigPath(dir / "absent.json");
    nc.setStateDir(dir.path());
    Status st = nc.tryLoadConfig();
    ASSERT_FALSE(st.isOk());
    // A missing file fails at the open step, and the message names the path.
    EXPECT_EQ(st.message().rfind("[CONFIG] Failed to open config file '" + (dir / "absent.json") + "': ", 0), 0u)
        << st.message();
}

// The admin token is given in the runtime state, the file and the environment, and the environment
// value wins. An empty VG_BIND_IP changes nothing, so the file's address stays.
TEST(Config, EnvironmentWinsOverFileAndRuntimeState) {
    TempDir dir;
    CaptureLog log;
    spit(dir / "runtime-state.json", R"({"version":1,"admin_token":"from-state"})");
    ::chmod((dir / "runtime-state.json").c_str(), 0600);
    auto r = load(dir, R"({"web_port":"1111","bind_ip":"10.0.0.1","admin_token":"from-file"})",
                  {{"VG_WEB_PORT", "9443"}, {"VG_BIND_IP", ""}, {"VG_ADMIN_TOKEN", "from-env"}});
    ASSERT_TRUE(r.status.isOk()) << r.status.message();
    EXPECT_EQ(r.cfg->web_port, "9443");
    EXPECT_EQ(r.cfg->bind_ip, "10.0.0.1");  // empty variable changes nothing
    EXPECT_EQ(r.cfg->admin_token, "from-env");
}

// Relative paths are joined to the directory of the config file and normalised, so "./a/../ca.pem"
// becomes etc/ca.pem. Absolute paths stay as written, and an unset key_file stays empty.
TEST(Config, RelativeFilePathsResolveAgainstTheConfigDirectory) {
    TempDir dir;
    CaptureLog log;
    auto r = load(dir, R"({"security":{"cert_file":"tls/console.pem","key_file":"/abs/key.pem","ca_cert":"./a/../ca.pem"},
                         "mesh":{"tls":{"cert_file":"m.pem"}}})");
    ASSERT_TRUE(r.status.isOk()) << r.status.message();
    EXPECT_EQ(r.cfg->security.cert_file, dir / "etc/tls/console.pem");
    EXPECT_EQ(r.cfg->security.key_file, "/abs/key.pem");
    EXPECT_EQ(r.cfg->security.ca_cert, dir / "etc/ca.pem");
    EXPECT_EQ(r.cfg->mesh.tls.cert_file, dir / "etc/m.pem");
    EXPECT_EQ(r.cfg->mesh.tls.key_file, "");
}

// configFingerprint is the SHA-256 hex of the raw file bytes. So "{}" and "{ }" give different
// fingerprints although they load the same config.
TEST(Config, FingerprintIsTheDigestOfTheRawBytes) {
    TempDir dir;
    CaptureLog log;
    std::system(("mkdir -p " + (dir / "etc")).c_str());
    NodeConfig nc(fakeEnv({}));
    nc.setConfigPath(dir / "etc/vellgrid.json");
    nc.setStateDir(dir.path());
    spit(dir / "etc/vellgrid.json", "{}");
    ASSERT_TRUE(nc.tryLoadConfig().isOk());
    std::string first = nc.configFingerprint();
    EXPECT_EQ(first, sha256Hex("{}"));
    spit(dir / "etc/vellgrid.json", "{ }");
    ASSERT_TRUE(nc.tryLoadConfig().isOk());
    EXPECT_NE(nc.configFingerprint(), first);
}
