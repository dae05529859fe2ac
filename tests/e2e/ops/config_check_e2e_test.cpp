// -check-config: the example configuration passes; each broken configuration names its
// problem on a line of its own and fails. Nothing is started and nothing is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/ops/ops_support.hpp"

using vgtest::Process;
using vgtest::TempDir;
using vgtest::spit;

namespace {

// Outcome of one check run: status stays -1 unless the process exited on its own, so a hang or a
// death by signal fails every expectation of 0 or 1.
struct CheckResult {
    int status = -1;
    std::string out, err;
};

// Runs the binary in check mode on the directory's vellgrid.json with the given state directory,
// waits up to 30 s, and collects standard output and standard error separately.
CheckResult check(const TempDir& dir, const std::string& stateDir) {
    Process p({VG_BINARY, "-check-config", "-config", dir / "vellgrid.json", "-state-dir", stateDir});
    auto r = p.wait(std::chrono::seconds(30));
    return {r.exited ? r.status : -1, p.out(), p.err()};
}

}  // namespace

// The example is copied from the source tree next to a freshly made test certificate; the state
// directory is created empty so that its contents afterwards show whether the check wrote
// anything.
TEST(CheckConfig, ExampleConfigurationPassesAndChangesNothing) {
    TempDir dir;
    ASSERT_TRUE(vgtest::makeTestCertificate(dir.path()));
    spit(dir / "vellgrid.json", vgtest::slurp(std::string(VG_SOURCE_DIR) + "/examples/vellgrid.json"));
    ASSERT_TRUE(vgtest::succeeds("mkdir " + (dir / "state")));
    auto r = check(dir, dir / "state");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Configuration OK"), std::string::npos) << r.out;
    // ls -A also lists dot files, so any file at all, hidden or not, makes the output non-empty
    // and fails the test.
    EXPECT_EQ(vgtest::capture("ls -A " + (dir / "state")), "") << "the check wrote to the state directory";
}

TEST(CheckConfig, EachBrokenConfigurationNamesItsProblemAndFails) {
    // Spliced into most cases so that each configuration has a valid certificate and breaks in
    // exactly the one way the case names.
    const std::string certs = R"("cert_file":"console.crt","key_file":"console.key")";
    struct Case {
        const char* what;
        std::string json;
        std::string expected;  // a line of standard output holds this; "<dir>" is the state directory
        const char* state = nullptr;  // runtime-state.json, when the case needs one
    };
    // Two interface cases differ only by their tail: the plain one expects the message to end with
    // a newline right after the name, so the runtime-state variant's longer line cannot satisfy
    // it.
    const Case cases[] = {
        {"wrong type", R"({"web_port":8443,"security":{)" + certs + "}}",
         "[CONFIG] Failed to parse config file"},
        {"fraction for an integer", R"({"max_trap_concurrency":1.5,"security":{)" + certs + "}}",
         "[CONFIG] Failed to parse config file"},
        {"not JSON", "{", "[CONFIG] Failed to parse config file"},
        {"bad CIDR", R"({"security":{"whitelist":["10.0.0.0/40"],)" + certs + "}}",
         "security.whitelist entry \"10.0.0.0/40\": invalid CIDR address"},
        {"range without prefix", R"({"security":{"trusted_peers":["192.0.2.7"],)" + certs + "}}",
         "security.trusted_peers entry \"192.0.2.7\" has no prefix length"},
        {"missing certificate", R"({"security":{"cert_file":"absent.crt","key_file":"console.key"}})",
         "[DASHBOARD] Startup failed: load dashboard TLS certificate: "},
        {"no certificate configured", "{}", "security.cert_file and security.key_file must name"},
        {"unknown interface", R"({"interfaces":["vgnope0"],"security":{)" + certs + "}}",
         "[BOOT] Interface attach failed: interface \"vgnope0\" not found\n"},
        {"unknown interface from the runtime state", R"({"security":{)" + certs + "}}",
         "[BOOT] Interface attach failed: interface \"vgnope2\" not found; it comes from the runtime state "
         "<dir>/runtime-state.json (switched on in a console)",
         R"({"version":1,"config_fingerprint":"","interfaces":["vgnope2"]})"},
        {"remote metrics", R"({"metrics_listen":"0.0.0.0:9477","security":{)" + certs + "}}",
         "[METRICS] metrics_listen \"0.0.0.0:9477\" is not a loopback address"},
        {"metrics without port", R"({"metrics_listen":"127.0.0.1","security":{)" + certs + "}}",
         "[METRICS] metrics_listen \"127.0.0.1\" is not host:port"},
        // The mesh is judged as the start judges it, against the advertised bind_ip.
        {"trusted mesh on console certificates", R"({"trusted_mesh_network_enabled":true,"security":{)" + certs + "}}",
         "[Mesh] TLS setup failed: trusted mesh requires explicit mesh TLS certificate and CA trust"},
        {"mesh certificate for another address",
         R"({"bind_ip":"192.0.2.10","mesh":{"tls":{"cert_file":"console.crt","key_file":"console.key",)"
         R"("peer_ca_file":"console.crt","client_ca_file":"console.crt"}},"security":{)" + certs + "}}",
         "[Mesh] TLS setup failed: mesh certificate does not match advertised address \"192.0.2.10\""},
        {"bad console port", R"({"web_port":"84x3","security":{)" + certs + "}}",
         "[DASHBOARD] web_port \"84x3\" is not a port number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory and certificate per case, so no file from an earlier case can change
        // the outcome of a later one.
        TempDir dir;
        ASSERT_TRUE(vgtest::makeTestCertificate(dir.path()));
        spit(dir / "vellgrid.json", c.json);
        // The runtime state goes into the same directory that is passed as the state directory
        // below, which is where the expected message says it was read from.
        if (c.state) {
            spit(dir / "runtime-state.json", c.state);
            ::chmod((dir / "runtime-state.json").c_str(), 0600);
        }
        // The configuration directory doubles as the state directory here, which lets the "<dir>"
        // placeholder stand for a single path.
        auto r = check(dir, dir.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        std::string expected = c.expected;
        // Replaces only the first "<dir>", 5 characters long; for example
        // "<dir>/runtime-state.json" becomes "/tmp/abc/runtime-state.json" when dir.path() is
        // "/tmp/abc".
        if (auto at = expected.find("<dir>"); at != std::string::npos) expected.replace(at, 5, dir.path());
        EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
        // Even with the expected problem printed, a success line as well would mean the check both
        // failed and passed.
        EXPECT_EQ(r.out.find("Configuration OK"), std::string::npos);
    }
}

// No certificate is made or named, so the configuration holds four problems: the CIDR "x/8", a
// non-loopback metrics address, an unknown interface and the missing certificate; all four must be
// reported rather than stopping at the first.
TEST(CheckConfig, ReportsEveryProblemOnItsOwnLine) {
    TempDir dir;
    spit(dir / "vellgrid.json",
         R"({"interfaces":["vgnope1"],"metrics_listen":"192.0.2.1:9477","security":{"whitelist":["x/8"]}})");
    auto r = check(dir, dir.path());
    EXPECT_EQ(r.status, 1);
    int lines = 0;
    // Counts newlines in standard output, so any extra line, such as a header or a repeated
    // report, also fails the test.
    for (char ch : r.out) lines += ch == '\n';
    EXPECT_EQ(lines, 4) << r.out;  // CIDR, metrics, interface, certificate
}

TEST(CheckConfig, UnwritableStateDirectoryIsAProblem) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "needs root to run the check as another user";
    TempDir dir;
    ASSERT_TRUE(vgtest::makeTestCertificate(dir.path()));
    spit(dir / "vellgrid.json", R"({"security":{"cert_file":"console.crt","key_file":"console.key"}})");
    // The directory and key are opened up so that uid 65534 can read the configuration and key;
    // "ro" at 0555 cannot be written by that user, though root could.
    ASSERT_TRUE(vgtest::succeeds("chmod 0755 " + dir.path() + " && chmod 0644 " + (dir / "console.key") +
                                 " && mkdir -m 0555 " + (dir / "ro")));
    int status = 0;
    const std::string out = vgtest::shellOutput("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                                    std::string(VG_BINARY) + " -check-config -config " +
                                                    (dir / "vellgrid.json") + " -state-dir " + (dir / "ro"),
                                                &status);
    // shellOutput returns a raw wait status, so WEXITSTATUS is needed to compare it with the exit
    // code 1.
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_NE(out.find("[BOOT] State directory \"" + (dir / "ro") + "\" is not writable: permission denied"),
              std::string::npos)
        << out;
}

// A listed foreign cluster without a pin is legal but lets any member claim it: the check
// says so and still passes; a pinned entry raises nothing.
TEST(CheckConfig, AnUnpinnedTrustedNetworkIsWarnedOfButPasses) {
    TempDir dir;
    ASSERT_TRUE(vgtest::makeTestCertificate(dir.path()));
    ASSERT_TRUE(vgtest::succeeds("mkdir " + (dir / "state")));
    // "partner" has neither cert_sha256 nor client_ca_file; "pinned" carries a cert_sha256 list
    // and so should draw no warning.
    spit(dir / "vellgrid.json",
         R"({"security":{"cert_file":"console.crt","key_file":"console.key"},"mesh":{"trusted_networks":[)"
         R"({"cluster_id":"partner","trust_level":2},)"
         R"({"cluster_id":"pinned","trust_level":3,"cert_sha256":["00ff"]}]}})");
    auto r = check(dir, dir / "state");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[CONFIG] warning: mesh.trusted_networks \"partner\" (level 2) has no cert_sha256 or "
                         "client_ca_file pin"),
              std::string::npos)
        << r.out;
    // The pinned cluster's name must not appear anywhere in the output, which rules out a warning
    // about it in any wording.
    EXPECT_EQ(r.out.find("\"pinned\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Configuration OK"), std::string::npos) << r.out;
}
