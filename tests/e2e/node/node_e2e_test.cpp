// The whole node in network namespaces of its own: attaching the filter to a configured
// interface, stored bans enforced in the kernel after a restart, a clean detach at stop, and
// several nodes side by side on one bridge.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "support/node_bridge.hpp"
#include "support/subprocess.hpp"

using namespace std::chrono_literals;
using vgtest::Process;
using vgtest::spit;
using vgtest::TempDir;

const auto run = vgtest::capture;
const auto ok = vgtest::succeeds;

using vgtest::NodeBridge;

namespace {

// The kernel drops a process's XDP links when it exits whatever the process did, so the
// detach is checked in the node's own log: the line comes, and after the shutdown line.
void expectDetachedAfterShutdown(const std::string& log) {
    const size_t shutdown = log.find("[Vellgrid] Shutdown signal received...");
    const size_t detached = log.find("[XDP] Firewall fully detached");
    ASSERT_NE(shutdown, std::string::npos) << log;
    ASSERT_NE(detached, std::string::npos) << log;
    EXPECT_LT(shutdown, detached) << log;
}

}  // namespace

TEST(Node, AttachesConfiguredInterfaceEnforcesStoredBansAndDetachesAtStop) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces and XDP";
    NodeBridge net;
    ASSERT_TRUE(net.good()) << net.error();
    ASSERT_TRUE(net.addOutsideAddress(1));
    const std::string banned = NodeBridge::outsideAddr(1), other = NodeBridge::outsideAddr(0);
    TempDir dir;
    ASSERT_TRUE(vgtest::makeTestCertificate(dir.path()));
    spit(dir / "vellgrid.json", R"({"bind_ip":"198.51.100.1","interfaces":[")" + std::string(NodeBridge::kNodeIf) +
                                    R"("],"security":{"cert_file":"console.crt","key_file":"console.key"}})");
    const std::string linkShow = "ip -n " + net.node(0).name() + " link show " + NodeBridge::kNodeIf;

    // First run: creates the database, attaches, and detaches on SIGTERM.
    {
        auto node = net.startNode(0, dir);
        ASSERT_TRUE(node->waitForErr("Admin token available", 30s)) << node->err();
        EXPECT_NE(node->err().find("[BOOT] Attaching interfaces (1)..."), std::string::npos);
        EXPECT_NE(node->err().find("[BOOT] Interface attach complete"), std::string::npos);
        EXPECT_NE(run(linkShow).find("xdpgeneric"), std::string::npos);
        EXPECT_TRUE(net.pingFrom(banned));
        node->signal(SIGTERM);
        auto r = node->wait(15s);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0) << node->err();
        expectDetachedAfterShutdown(node->err());
    }

    // A ban stored while the node was down is in the kernel after the next start.
    ASSERT_TRUE(ok("sqlite3 " + (dir / "vellgrid.db") +
                   " \"INSERT INTO bans(ip, expires) VALUES('" + banned + "', strftime('%s','now') + 3600)\""));
    auto node = net.startNode(0, dir);
    ASSERT_TRUE(node->waitForErr("Admin token available", 30s)) << node->err();
    EXPECT_NE(node->err().find("[DB] Loaded 1 active bans"), std::string::npos) << node->err();
    EXPECT_FALSE(net.pingFrom(banned)) << "banned source got through";
    EXPECT_TRUE(net.pingFrom(other)) << "other source was dropped";
    // A hang-up takes the same clean stop as SIGTERM, and says so.
    node->signal(SIGHUP);
    auto r = node->wait(15s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.signal, 0) << "ended by the signal itself";
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(
        node->err().find("[Vellgrid] SIGHUP received: stopping as for SIGTERM (reload is not supported)"),
        std::string::npos)
        << node->err();
    expectDetachedAfterShutdown(node->err());
}

// Several nodes on one segment, as the mesh needs them: each console answers the other node
// and the outside, and a ban on one node drops that source there only.
TEST(Node, NodesOnOneBridgeReachEachOtherAndBanOnTheirOwn) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces and XDP";
    NodeBridge net(2);
    ASSERT_TRUE(net.good()) << net.error();
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::unique_ptr<Process>> nodes;
    for (int i = 0; i < 2; ++i) {
        dirs.push_back(std::make_unique<TempDir>());
        const TempDir& dir = *dirs.back();
        ASSERT_TRUE(vgtest::makeTestCertificate(dir.path()));
        spit(dir / "vellgrid.json", R"({"bind_ip":")" + NodeBridge::nodeAddr(i) + R"(","admin_token":"bridge-token",)" +
                                        R"("interfaces":[")" + std::string(NodeBridge::kNodeIf) + R"("],)" +
                                        R"("security":{"cert_file":"console.crt","key_file":"console.key"}})");
        nodes.push_back(net.startNode(i, dir));
    }
    for (auto& n : nodes) ASSERT_TRUE(n->waitForErr("Admin token available", 30s)) << n->err();

    auto curl = [](const std::string& addr, const std::string& path, const std::string& body = "") {
        std::string cmd = "curl -sk -m 5 -H 'X-Vellgrid-Token: bridge-token' https://" + addr + ":8443" + path;
        if (!body.empty()) cmd += " -H 'Origin: https://" + addr + ":8443' -d '" + body + "'";
        return cmd;
    };
    EXPECT_NE(run(net.inNode(0, curl(NodeBridge::nodeAddr(1), "/api/health"))).find("\"status\":\"ok\""),
              std::string::npos);
    EXPECT_NE(run(net.inNode(1, curl(NodeBridge::nodeAddr(0), "/api/health"))).find("\"status\":\"ok\""),
              std::string::npos);

    // Node 1 bans node 0's address: node 0 no longer reaches node 1, the outside still does,
    // and node 0 still answers the outside.
    const std::string ban = curl(NodeBridge::nodeAddr(1), "/api/ban", R"({"ip":")" + NodeBridge::nodeAddr(0) + R"("})");
    ASSERT_NE(run(net.inOutside(ban)).find("\"ok\":true"), std::string::npos);
    EXPECT_FALSE(ok(net.inNode(0, "ping -c 2 -i 0.3 -W 1 " + NodeBridge::nodeAddr(1))));
    EXPECT_TRUE(net.pingFrom(NodeBridge::outsideAddr(0), 1));
    EXPECT_TRUE(net.pingFrom(NodeBridge::outsideAddr(0), 0)) << "the ban is node 1's alone";
    for (auto& n : nodes) {
        n->signal(SIGTERM);
        EXPECT_EQ(n->wait(15s).status, 0) << n->err();
    }
}
