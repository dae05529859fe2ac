// The mesh driven from the terminal console: a node in terminal mode joins a peer by token
// and revokes it again at its prompt, while the peer's web console reports the mesh.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/mesh/mesh_cluster.hpp"
#include "mesh/identity.hpp"
#include "util/crypto.hpp"

using namespace meshe2e;

namespace {

// The screen line that starts with `prefix`, "" when there is none.
std::string lineStartingWith(const std::string& screen, const std::string& prefix) {
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) return line;
    return "";
}

json health(const MeshCluster& m, int i) {
    auto j = json::parse(m.api(i, "/api/health"), nullptr, false);
    return j.is_object() ? j : json::object();
}

std::vector<std::string> configuredPeers(const MeshCluster& m, int i) {
    auto j = json::parse(vgtest::slurp(m.state(i) + "/runtime-state.json"), nullptr, false);
    if (!j.is_object() || !j.contains("mesh_peers") || !j["mesh_peers"].is_array()) return {};
    return j["mesh_peers"].get<std::vector<std::string>>();
}

}  // namespace

// A runs the web console, B the terminal console; B lists A as authoritative. B joins A with
// a token typed at its prompt; both sides see each other and A's health counts the mesh. A
// trap touch on A is contributed to the mesh and banned on B. meshrevoke on B then drops A
// from B's peer table and configured peers (A is stopped first: a peer that still
// heartbeats is taken back in).
TEST(MeshTerminalE2E, TerminalJoinAndRevokeWithThePeersHealthCountingTheMesh) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces and XDP";
    if (!vgtest::succeeds("command -v tmux")) GTEST_SKIP() << "tmux is not installed";
    MeshCluster m;
    ASSERT_TRUE(m.good());
    const std::string x = NodeBridge::attackerAddr(40);
    ASSERT_TRUE(m.net().addAttackerAddress(40));
    NodeSetup a, b;
    b.terminal = true;
    b.authoritative = {key(0)};
    ASSERT_TRUE(m.configure(0, a) && m.configure(1, b));
    ASSERT_TRUE(m.start(0)) << m.log(0);
    ASSERT_TRUE(m.startInTerminal(1)) << m.log(1);
    vgtest::TmuxPane& tui = m.terminal(1);

    tui.type("x");
    ASSERT_TRUE(tui.waitForText("| Screen: OPS", 10s)) << tui.screen();
    EXPECT_TRUE(tui.waitForText("\nno peers", 10s)) << tui.screen();

    std::string err;
    auto r = m.oneShot(0, {"-token"}, &err);
    ASSERT_TRUE(r.exited && r.status == 0) << err;
    const std::string token = vgtest::slurp(m.state(0) + "/join.token");
    ASSERT_FALSE(token.empty());
    tui.type("meshjoin " + key(0) + " " + token);

    // The join itself: A records B at once, B keeps A in its configured peers.
    EXPECT_TRUE(vgtest::pollUntil([&] { return MeshCluster::has(configuredPeers(m, 1), key(0)); }, 20s))
        << tui.screen() << m.log(1);
    auto listsB = [&] {
        auto peers = json::parse(m.api(0, "/api/peers"), nullptr, false);
        for (auto& p : peers.is_array() ? peers : json::array())
            if (p.value("address", "") == key(1)) return true;
        return false;
    };
    EXPECT_TRUE(vgtest::pollUntil(listsB, 20s)) << m.api(0, "/api/peers");

    // Heartbeats start from the reconnect ticks (30 s): B's table shows A healthy, and A's
    // health counts B as known and online, with B's reported surface.
    EXPECT_TRUE(tui.waitFor(
        [&](const std::string& s) { return lineStartingWith(s, key(0) + " ").find("healthy") != std::string::npos; },
        90s))
        << tui.screen();
    EXPECT_TRUE(vgtest::pollUntil([&] { return health(m, 0).value("peer_online", 0) == 2; }, 90s)) << health(m, 0).dump();
    json h = health(m, 0);
    EXPECT_EQ(h.value("peer_total", -1), 1) << h.dump() << "\nknown on A: " << json(m.knownPeers(0)).dump();
    EXPECT_GE(h.value("peer_iface_online", 0), 2) << "A's filtered interface and at least one of B's";
    EXPECT_EQ(h.value("surface_local", -1), 1) << h.dump();
    EXPECT_TRUE(vgtest::pollUntil([&] { return health(m, 0).value("surface_mesh", 0) == 2; }, 30s)) << health(m, 0).dump();
    EXPECT_EQ(h.value("node_identity_established", false), true);
    EXPECT_EQ(h.value("trusted_network_participation", false), true);
    auto identity = json::parse(vgtest::slurp(m.state(0) + "/identity.key"), nullptr, false);
    ASSERT_TRUE(identity.is_object());
    auto pub = vg::base64Decode(identity.value("public_key", ""));
    ASSERT_TRUE(pub);
    EXPECT_EQ(identity.value("node_id", ""), vg::deriveNodeID(*pub));
    EXPECT_EQ(h.value("node_id", ""), identity.value("node_id", "?"));
    EXPECT_EQ(h.value("mesh_intel_contributed", -1), 0);

    // A trap touch on A: A signs and contributes it, B (A authoritative) bans it in its kernel.
    m.touchTrap(0, x);
    ASSERT_TRUE(vgtest::pollUntil([&] { return m.net().inKernelBanMap(0, x); }, 20s)) << m.log(0);
    EXPECT_TRUE(vgtest::pollUntil([&] { return health(m, 0).value("mesh_intel_contributed", 0) >= 1; }, 20s))
        << health(m, 0).dump();
    EXPECT_TRUE(vgtest::pollUntil([&] { return m.net().inKernelBanMap(1, x); }, 30s)) << m.log(0) << m.log(1);
    EXPECT_TRUE(tui.waitFor(
        [&](const std::string& s) {
            return s.find("Blocks: 1 ") != std::string::npos && !lineStartingWith(s, x + " ").empty();
        },
        10s))
        << tui.screen();
    h = health(m, 0);
    EXPECT_GE(h.value("threat_total", 0), 1) << h.dump();
    EXPECT_EQ(h.value("threat_mesh", -1), h.value("threat_total", -2)) << "A handled no remote reports: " << h.dump();
    EXPECT_EQ(h.value("blocks_mesh", -1), 0) << "A received no remote bans: " << h.dump();
    EXPECT_EQ(h.value("mesh_intel_received", -1), 0) << h.dump();
    EXPECT_EQ(h.value("mesh_intel_rejected", -1), 0) << h.dump();
    EXPECT_EQ(h.value("mesh_intel_rejection_reasons", json()), json::object()) << h.dump();

    // Revoke on B with A stopped, so no heartbeat of A's can bring it back.
    m.stop(0);
    ASSERT_TRUE(tui.waitFor([&](const std::string& s) { return !lineStartingWith(s, key(0) + " ").empty(); }, 10s))
        << tui.screen();
    tui.type("meshrevoke " + key(0));
    EXPECT_TRUE(vgtest::pollUntil([&] { return !MeshCluster::has(configuredPeers(m, 1), key(0)); }, 10s))
        << vgtest::slurp(m.state(1) + "/runtime-state.json");
    EXPECT_TRUE(tui.waitFor(
        [&](const std::string& s) { return s.find("\nno peers") != std::string::npos && lineStartingWith(s, key(0) + " ").empty(); },
        10s))
        << tui.screen();
}
