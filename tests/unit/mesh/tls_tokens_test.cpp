/*
 * Tests two mesh pieces by what they do. meshTLSConfigs and meshTLSRequired turn a Config and an
 * advertised host into server and client TLS settings, or into an exact error message.
 * JoinTokenStore issues, saves and redeems one-time join tokens kept in a directory. The TLS tests
 * build certificates with MeshPki and run a table of cases; each case is either accepted or
 * matched against a full message or a prefix. The token tests share one fixture whose ManualClock
 * makes expiry exact, and cover TTL clamping, the file layout, single use across threads,
 * processes and restarts, refusal on failed writes or corrupt files, and logging that leaves the
 * token out.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <set>
#include <thread>

#include "mesh/join_tokens.hpp"
#include "mesh/mesh_tls.hpp"
#include "unit/mesh/mesh_pki.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"
#include "util/timefmt.hpp"

using namespace vg;
using vgtest::TempDir;
using vgtest::MeshPki;

namespace {

// Appended to a leaf's settings so the certificate carries both usages the mesh demands; the
// serveronly and nousage leaves are built without it and fail the usage check below.
constexpr const char* kBoth = "extendedKeyUsage=serverAuth,clientAuth\n";

}  // namespace

TEST(MeshTls, RuleTable) {
    MeshPki pki;
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(pki.leaf("ip", std::string("subjectAltName=IP:198.51.100.2\n") + kBoth));
    ASSERT_TRUE(pki.leaf("wild", std::string("subjectAltName=DNS:*.mesh.example\n") + kBoth));
    // serveronly and nousage share the ip leaf's address SAN, so only their key usages can make
    // them fail.
    ASSERT_TRUE(pki.leaf("serveronly", "subjectAltName=IP:198.51.100.2\nextendedKeyUsage=serverAuth\n"));
    ASSERT_TRUE(pki.leaf("nousage", "subjectAltName=IP:198.51.100.2\n"));
    // console has a DNS SAN and server usage only; it is used only through the security.*
    // fallback, where the table shows no SAN or usage check applied.
    ASSERT_TRUE(pki.leaf("console", "subjectAltName=DNS:console.example\nextendedKeyUsage=serverAuth\n"));

    // Expected messages shared by several cases in the table.
    const std::string together = "mesh TLS requires cert_file, key_file, peer_ca_file and client_ca_file together";
    const std::string usages = "mesh certificate requires both serverAuth and clientAuth extended key usages";
    // Builds a complete explicit mesh.tls config for a leaf, then lets one case blank or redirect
    // a single setting; edit defaults to empty so most cases use the config as built.
    auto withTls = [&](const std::string& leaf, std::function<void(Config&)> edit = {}) {
        Config c = pki.meshConfig(leaf);
        if (edit) edit(c);
        return c;
    };
    // Only the security.* certificate, key and CA are set and mesh.tls stays empty, so this config
    // reaches the fallback path.
    Config consoleOnly;
    consoleOnly.security.cert_file = pki.path("console.pem");
    consoleOnly.security.key_file = pki.path("console.key");
    consoleOnly.security.ca_cert = pki.path("ca.pem");
    Config consoleNoCa = consoleOnly;
    // A CA path of a single space is treated as unset, as the console-without-CA case expects; the
    // three-of-four cases likewise treat a blank file as missing.
    consoleNoCa.security.ca_cert = " ";

    // requireExplicit becomes meshTLSConfigs' second argument; when true the security.* fallback
    // is refused, as the trusted-mesh case shows.
    struct Case {
        const char* what;
        Config cfg;
        bool requireExplicit;
        std::string host;
        std::string error;  // "" = accepted; a trailing '*' compares a prefix
    };
    // The wildcard cases show that a wildcard SAN covers exactly one label: two labels or the bare
    // domain are rejected. The fallback case accepts a host the console certificate does not name.
    const Case cases[] = {
        {"ip match", withTls("ip"), true, "198.51.100.2", ""},
        {"wrong ip", withTls("ip"), true, "198.51.100.3",
         "mesh certificate does not match advertised address \"198.51.100.3\": x509: certificate is valid for "
         "198.51.100.2, not 198.51.100.3"},
        {"name against ip-only cert", withTls("ip"), false, "node.mesh.example",
         "mesh certificate does not match advertised address \"node.mesh.example\": *"},
        {"wildcard one label", withTls("wild"), true, "a.mesh.example", ""},
        {"wildcard two labels", withTls("wild"), true, "b.a.mesh.example", "mesh certificate does not match*"},
        {"wildcard bare domain", withTls("wild"), true, "mesh.example", "mesh certificate does not match*"},
        {"ip against dns-only cert", withTls("wild"), true, "198.51.100.2",
         "mesh certificate does not match advertised address \"198.51.100.2\": x509: cannot validate certificate for "
         "198.51.100.2 because it doesn't contain any IP SANs"},
        {"server usage only", withTls("serveronly"), true, "198.51.100.2", usages},
        {"no usage extension", withTls("nousage"), true, "198.51.100.2", usages},
        {"empty advertised host", withTls("ip"), true, "", "mesh advertised address is empty"},
        {"three of four", withTls("ip", [](Config& c) { c.mesh.tls.client_ca_file = "  "; }), false, "198.51.100.2",
         together},
        {"three of four, explicit", withTls("ip", [](Config& c) { c.mesh.tls.key_file = ""; }), true, "198.51.100.2",
         together},
        {"trusted mesh without mesh.tls", consoleOnly, true, "198.51.100.2",
         "trusted mesh requires explicit mesh TLS certificate and CA trust; configure mesh.tls before enabling "
         "participation"},
        {"console fallback skips checks", consoleOnly, false, "198.51.100.9", ""},
        // Unset fallback settings are named, not opened as an empty path.
        {"no certificate at all", Config{}, false, "198.51.100.2",
         "no mesh certificate configured (mesh.tls or security.cert_file and security.key_file)"},
        {"console certificate without CA", consoleNoCa, false, "198.51.100.2", "no peer CA configured (mesh.tls.peer_ca_file or security.ca_cert)"},
        {"key of another certificate", withTls("ip", [&](Config& c) { c.mesh.tls.key_file = pki.path("wild.key"); }),
         true, "198.51.100.2", "load mesh certificate: tls: private key does not match public key"},
        {"no CA in peer bundle", withTls("ip", [&](Config& c) { c.mesh.tls.peer_ca_file = pki.path("empty.pem"); }),
         true, "198.51.100.2", "peer CA: no valid CA certificates in \"" + pki.path("empty.pem") + "\""},
        {"no CA in client bundle", withTls("ip", [&](Config& c) { c.mesh.tls.client_ca_file = pki.path("empty.pem"); }),
         true, "198.51.100.2", "client CA: no valid CA certificates in \"" + pki.path("empty.pem") + "\""},
        {"missing client bundle", withTls("ip", [&](Config& c) { c.mesh.tls.client_ca_file = pki.path("gone.pem"); }),
         true, "198.51.100.2", "client CA: open " + pki.path("gone.pem") + "*"},
    };
    // A case either must succeed or must fail. An error ending in '*' only has to begin with the
    // text before the star; for example, the missing-bundle case accepts any system error text
    // after the open path.
    for (const auto& tc : cases) {
        auto r = meshTLSConfigs(tc.cfg, tc.requireExplicit, tc.host);
        if (tc.error.empty()) {
            ASSERT_TRUE(r.isOk()) << tc.what << ": " << r.message();
            continue;
        }
        ASSERT_FALSE(r.isOk()) << tc.what;
        // rfind(prefix, 0) only tries a match that starts at position 0, so it returns 0 exactly
        // when the message begins with the prefix.
        if (tc.error.back() == '*') {
            EXPECT_EQ(r.message().rfind(tc.error.substr(0, tc.error.size() - 1), 0), 0u) << tc.what << ": " << r.message();
        } else {
            EXPECT_EQ(r.message(), tc.error) << tc.what;
        }
    }

    // Beyond acceptance, the explicit result requires client certificates, sets TLS 1.3 as the
    // minimum version, and points the client at the peer CA file.
    auto explicitCfg = meshTLSConfigs(withTls("ip"), true, "198.51.100.2");
    ASSERT_TRUE(explicitCfg.isOk());
    EXPECT_TRUE(explicitCfg->explicitFiles);
    EXPECT_TRUE(explicitCfg->server.requireClientCert);
    EXPECT_EQ(explicitCfg->server.minVersion, net::TlsMinVersion::Tls13);
    EXPECT_EQ(explicitCfg->client.peerCaFile, pki.path("ca.pem"));
    // Unlike the empty-host case, which uses explicit files and requireExplicit true, this
    // fallback call with an empty host is accepted. The single security CA becomes the server's
    // client CA, and the console certificate becomes the client certificate.
    auto fallback = meshTLSConfigs(consoleOnly, false, "");
    ASSERT_TRUE(fallback.isOk());
    EXPECT_FALSE(fallback->explicitFiles);
    EXPECT_EQ(fallback->server.clientCaFile, pki.path("ca.pem"));
    EXPECT_EQ(fallback->client.certFile, pki.path("console.pem"));
}

// TLS is required when the trusted-mesh flag is on or any mesh.tls file is set; a whitespace-only
// value does not count as set.
TEST(MeshTls, RequiredOnlyWhenTrustedOrConfigured) {
    Config none;
    EXPECT_FALSE(meshTLSRequired(none));  // the example configuration: the node starts without a mesh
    Config trusted;
    trusted.trusted_mesh_network_enabled = true;
    EXPECT_TRUE(meshTLSRequired(trusted));
    Config oneFile;
    oneFile.mesh.tls.peer_ca_file = "ca.pem";
    EXPECT_TRUE(meshTLSRequired(oneFile));
    Config blanks;
    blanks.mesh.tls.cert_file = "  ";
    EXPECT_FALSE(meshTLSRequired(blanks));
}

// Each test gets a fresh temporary directory and a manual clock that the store reads, so expiry is
// judged at exactly the instants a test picks.
class JoinTokens : public ::testing::Test {
protected:
    TempDir dir;
    ManualClock clock;
    // Declared after dir and clock, so by the language's member order it is built after both and
    // can take the path and the clock's address.
    JoinTokenStore store{dir.path(), &clock};
};

TEST_F(JoinTokens, IssueTtlRulesAndFiles) {
    struct Case {
        std::chrono::nanoseconds ttl, want;
    };
    // Requested TTLs are clamped: 48 h becomes 24 h, zero or negative becomes the 30 minute
    // default, and 90 s is kept.
    const Case cases[] = {
        {std::chrono::hours(48), std::chrono::hours(24)},
        {std::chrono::nanoseconds(0), std::chrono::minutes(30)},
        {-std::chrono::seconds(5), std::chrono::minutes(30)},
        {std::chrono::seconds(90), std::chrono::seconds(90)},
    };
    std::vector<std::string> issued;
    for (const auto& c : cases) {
        auto t = store.issueJoinToken(c.ttl);
        ASSERT_TRUE(t.isOk()) << t.message();
        // The manual clock does not move during issue, so expiresAt minus now is exactly the TTL
        // granted.
        EXPECT_EQ(t->expiresAt - clock.now(), c.want);
        // Each token is 48 lowercase hexadecimal characters.
        EXPECT_EQ(t->token.size(), 48u);
        EXPECT_EQ(t->token.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(vgtest::slurp(store.latestPath()), t->token);  // latest alone, no newline
        issued.push_back(t->token);
    }
    // Both the latest-token file and the token list are created readable and writable by the owner
    // only.
    EXPECT_EQ(vgtest::fileMode(store.latestPath()), 0600u);
    EXPECT_EQ(vgtest::fileMode(store.tokensPath()), 0600u);
    auto list = store.loadJoinTokens();
    ASSERT_TRUE(list.isOk());
    ASSERT_EQ(list->size(), issued.size());
    for (size_t i = 0; i < issued.size(); ++i) EXPECT_EQ((*list)[i].token, issued[i]);  // order of issue
}

// TZ is fixed to UTC so the expiry text does not depend on the machine's zone.
TEST_F(JoinTokens, FileFormat) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // A time 120 ms past a whole second is expected as .12, with trailing zeros dropped; the
    // second entry, on a whole second, is expected with no fraction at all.
    ASSERT_TRUE(store.addJoinToken("aa", TimePoint(std::chrono::nanoseconds(1'700'000'000'120'000'000))).isOk());
    ASSERT_TRUE(store.addJoinToken("bb", TimePoint(std::chrono::seconds(1'700'000'000))).isOk());
    // A two-space indented JSON array with no trailing newline; entries keep the order they were
    // added in.
    EXPECT_EQ(vgtest::slurp(store.tokensPath()),
              "[\n  {\n    \"token\": \"aa\",\n    \"expires_at\": \"2023-11-14T22:13:20.12Z\",\n    \"used\": false\n  },\n"
              "  {\n    \"token\": \"bb\",\n    \"expires_at\": \"2023-11-14T22:13:20Z\",\n    \"used\": false\n  }\n]");
}

TEST_F(JoinTokens, RedeemOnceUntilExpiryAcrossRestarts) {
    auto t = store.issueJoinToken(std::chrono::minutes(10));
    ASSERT_TRUE(t.isOk());
    // A token missing its first character and the empty string are both refused, and neither
    // spends anything.
    EXPECT_FALSE(store.validateAndUseJoinToken(t->token.substr(1)));
    EXPECT_FALSE(store.validateAndUseJoinToken(""));
    clock.set(t->expiresAt);  // good at the very instant of expiry
    EXPECT_TRUE(store.validateAndUseJoinToken(t->token));
    // A second redemption fails, and a fresh store over the same directory sees the token as
    // spent, so use is recorded in the file, not only in memory.
    EXPECT_FALSE(store.validateAndUseJoinToken(t->token));
    JoinTokenStore restarted(dir.path(), &clock);
    EXPECT_FALSE(restarted.validateAndUseJoinToken(t->token));

    auto late = store.issueJoinToken(std::chrono::minutes(10));
    ASSERT_TRUE(late.isOk());
    // One second past expiry the token is refused and stays marked unused, which the list check
    // below confirms.
    clock.set(late->expiresAt + std::chrono::seconds(1));
    EXPECT_FALSE(store.validateAndUseJoinToken(late->token));
    auto list = store.loadJoinTokens();
    ASSERT_TRUE(list.isOk());
    EXPECT_TRUE(list->at(0).used);
    EXPECT_FALSE(list->at(1).used);  // expired, still not used
}

TEST_F(JoinTokens, ConcurrentRedemptionsOneWinner) {
    auto t = store.issueJoinToken(std::chrono::minutes(10));
    ASSERT_TRUE(t.isOk());
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    // Eight threads redeem the same token on one store; the atomic counter adds up their bool
    // results, and exactly one must be true.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { wins += store.validateAndUseJoinToken(t->token); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wins.load(), 1);
}

// The node redeems while a -token run beside it issues: each process reads, changes and
// rewrites the whole file, so without a lock across processes a spent token comes back
// unused or a new token vanishes.
TEST_F(JoinTokens, TwoProcessesSharingTheFileLoseNothing) {
    // 40 tokens issued before the fork are redeemed by the parent while the child issues 40 more.
    constexpr int kRedeemed = 40, kIssued = 40;
    std::vector<std::string> old;
    for (int i = 0; i < kRedeemed; ++i) {
        auto t = store.issueJoinToken(std::chrono::minutes(10));
        ASSERT_TRUE(t.isOk()) << t.message();
        old.push_back(t->token);
    }
    // fork copies this process; the child issues through its own store while the parent redeems
    // through another, both against the same files.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        JoinTokenStore issuer(dir.path(), &clock);
        int failed = 0;
        // The child reports failed issues through its exit status; _exit ends the forked copy
        // without running the test framework's exit handlers.
        for (int i = 0; i < kIssued; ++i) failed += !issuer.issueJoinToken(std::chrono::minutes(10)).isOk();
        ::_exit(failed == 0 ? 0 : 1);
    }
    JoinTokenStore node(dir.path(), &clock);
    int wins = 0;
    for (const auto& t : old) wins += node.validateAndUseJoinToken(t);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the issuing process failed";
    EXPECT_EQ(wins, kRedeemed);

    auto list = store.loadJoinTokens();
    ASSERT_TRUE(list.isOk()) << list.message();
    // All 80 tokens must remain: none of the child's new tokens may be lost in the parent's
    // rewrites.
    ASSERT_EQ(list->size(), size_t(kRedeemed + kIssued)) << "a token vanished";
    const std::set<std::string> spent(old.begin(), old.end());
    // A token is marked used exactly when it is one of the 40 the parent redeemed.
    for (const auto& t : *list) EXPECT_EQ(t.used, spent.count(t.token) == 1) << t.token;
    for (const auto& t : old) EXPECT_FALSE(store.validateAndUseJoinToken(t)) << "spent token redeemed again";
    // The lock shared across processes lives in its own file, also created with mode 0600.
    EXPECT_EQ(vgtest::fileMode(store.lockPath()), 0600u);
}

TEST_F(JoinTokens, RedemptionThatCannotBeRecordedIsRefused) {
    auto t = store.issueJoinToken(std::chrono::minutes(10));
    ASSERT_TRUE(t.isOk());
    const std::string before = vgtest::slurp(store.tokensPath());
    // Writes past a few bytes fail (EFBIG) while reads still work.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; ignoring it makes
    // the write fail with EFBIG instead.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    // 16 bytes is far smaller than the token file, so rewriting it must fail.
    tiny.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const bool redeemed = store.validateAndUseJoinToken(t->token);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(redeemed);
    // The file is unchanged byte for byte, and the token can still be redeemed once writes work
    // again.
    EXPECT_EQ(vgtest::slurp(store.tokensPath()), before);
    EXPECT_TRUE(store.validateAndUseJoinToken(t->token))
        << "the token was not spent by the failed redemption";
}

TEST_F(JoinTokens, CorruptFileRefusesEverythingAndKeepsIt) {
    auto t = store.issueJoinToken(std::chrono::minutes(10));
    ASSERT_TRUE(t.isOk());
    // Truncated JSON that still contains the real token.
    const std::string corrupt = "[{\"token\": \"" + t->token + "\", \"used\": fal";
    vgtest::spit(store.tokensPath(), corrupt);
    // When the file will not parse, both redemption and issue are refused, and neither the token
    // file nor the latest-token file is overwritten.
    EXPECT_FALSE(store.validateAndUseJoinToken(t->token));
    auto again = store.issueJoinToken(std::chrono::minutes(10));
    EXPECT_FALSE(again.isOk());
    EXPECT_EQ(vgtest::slurp(store.tokensPath()), corrupt);
    EXPECT_EQ(vgtest::slurp(store.latestPath()), t->token);

    // The JSON is well formed but used is a string rather than a bool; the token is refused.
    vgtest::spit(store.tokensPath(), R"([{"token":"x","used":"no"}])");
    EXPECT_FALSE(store.validateAndUseJoinToken("x"));
}

TEST_F(JoinTokens, GenerateLogsExpiryNotToken) {
    vgtest::LogCapture log;
    // Built without a clock argument, unlike the fixture's store.
    JoinTokenStore cwdStore(dir.path());
    generateJoinToken(cwdStore);
    std::string token = vgtest::slurp(cwdStore.latestPath());
    ASSERT_EQ(token.size(), 48u);
    auto lines = log.withPrefix("[MESH] Join token generated (expires ");
    ASSERT_EQ(lines.size(), 1u);
    // The log line must give the expiry and point to the file, but must not contain the
    // 48-character token.
    EXPECT_NE(lines[0].find("); read it from the protected join-token file"), std::string::npos);
    EXPECT_EQ(lines[0].find(token), std::string::npos);
}
