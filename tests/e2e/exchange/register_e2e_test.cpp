// The built node's one-shot exchange registration against the local exchange service, both in
// a network namespace of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "support/netns.hpp"
#include "support/subprocess.hpp"
#include "util/crypto.hpp"
#include "util/timefmt.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using vgtest::Process;
using vgtest::slurp;
using vgtest::spit;
using vgtest::TempDir;

namespace {

// Writes a valid identity.key (node ID from the public key) and returns the key pair.
vg::Ed25519KeyPair writeIdentity(const std::string& stateDir, std::string& nodeId) {
    auto kp = vg::ed25519Generate();
    EXPECT_TRUE(kp.isOk());
    // The node ID comes from the public key: the first 16 bytes of its SHA-256 digest in hex, so
    // "node_" is followed by 32 hex characters.
    const auto digest = vg::sha256(std::string_view(reinterpret_cast<const char*>(kp->publicKey.data()), 32));
    nodeId = "node_" + vg::hexEncode(digest.data(), 16);
    // The stored private key is the seed followed by the public key, and the whole is
    // base64-encoded below.
    vg::Bytes priv = kp->privateSeed;
    priv.insert(priv.end(), kp->publicKey.begin(), kp->publicKey.end());
    json f = {{"version", "v2"},
              {"node_id", nodeId},
              {"public_key", vg::base64Encode(kp->publicKey)},
              {"private_key", vg::base64Encode(priv)},
              {"created_at", vg::formatRFC3339UTC(std::chrono::system_clock::now())}};
    // The file goes into the state directory that node() passes as -state-dir, so the run reuses
    // this identity instead of creating one.
    spit(stateDir + "/identity.key", f.dump(2));
    ::chmod((stateDir + "/identity.key").c_str(), 0600);
    return *kp;
}

}  // namespace

// A network namespace of the test's own with the local exchange service in it, a configuration
// and an empty state directory.
class ExchangeRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, so no namespace or service is needed without
        // root.
        if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace";
        ASSERT_TRUE(ns_.ok());
        ::mkdir(ctl_.c_str(), 0700);
        ::mkdir(state_.c_str(), 0700);
        // The node reads node_name from this file, and the registration body must carry it as
        // nodeName.
        spit(dir_ / "vellgrid.json", R"({"node_name": "edge-e2e"})");
        svc_ = std::make_unique<Process>(std::vector<std::string>{
            "/usr/sbin/ip", "netns", "exec", ns_.name(), "/usr/bin/python3",
            std::string(VG_SOURCE_DIR) + "/tests/support/exchange_service.py", "--control-dir", ctl_,
            "--enroll-token", "enrol-e2e"});
        // Waits up to 20 s in 20 ms steps for the ready file and fails at once if the service
        // exits first; the file holds the port the service listens on.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (::access((ctl_ + "/ready").c_str(), F_OK) != 0) {
            ASSERT_FALSE(svc_->exitedAlready()) << svc_->err();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(20ms);
        }
        base_ = "http://127.0.0.1:" + slurp(ctl_ + "/ready");
    }

    // Every node run shares this namespace, configuration and state directory, so runs within one
    // test see each other's stored files; extra flags go after the fixed ones.
    Process node(std::vector<std::string> extra) {
        std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns_.name(), VG_BINARY,
                                         "-config", dir_ / "vellgrid.json", "-state-dir", state_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return Process(argv);
    }

    // The last request the service received.
    json lastRequest() {
        // Each line of requests.jsonl is one request; only the last non-empty line is kept, and
        // with no lines the result stays a null json.
        std::istringstream lines(slurp(ctl_ + "/requests.jsonl"));
        json last;
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) last = json::parse(line);
        return last;
    }

    vgtest::NetNs ns_;
    TempDir dir_;
    // These are built after dir_ because members initialise in declaration order, so dir_'s path
    // is already set.
    const std::string ctl_ = dir_ / "ctl", state_ = dir_ / "state";
    std::unique_ptr<Process> svc_;
    std::string base_;
};

TEST_F(ExchangeRegistration, OneShotStoresCredentialsOrExitsOneOnARefusedToken) {
    std::string nodeId;
    // The identity exists before any run, so the successful registration must send this node ID
    // and public key.
    auto kp = writeIdentity(state_, nodeId);
    const std::string& base = base_;
    const std::string& state = state_;
    const std::string& ctl = ctl_;

    {
        // Without -enroll-token the node stops before contacting the service and exits 1.
        Process p = node({"-register-exchange", base});
        auto r = p.wait();
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(p.err().find("[Vellgrid] Corvane registration requires -enroll-token <token>"), std::string::npos);
    }
    {
        Process p = node({"-register-exchange", base, "-enroll-token", "wrong"});
        auto r = p.wait();
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(p.err().find(
                      R"([Vellgrid] Corvane registration failed: registration failed: {"error": "invalid enrollment token"})"),
                  std::string::npos)
            << p.err();
        EXPECT_EQ(p.out(), "");
        // A refused token leaves no runtime-state.json in the state directory.
        EXPECT_NE(::access((state + "/runtime-state.json").c_str(), F_OK), 0);
    }
    {
        // The trailing slash and padded token are given on purpose: the stored base_url must equal
        // base without the slash, and the service must see the token trimmed.
        Process p = node({"-register-exchange", base + "/", "-enroll-token", " enrol-e2e "});
        auto r = p.wait();
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0) << p.err();
        const json creds = json::parse(slurp(ctl + "/credentials.json"));
        const std::string secret = creds["secret"];
        EXPECT_EQ(p.out(), "Corvane registration complete. Node ID: " + creds["node_id"].get<std::string>() + "\n");
        // The shared secret appears in the state file but never in the log.
        EXPECT_EQ(p.err().find(secret), std::string::npos) << "secret logged";

        const std::string saved = state + "/runtime-state.json";
        EXPECT_EQ(vgtest::fileMode(saved), 0600u);
        const json rs = json::parse(slurp(saved));
        EXPECT_EQ(rs["exchange"]["enabled"], true);
        EXPECT_EQ(rs["exchange"]["base_url"], base);
        EXPECT_EQ(rs["exchange"]["node_id"], creds["node_id"]);
        EXPECT_EQ(rs["exchange"]["shared_secret"], secret);
        // The configuration names no pull interval, so 300 is the interval written with the
        // credentials.
        EXPECT_EQ(rs["exchange"]["pull_interval_s"], 300);

        // What the service was told: this node's identity and key.
        const json last = lastRequest();
        EXPECT_EQ(last["body"]["id"], nodeId);
        EXPECT_EQ(last["body"]["nodeName"], "edge-e2e");
        EXPECT_EQ(last["body"]["publicKey"], vg::base64Encode(kp.publicKey));
        EXPECT_EQ(last["body"]["enrollToken"], "enrol-e2e");
    }
}

// A first registration on a fresh state directory creates the node's identity and registers with
// it, as the running node would at its first start.
TEST_F(ExchangeRegistration, FirstRegistrationCreatesTheIdentity) {
    // No identity.key exists in this fresh state directory, so the node must create one before
    // registering.
    Process p = node({"-register-exchange", base_, "-enroll-token", "enrol-e2e"});
    auto r = p.wait();
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.status, 0) << p.err();

    const std::string keyFile = state_ + "/identity.key";
    ASSERT_EQ(::access(keyFile.c_str(), F_OK), 0) << p.err();
    EXPECT_EQ(vgtest::fileMode(keyFile), 0600u);
    const json id = json::parse(slurp(keyFile));
    const json last = lastRequest();
    // The service must receive the same ID and public key that the node wrote to its new identity
    // file.
    EXPECT_EQ(last["body"]["id"], id["node_id"]);
    EXPECT_EQ(last["body"]["publicKey"], id["public_key"]);
    EXPECT_NE(p.err().find("Node identity ready id=" + id["node_id"].get<std::string>()), std::string::npos) << p.err();
}
