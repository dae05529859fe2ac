// The node's exchange control over the real node objects (kernel filter not loaded): the
// console's sharing switch provisions credentials with the mesh module's identity, and the
// health view reads what that left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

#include "app/exchange_node.hpp"
#include "support/subprocess.hpp"

namespace vg {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Accepts every ban without touching a kernel map and reports a fixed capacity and no local
// addresses, so BanEngine can be built without the kernel filter.
struct NullMaps : KernelBanMaps {
    Status banIP(const std::string&) override { return {}; }
    void unbanIP(const std::string&) override {}
    size_t banMapCapacity() const override { return 65536; }
    std::vector<std::string> localIfaceIPs() const override { return {}; }
};
// Discards every persist and remove, so bans made during a test leave nothing behind.
struct NullBanStore : BanStore {
    void persistBan(const std::string&, BanTime) override {}
    void removeBan(const std::string&) override {}
};

class NodeExchangeTest : public ::testing::Test {
protected:
    // Starts the python exchange service on the control directory and waits up to 20 seconds for
    // its ready file. It fails at once if the process exits first. The ready file holds the port
    // the service listens on.
    void SetUp() override {
        ::mkdir(ctl().c_str(), 0700);
        config.setStateDir(dir.path());
        svc = std::make_unique<vgtest::Process>(std::vector<std::string>{
            "/usr/bin/python3", std::string(VG_SOURCE_DIR) + "/tests/support/exchange_service.py", "--control-dir",
            ctl(), "--bootstrap-token", "boot-ok"});
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (::access((ctl() + "/ready").c_str(), F_OK) != 0) {
            ASSERT_FALSE(svc->exitedAlready()) << svc->err();
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "service did not start";
            std::this_thread::sleep_for(20ms);
        }
        base = "http://127.0.0.1:" + vgtest::slurp(ctl() + "/ready");
        // The private key is stored as the generated seed followed by the public key, and the node
        // ID is derived from the public key alone.
        auto kp = ed25519Generate();
        ASSERT_TRUE(kp.isOk());
        identity.PublicKey = kp->publicKey;
        identity.PrivateKey = kp->privateSeed;
        identity.PrivateKey.insert(identity.PrivateKey.end(), kp->publicKey.begin(), kp->publicKey.end());
        identity.NodeID = deriveNodeID(identity.PublicKey);
    }

    std::string ctl() const { return dir / "ctl"; }
    // Reads the service's request log, one JSON object per line, and keeps the entries whose call
    // field matches; blank lines are skipped.
    std::vector<json> requests(const std::string& call) const {
        std::vector<json> out;
        std::istringstream in(vgtest::slurp(ctl() + "/requests.jsonl"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && json::parse(line)["call"] == call) out.push_back(json::parse(line));
        return out;
    }

    // Members are built in declaration order, so dir exists before the cluster file path uses it.
    // exchange, built last, takes references to the parts declared above it.
    vgtest::TempDir dir;
    std::unique_ptr<vgtest::Process> svc;
    std::string base;
    NodeIdentityState identity;

    SystemClock clock;
    // The lookup returns nothing for every name, so no environment variable can override the
    // configuration under test.
    NodeConfig config{[](const char*) -> std::optional<std::string> { return std::nullopt; }};
    EnforcementMode mode;
    Allowlist allowlist{config.store(), clock};
    FingerprintBlocklists blocklists{config.store(), clock, mode};
    NullMaps maps;
    NullBanStore banStore;
    BanEngine bans{config.store(), clock, mode, allowlist, blocklists, maps, banStore};
    ClusterIdStore cluster{dir / "cluster.id"};
    NodeExchange exchange{ExchangeNodeParts{config, cluster, mode, bans, clock}};
};

TEST_F(NodeExchangeTest, SharingSwitchProvisionsWithTheMeshIdentityAndHealthShowsIt) {
    Config c;
    c.node_name = "edge-7";
    c.exchange.service_url = base;
    c.exchange.bootstrap_token = "boot-ok";
    // An invalid ID and a duplicate are included on purpose; health later reports eu-1 only once.
    c.exchange.trusted_clusters = {"eu-1", "bad id", "eu-1"};
    config.store().set(c);
    ASSERT_TRUE(cluster.SetClusterID("home-cluster").isOk());

    // Before the mesh module hands over its identity there is nothing to prove who we are.
    Status st = exchange.bootstrapExchange();
    // Without an identity source, bootstrap fails and, as the next check shows, sends nothing to
    // the service.
    EXPECT_EQ(st.message(), "node identity not established");
    EXPECT_TRUE(requests("bootstrap").empty());

    // The lambda captures the fixture, so each call returns the identity as it stands at that
    // moment.
    exchange.setIdentitySource([this] { return identity; });
    st = exchange.bootstrapExchange();
    ASSERT_TRUE(st.isOk()) << st.message();
    const auto sent = requests("bootstrap");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"]["id"], identity.NodeID);
    EXPECT_EQ(sent[0]["body"]["nodeName"], "edge-7");
    EXPECT_EQ(sent[0]["body"]["clusterId"], "home-cluster");
    EXPECT_EQ(sent[0]["body"]["publicKey"], base64Encode(identity.PublicKey));
    EXPECT_EQ(sent[0]["body"]["bootstrapToken"], "boot-ok");

    // The credentials the service issued must now be stored in the node configuration, together
    // with the base URL they were issued for.
    const json creds = json::parse(vgtest::slurp(ctl() + "/credentials.json"));
    EXPECT_EQ(config.get()->exchange.node_id, creds["node_id"]);
    EXPECT_EQ(config.get()->exchange.base_url, base);
    const ExchangeHealth h = exchange.health();
    EXPECT_TRUE(h.configured);
    EXPECT_FALSE(h.connected);  // provisioned, not yet heard from in a round
    EXPECT_EQ(h.status, "Machine-registered with Corvane as " + creds["node_id"].get<std::string>());
    EXPECT_EQ(h.trustedClusters, (std::vector<std::string>{"eu-1"}));
    // eu-1 is listed because it is trusted, and its last_seen is empty because no round has
    // observed it yet.
    EXPECT_EQ(h.knownClustersJson, R"([{"cluster_id":"eu-1","last_seen":"","trusted":true}])");
    EXPECT_EQ(h.lastHeartbeat, "");
}

}  // namespace
}  // namespace vg
