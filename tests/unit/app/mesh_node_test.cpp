// The node's mesh composition without peers: what a local ban's publish step answers (the
// exchange publish depends on it) and the operator's trust settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/mesh_node.hpp"
#include "console/live_feed.hpp"
#include "detect/allowlist.hpp"
#include "detect/ban_engine.hpp"
#include "detect/event_pipeline.hpp"
#include "kernel/kernel_filter.hpp"
#include "net/io_runtime.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"
#include "unit/detect/detect_fixture.hpp"
#include "unit/mesh/trust_fakes.hpp"

using namespace vg;
using namespace std::chrono_literals;

namespace {

// Everything a MeshNode reaches, in a state directory of its own (identity.key is written
// relative to the working directory, as in the node).
struct MeshNodeRig {
    vgtest::TempDir dir;
    std::filesystem::path previousDir = std::filesystem::current_path();
    ManualClock clock;
    NodeConfig config;
    ClusterIdStore cluster{"cluster.id"};
    EnforcementMode mode;
    vgtest::FakeTrustNode trustNode;
    TrustStore trust{config.store(), mode, nullptr, trustNode, clock};
    Allowlist allowlist{config.store(), clock};
    FingerprintBlocklists blocklists{config.store(), clock, mode};
    vg::testing::FakeKernel kernelMaps;
    vg::testing::FakeStore banStore;
    BanEngine bans{config.store(), clock, mode, allowlist, blocklists, kernelMaps, banStore};
    EventPipeline pipeline{config.store(), clock, allowlist, blocklists, bans};
    KernelFilter kernel;  // host addresses only; no filter is loaded
    console::LiveFeed feed;
    net::IoRuntime io{1};
    std::unique_ptr<MeshNode> mesh;
    int exchangePublishes = 0;

    explicit MeshNodeRig(bool trustedMesh) {
        std::filesystem::current_path(dir.path());
        config.setStateDir(dir.path());
        config.store().update([&](Config& c) {
            c.bind_ip = "198.51.100.1";
            c.mesh_port = "9000";
            c.trusted_mesh_network_enabled = trustedMesh;
        });
        mode.SetMode(kEnforceMode);
        mesh = std::make_unique<MeshNode>(MeshNodeParts{config, cluster, clock, trust, bans, allowlist, kernel,
                                                        pipeline, feed, io, {}});
        mesh->initIdentity();
        BanHooks h;
        h.shareBanWithMesh = [this](const BanSignalFacts& f) { return mesh->shareBan(f); };
        h.publishCorvaneBan = [this](const ExchangeBanFacts&) { ++exchangePublishes; };
        bans.setHooks(std::move(h));
    }
    ~MeshNodeRig() {
        io.stop();
        std::filesystem::current_path(previousDir);
    }
    void ban(const std::string& ip) {
        BanRequest req;
        req.ip = ip;
        req.category = "MANUAL";
        req.reason = "test";
        req.duration = 1h;
        bans.triggerBan(req);
    }
};

}  // namespace

// Without mesh certificates the node runs alone; the publish step still answers whether the
// ban may leave the node, so the exchange is told only when sharing is on.
TEST(MeshNodeAlone, PublishStepFollowsTheSharingSwitch) {
    vgtest::LogCapture log;
    MeshNodeRig off(false);
    off.mesh->start();
    EXPECT_FALSE(off.mesh->running());
    EXPECT_EQ(log.withPrefix("[MESH] Mesh server not started (trusted mesh off, no mesh TLS): ").size(), 1u);
    EXPECT_FALSE(off.mesh->peerSnapshotJson().has_value());

    off.ban("203.0.113.5");
    EXPECT_TRUE(off.kernelMaps.has("203.0.113.5"));
    EXPECT_TRUE(log.contains("[MESH] Skipping trusted network publish ip=203.0.113.5 err=sharing disabled"));
    EXPECT_EQ(off.exchangePublishes, 0);
    EXPECT_EQ(off.mesh->health().meshIntelContributed, 0);

    // Sharing on but no server (it could not start without mesh TLS): nothing to send to, and
    // nothing that forbids the exchange publish.
    off.config.store().update([](Config& c) { c.trusted_mesh_network_enabled = true; });
    off.ban("203.0.113.6");
    EXPECT_EQ(off.exchangePublishes, 1);
    EXPECT_FALSE(log.contains("[MESH] Skipping trusted network publish ip=203.0.113.6 err=sharing disabled"));

    const MeshHealth h = off.mesh->health();
    EXPECT_TRUE(h.identityEstablished);
    EXPECT_EQ(h.nodeId, off.mesh->identity().NodeID);
    EXPECT_EQ(h.nodeId.size(), 37u);
    EXPECT_EQ(h.peerTotal, 0);
}

// The trust setting of the consoles: input checked, level 3 through the authoritative list,
// any other level off it, the score of the level set.
TEST(MeshNodeControl, SetTrustLevelValidatesThenMovesTheAuthoritativeList) {
    MeshNodeRig rig(true);
    const std::pair<std::string, int> bad[] = {{"", 1}, {"   ", 2}, {"198.51.100.7", 4}, {"198.51.100.7", -1}};
    for (const auto& [peer, level] : bad)
        EXPECT_EQ(rig.mesh->setTrustLevel(peer, level).message(), "bad request") << peer << " " << level;
    EXPECT_TRUE(rig.trust.trustSnapshot().empty()) << "a refused request creates no record";

    ASSERT_TRUE(rig.mesh->setTrustLevel("https://198.51.100.7/mesh", 3).isOk());
    EXPECT_EQ(rig.config.get()->mesh.authoritative_peers, std::vector<std::string>{"198.51.100.7:9000"});
    EXPECT_EQ(rig.trust.getOrCreateTrust("198.51.100.7:9000").Score, 100);
    EXPECT_EQ(rig.trust.trustLevelOf("198.51.100.7"), kTrustAuthoritative);

    ASSERT_TRUE(rig.mesh->setTrustLevel("198.51.100.7:9000", 1).isOk());
    EXPECT_TRUE(rig.config.get()->mesh.authoritative_peers.empty());
    EXPECT_EQ(rig.trust.trustLevelOf("198.51.100.7"), kTrustFederated);

    rig.mesh->penalizePeer("198.51.100.7:9000");
    const PeerTrust t = rig.trust.getOrCreateTrust("198.51.100.7:9000");
    EXPECT_EQ(t.Invalid, 1);
    EXPECT_EQ(t.Total, 0) << "a penalty is not a report";
}

// A revoke takes the member out of every list that gave it standing and is kept in the
// runtime state until lifted; a save that fails is reported, never answered as success.
TEST(MeshNodeControl, RevokeRemovesEveryStandingAndIsLiftedOnlyExplicitly) {
    MeshNodeRig rig(true);
    const std::string key = "198.51.100.7:9000";
    ASSERT_TRUE(rig.mesh->addPeer(key).isOk());
    ASSERT_TRUE(rig.mesh->setTrustLevel(key, 3).isOk());
    EXPECT_EQ(rig.config.get()->security.trusted_peers, std::vector<std::string>{"198.51.100.7/32"});

    ASSERT_TRUE(rig.mesh->revokePeer(key).isOk());
    const auto cfg = rig.config.get();
    EXPECT_TRUE(cfg->mesh.peers.empty());
    EXPECT_TRUE(cfg->security.trusted_peers.empty());
    EXPECT_TRUE(cfg->mesh.authoritative_peers.empty());
    EXPECT_EQ(rig.trust.trustRecordCount(), 0u);
    ASSERT_EQ(cfg->mesh.revoked_peers.size(), 1u);
    EXPECT_EQ(cfg->mesh.revoked_peers[0].peer, key);
    const std::string saved = vgtest::slurp(rig.dir / "runtime-state.json");
    EXPECT_NE(saved.find("\"mesh_revoked_peers\""), std::string::npos) << saved;

    EXPECT_EQ(rig.mesh->revokePeer(" ").message(), "bad request");
    ASSERT_TRUE(rig.mesh->unrevokePeer("198.51.100.7").isOk());
    EXPECT_TRUE(rig.config.get()->mesh.revoked_peers.empty());
    EXPECT_EQ(rig.mesh->unrevokePeer(key).message(), kNotRevoked);

    // The runtime state cannot be replaced (a directory where the file goes).
    std::filesystem::remove(rig.dir / "runtime-state.json");
    std::filesystem::create_directory(rig.dir / "runtime-state.json");
    rig.trustNode.saveWorks = false;
    EXPECT_EQ(rig.mesh->addPeer("198.51.100.8:9000").message(), kSaveFailed);
    EXPECT_EQ(rig.mesh->revokePeer("198.51.100.8:9000").message(), kSaveFailed);
    EXPECT_EQ(rig.mesh->setTrustLevel("198.51.100.8:9000", 3).message(), kSaveFailed);
}
