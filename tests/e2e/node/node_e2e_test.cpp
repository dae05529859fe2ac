// The whole node in network namespaces of its own: attaching the filter to a configured
// interface, stored bans enforced in the kernel after a restart, and a clean detach at stop.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "support/subprocess.hpp"

using namespace std::chrono_literals;
using vgtest::Process;
using vgtest::spit;
using vgtest::TempDir;

const auto run = vgtest::capture;
const auto ok = vgtest::succeeds;

namespace {

// Two namespaces joined by a veth pair: the node side 198.51.100.1, the outside with two
// addresses, 198.51.100.2 (to be banned) and 198.51.100.3.
class VethPair {
public:
    VethPair() {
        const std::string id = std::to_string(::getpid());
        node = "vgn-" + id;
        outside = "vgo-" + id;
        nodeIf = "vgn" + id.substr(0, 8);
        good_ = ok("ip netns add " + node) && ok("ip netns add " + outside) &&
                ok("ip -n " + node + " link set lo up") &&
                ok("ip -n " + node + " link add " + nodeIf + " type veth peer name peer0 netns " + outside) &&
                ok("ip -n " + node + " addr add 198.51.100.1/24 dev " + nodeIf) &&
                ok("ip -n " + node + " link set " + nodeIf + " up") &&
                ok("ip -n " + outside + " addr add 198.51.100.2/24 dev peer0") &&
                ok("ip -n " + outside + " addr add 198.51.100.3/24 dev peer0") &&
                ok("ip -n " + outside + " link set peer0 up") && ok("ip -n " + outside + " link set lo up");
    }
    ~VethPair() {
        for (const auto& ns : {node, outside})
            std::system(("ip netns pids " + ns + " 2>/dev/null | xargs -r kill -9; ip netns del " + ns + " 2>/dev/null").c_str());
    }
    bool good() const { return good_; }
    bool pingFrom(const std::string& src) const {
        return ok("ip netns exec " + outside + " ping -c 2 -i 0.3 -W 1 -I " + src + " 198.51.100.1");
    }
    std::string node, outside, nodeIf;

private:
    bool good_ = false;
};

std::unique_ptr<Process> startNode(const VethPair& net, const TempDir& dir) {
    auto p = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/ip", "netns", "exec", net.node, VG_BINARY,
                                                                "-config", dir / "vellgrid.json", "-state-dir", dir.path()});
    return p;
}

}  // namespace

TEST(Node, AttachesConfiguredInterfaceEnforcesStoredBansAndDetachesAtStop) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces and XDP";
    VethPair net;
    ASSERT_TRUE(net.good());
    TempDir dir;
    ASSERT_TRUE(vgtest::makeTestCertificate(dir.path()));
    spit(dir / "vellgrid.json", R"({"bind_ip":"198.51.100.1","interfaces":[")" + net.nodeIf +
                                    R"("],"security":{"cert_file":"console.crt","key_file":"console.key"}})");

    // First run: creates the database, attaches, and detaches on SIGTERM.
    {
        auto node = startNode(net, dir);
        ASSERT_TRUE(node->waitForErr("Admin token available", 30s)) << node->err();
        EXPECT_NE(node->err().find("[BOOT] Attaching interfaces (1)..."), std::string::npos);
        EXPECT_NE(node->err().find("[BOOT] Interface attach complete"), std::string::npos);
        EXPECT_NE(run("ip -n " + net.node + " link show " + net.nodeIf).find("xdpgeneric"), std::string::npos);
        EXPECT_TRUE(net.pingFrom("198.51.100.2"));
        node->signal(SIGTERM);
        auto r = node->wait(15s);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0) << node->err();
        EXPECT_EQ(run("ip -n " + net.node + " link show " + net.nodeIf).find("xdp"), std::string::npos);
    }

    // A ban stored while the node was down is in the kernel after the next start.
    ASSERT_TRUE(ok("sqlite3 " + (dir / "vellgrid.db") +
                   " \"INSERT INTO bans(ip, expires) VALUES('198.51.100.2', strftime('%s','now') + 3600)\""));
    auto node = startNode(net, dir);
    ASSERT_TRUE(node->waitForErr("Admin token available", 30s)) << node->err();
    EXPECT_NE(node->err().find("[DB] Loaded 1 active bans"), std::string::npos) << node->err();
    EXPECT_FALSE(net.pingFrom("198.51.100.2")) << "banned source got through";
    EXPECT_TRUE(net.pingFrom("198.51.100.3")) << "other source was dropped";
    node->signal(SIGTERM);
    auto r = node->wait(15s);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(net.pingFrom("198.51.100.2")) << "filter still attached after stop";
}
