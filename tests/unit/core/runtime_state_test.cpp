/*
 * Tests how NodeConfig lays a private runtime-state.json over the operator's config file: encoding
 * order, load and merge rules, refusal of unsafe or unknown state files, and what failed or
 * interrupted saves leave behind. The Node helper points one NodeConfig at a temporary directory
 * for both files and captures log lines while it lives. Tests write the operator JSON through
 * load, change the live config through store().update, and persist with saveConfig. Reloading in a
 * fresh Node acts as a restart. It shows that an unchanged operator file keeps the runtime edits,
 * while an edited one refreshes interfaces, traps and security only.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <random>

#include "core/log.hpp"
#include "core/node_config.hpp"
#include "support/subprocess.hpp"
#include "util/json.hpp"

using namespace vg;
using vgtest::fileMode;
using vgtest::slurp;
using vgtest::spit;
using vgtest::TempDir;

namespace {

// An environment lookup that finds nothing, so no environment variable can reach the config under
// test.
EnvLookup noEnv() {
    return [](const char*) -> std::optional<std::string> { return std::nullopt; };
}

// Holds one NodeConfig whose config path and state directory both sit in the given temporary
// directory. The constructor installs a log capture through a static call and the destructor
// clears it, so the tests keep only one Node alive at a time.
struct Node {
    explicit Node(const TempDir& d) : dir(d) {
        nc.setConfigPath(dir / "vellgrid.json");
        nc.setStateDir(dir.path());
        Logger::setCapture([this](const std::string& l) { lines.push_back(l); });
    }
    ~Node() { Logger::setCapture(nullptr); }
    // Writes the operator file and then loads, so each call rereads both the operator file and any
    // state file.
    Status load(const std::string& operatorJson) {
        spit(dir / "vellgrid.json", operatorJson);
        return nc.tryLoadConfig();
    }
    bool logged(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Kept by reference, so the TempDir must outlive the Node.
    const TempDir& dir;
    NodeConfig nc{noEnv()};
    std::vector<std::string> lines;
};

// Operator config used by the merge tests. Its scan_ports of 12 lets a test tell whether security
// came from this file (12) or from runtime state (50 below).
const char* kOperator = R"({"interfaces":["eth0"],"traps":{"22":{"enabled":true},"80":{"enabled":true}},
  "security":{"scan_ports":12,"whitelist":["10.1.0.0/16"]}})";

}  // namespace

TEST(RuntimeState, EncodingHasTheDocumentedKeyOrderAndIndentation) {
    RuntimeState s;
    s.config_fingerprint = "ab";
    s.admin_token = "tok";
    s.traps["8080"].enabled = true;
    s.traps["22"].proto = "tcp";
    s.security.scan_ports = 10;
    std::string text = encodeRuntimeState(s);
    // Keys in the order they must appear. Each search starts at the previous hit, so a key present
    // only earlier in the text fails as out of order.
    const char* keys[] = {"\"version\": 1", "\"config_fingerprint\"", "\"admin_token\"",
                          "\"trusted_network_sharing_enabled\"", "\"trusted_mesh_network_enabled\"", "\"interfaces\"",
                          "\"traps\"", "\"22\"", "\"8080\"", "\"mesh_peers\"", "\"mesh_authoritative_peers\"",
                          "\"mesh_trusted_networks\"", "\"exchange\"", "\"security\"", "\"allowlist_base\": null",
                          "\"whitelist\"", "\"trusted_peers\"", "\"scan_ports\": 10", "\"scan_window_s\""};
    size_t pos = 0;
    for (const char* k : keys) {
        size_t at = text.find(k, pos);
        ASSERT_NE(at, std::string::npos) << k << " missing or out of order in\n" << text;
        pos = at;
    }
    // rfind with position 0 returns 0 only when the text starts with this prefix: a two-space
    // indent, version first, then the fingerprint.
    EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"config_fingerprint\": \"ab\",", 0), 0u) << text;
    // Trap "22" only had proto set, so its enabled field is written as false. Its fields sit six
    // spaces deep, two more than the trap key.
    EXPECT_NE(text.find("\n    \"22\": {\n      \"enabled\": false,"), std::string::npos) << text;
    auto back = decodeRuntimeState(text);
    ASSERT_TRUE(back.isOk()) << back.message();
    // Round trip: the decoded traps equal the ones set, including the fields left at their
    // defaults.
    EXPECT_EQ(back->traps, s.traps);
    EXPECT_EQ(back->admin_token, "tok");
}

TEST(RuntimeState, NoStateFileMeansOperatorFileAloneAndSaveCreatesIt) {
    TempDir dir;
    Node n(dir);
    ASSERT_TRUE(n.load(kOperator).isOk());
    EXPECT_EQ(n.nc.get()->traps.size(), 2u);
    ASSERT_TRUE(n.nc.saveConfig());
    // A fresh save creates the state file with owner-only mode 0600.
    EXPECT_EQ(fileMode(dir / "runtime-state.json"), 0600u);
    auto st = decodeRuntimeState(slurp(dir / "runtime-state.json"));
    ASSERT_TRUE(st.isOk());
    EXPECT_EQ(st->version, 1);
    // The state records the fingerprint of the operator file that was loaded. The later tests show
    // a matching fingerprint on reload keeps runtime values.
    EXPECT_EQ(st->config_fingerprint, n.nc.configFingerprint());
    EXPECT_EQ(st->security.scan_ports, 12);
}

TEST(RuntimeState, UnchangedOperatorFileKeepsRuntimeChanges) {
    TempDir dir;
    {
        Node n(dir);
        ASSERT_TRUE(n.load(kOperator).isOk());
        // Runtime-only changes: a disabled trap, a generated admin token and a mesh peer, none of
        // them in the operator file.
        n.nc.store().update([](Config& c) {
            c.traps["22"].enabled = false;
            c.admin_token = "generated";
            c.mesh.peers = {"10.9.9.9:9000"};
        });
        ASSERT_TRUE(n.nc.saveConfig());
    }
    // A second Node over the same directory stands in for a restart.
    Node n(dir);
    ASSERT_TRUE(n.load(kOperator).isOk());
    EXPECT_FALSE(n.nc.get()->traps.at("22").enabled);
    EXPECT_EQ(n.nc.get()->admin_token, "generated");
    // No refresh line: the operator file is byte-identical, so the state file's disabled trap
    // survives.
    EXPECT_FALSE(n.logged("[STATE] Operator config changed; refreshed interfaces, traps, and security policy"));
}

TEST(RuntimeState, EditedOperatorFileWinsForInterfacesTrapsAndSecurityOnly) {
    TempDir dir;
    {
        Node n(dir);
        ASSERT_TRUE(n.load(kOperator).isOk());
        n.nc.store().update([](Config& c) {
            c.traps["22"].enabled = false;
            c.interfaces = {"eth9"};
            c.security.scan_ports = 50;
            c.admin_token = "generated";
            c.mesh.peers = {"10.9.9.9:9000"};
            c.exchange.shared_secret = "s3cret";
        });
        ASSERT_TRUE(n.nc.saveConfig());
    }
    Node n(dir);
    ASSERT_TRUE(n.load(std::string(kOperator) + " ").isOk());  // white space is an edit too
    auto c = n.nc.get();
    // Interfaces, traps and security revert to the operator's values. Token, mesh peers and
    // exchange secret keep what runtime state held.
    EXPECT_TRUE(c->traps.at("22").enabled);
    EXPECT_EQ(c->interfaces, std::vector<std::string>{"eth0"});
    EXPECT_EQ(c->security.scan_ports, 12);
    EXPECT_EQ(c->admin_token, "generated");
    EXPECT_EQ(c->mesh.peers, std::vector<std::string>{"10.9.9.9:9000"});
    EXPECT_EQ(c->exchange.shared_secret, "s3cret");
    EXPECT_TRUE(n.logged("[STATE] Operator config changed; refreshed interfaces, traps, and security policy"));
}

TEST(RuntimeState, UnsafeOrUnknownStateFilesAreRefused) {
    struct Case {
        std::string name;
        std::function<void(const TempDir&)> prepare;
        std::string expected;  // "%s" replaced with the state path
    };
    // A valid minimal body, so every case fails for file type, mode, version or content shape,
    // never for a missing version.
    const std::string good = R"({"version":1})";
    // Each case builds runtime-state.json after the Node exists but before load. The expected text
    // is compared as a prefix, because decode errors carry more detail after it.
    const std::vector<Case> cases = {
        {"mode 0644", [&](const TempDir& d) { spit(d / "runtime-state.json", good); ::chmod((d / "runtime-state.json").c_str(), 0644); },
         "[STATE] runtime state must be a private regular file: %s"},
        {"mode 0640", [&](const TempDir& d) { spit(d / "runtime-state.json", good); ::chmod((d / "runtime-state.json").c_str(), 0640); },
         "[STATE] runtime state must be a private regular file: %s"},
        {"symlink to a private file",
         [&](const TempDir& d) {
             // A symlink is refused even though its target is private and valid, so the check
             // applies to the link itself.
             spit(d / "real.json", good);
             ::chmod((d / "real.json").c_str(), 0600);
             ::symlink((d / "real.json").c_str(), (d / "runtime-state.json").c_str());
         },
         "[STATE] runtime state must be a private regular file: %s"},
        {"directory", [&](const TempDir& d) { ::mkdir((d / "runtime-state.json").c_str(), 0700); },
         "[STATE] runtime state must be a private regular file: %s"},
        {"version 2", [&](const TempDir& d) { spit(d / "runtime-state.json", R"({"version":2})"); ::chmod((d / "runtime-state.json").c_str(), 0600); },
         "[STATE] unsupported runtime state version 2"},
        {"not json", [&](const TempDir& d) { spit(d / "runtime-state.json", "{"); ::chmod((d / "runtime-state.json").c_str(), 0600); },
         "[STATE] decode runtime state: invalid JSON at line 1, column 2: "},
        {"wrong type", [&](const TempDir& d) { spit(d / "runtime-state.json", R"({"version":1,"security":true})"); ::chmod((d / "runtime-state.json").c_str(), 0600); },
         "[STATE] decode runtime state: json: cannot unmarshal bool into Go struct field runtimeState.security of type "
         "main.runtimeSecurityState"},
    };
    for (const auto& tc : cases) {
        TempDir dir;
        Node n(dir);
        tc.prepare(dir);
        // The operator file is "{}", so any failure must come from the state file.
        Status st = n.load("{}");
        ASSERT_FALSE(st.isOk()) << tc.name;
        std::string want = tc.expected;
        // Puts the absolute state path in place of "%s" in the expected text.
        if (auto p = want.find("%s"); p != std::string::npos) want.replace(p, 2, dir / "runtime-state.json");
        EXPECT_EQ(st.message().substr(0, want.size()), want) << tc.name << ": " << st.message();
    }
}

TEST(RuntimeState, EmptyTokenInStateEmptiesTheToken) {
    TempDir dir;
    Node n(dir);
    // The state's empty token and null traps and interfaces override the operator's token and
    // trap, instead of falling back to them.
    spit(dir / "runtime-state.json", R"({"version":1,"admin_token":"","traps":null,"interfaces":null})");
    ::chmod((dir / "runtime-state.json").c_str(), 0600);
    ASSERT_TRUE(n.load(R"({"admin_token":"operator","traps":{"22":{"enabled":true}}})").isOk());
    EXPECT_EQ(n.nc.get()->admin_token, "");
    EXPECT_TRUE(n.nc.get()->traps.empty());
}

TEST(RuntimeState, PersistInterfaceSelectionKeepsOrder) {
    TempDir dir;
    Node n(dir);
    ASSERT_TRUE(n.load(R"({"interfaces":["eth0","eth1","eth2"]})").isOk());
    // Selecting an interface already listed moves it to the end rather than adding a duplicate.
    // Deselecting then removes it.
    ASSERT_TRUE(n.nc.persistInterfaceSelection("eth1", true).isOk());
    EXPECT_EQ(n.nc.get()->interfaces, (std::vector<std::string>{"eth0", "eth2", "eth1"}));
    ASSERT_TRUE(n.nc.persistInterfaceSelection("eth1", false).isOk());
    EXPECT_EQ(n.nc.get()->interfaces, (std::vector<std::string>{"eth0", "eth2"}));
    // Persisting writes the state file, so the saved list matches the live one in the same order.
    auto saved = decodeRuntimeState(slurp(dir / "runtime-state.json"));
    ASSERT_TRUE(saved.isOk());
    EXPECT_EQ(saved->interfaces, (std::vector<std::string>{"eth0", "eth2"}));
}

TEST(RuntimeState, FailedSavesAreLoggedKeepTheOldFileAndLeaveNoTemporaryFile) {
    TempDir dir;
    Node n(dir);
    ASSERT_TRUE(n.load("{}").isOk());
    // A first good save, whose bytes must survive both failed saves below.
    ASSERT_TRUE(n.nc.saveConfig());
    const std::string before = slurp(dir / "runtime-state.json");

    // The temporary file cannot be created: the state directory is gone.
    n.nc.setStateDir(dir / "missing");
    EXPECT_FALSE(n.nc.saveConfig());
    EXPECT_EQ(n.lines.back().rfind("[STATE] Temporary file failed: ", 0), 0u) << n.lines.back();

    // The rename cannot replace a non-empty directory of the same name.
    std::filesystem::create_directories(dir / "other/runtime-state.json/x");
    n.nc.setStateDir(dir / "other");
    n.nc.store().update([](Config& c) { c.admin_token = "changed"; });
    EXPECT_FALSE(n.nc.saveConfig());
    EXPECT_EQ(n.lines.back().rfind("[STATE] Replace failed: ", 0), 0u) << n.lines.back();
    // No entry with the temporary-file prefix ".runtime-state-" may remain after the failed
    // rename.
    for (const auto& e : std::filesystem::directory_iterator(dir / "other"))
        EXPECT_EQ(e.path().filename().string().rfind(".runtime-state-", 0), std::string::npos) << e.path();
    // The original state file is byte-identical after both failures.
    EXPECT_EQ(slurp(dir / "runtime-state.json"), before);
}

TEST(RuntimeState, KilledSaverNeverLeavesAnUnreadableFile) {
    TempDir dir;
    std::mt19937 rng(42);
    int roundsRead = 0;
    for (int round = 0; round < 25; ++round) {
        std::filesystem::remove(dir / "runtime-state.json");
        // The child saves in an endless loop and ends only by SIGKILL. It builds its own
        // NodeConfig and sends its log lines nowhere.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Logger::setCapture([](const std::string&) {});
            NodeConfig nc(noEnv());
            nc.setConfigPath(dir / "vellgrid.json");
            nc.setStateDir(dir.path());
            Config c;
            // Three hundred traps with 200-byte banners make each file large, widening the window
            // in which the kill falls mid-write.
            for (int i = 0; i < 300; ++i) c.traps[std::to_string(1000 + i)].banner = std::string(200, 'x');
            for (int i = 0;; ++i) {
                // A new token each pass makes every save differ from the last.
                c.admin_token = std::to_string(i);
                nc.store().set(c);
                nc.saveConfig();
            }
        }
        // Once the first save of this round is in place, the kill falls somewhere in the next ones.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits up to 10 s for the first save of the round, polling every 200 µs.
        while (!std::filesystem::exists(dir / "runtime-state.json") && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // A random pause under 20 ms. The fixed seed of 42 makes the sequence of pauses repeat
        // across runs.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::string text = slurp(dir / "runtime-state.json");
        if (text.empty()) continue;  // the first save never finished in time
        ++roundsRead;
        auto st = decodeRuntimeState(text);
        ASSERT_TRUE(st.isOk()) << "round " << round << ": " << st.message();
        // Any readable file must be a whole save: all 300 traps, with mode 0600.
        EXPECT_EQ(st->traps.size(), 300u);
        EXPECT_EQ(fileMode(dir / "runtime-state.json"), 0600u);
    }
    // At least 20 of the 25 rounds must have produced a file, or too few kills landed mid-save to
    // mean anything.
    EXPECT_GE(roundsRead, 20) << "too few rounds had a file to check";
}
