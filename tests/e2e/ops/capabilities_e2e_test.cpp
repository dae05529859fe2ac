// The unit's capability set, proven: the node runs as an unprivileged user with exactly the
// capabilities vellgrid.service grants, attaches its filter, opens a low-port trap and serves
// the console; without any one of them it fails the way the operator is told. The unit itself
// passes systemd-analyze verify.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/ops/ops_support.hpp"

using namespace std::chrono_literals;
using vgtest::Process;
using vgtest::TempDir;
using vgtest::spit;
using namespace vgtest::ops;

namespace {

const std::string kUnit = std::string(VG_SOURCE_DIR) + "/packaging/vellgrid.service";
constexpr int kNobody = 65534;

class Capabilities : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vgtest::isRoot()) GTEST_SKIP() << "needs root to hand out capabilities";
        ASSERT_TRUE(net.good()) << net.error();
        ASSERT_TRUE(vgtest::makeTestCertificate(dir.path()));
        // The unprivileged user reads the configuration and certificate and owns the state.
        ASSERT_TRUE(sh("chmod 0755 " + dir.path() + " && chmod 0644 " + (dir / "console.key") +
                       " && install -d -m 0700 -o " + std::to_string(kNobody) + " -g " + std::to_string(kNobody) +
                       " " + (dir / "state")));
        spit(dir / "vellgrid.json",
             R"({"bind_ip":")" + NodeBridge::nodeAddr(0) + R"(","interfaces":[")" + NodeBridge::kNodeIf +
                 R"("],"traps":{"23":{"enabled":true}},)"
                 R"("security":{"cert_file":"console.crt","key_file":"console.key"}})");
    }
    std::unique_ptr<Process> startAs(const std::vector<std::string>& caps) {
        // The unit's real-time limit too, which lets the log worker raise its priority.
        const std::string cmd = "exec " + unitLimits(kUnit) + setprivAs(kNobody, caps) + VG_BINARY + " -config " +
                                (dir / "vellgrid.json") + " -state-dir " + (dir / "state");
        return std::make_unique<Process>(std::vector<std::string>{"/usr/bin/ip", "netns", "exec",
                                                                  net.node(0).name(), "/bin/sh", "-c", cmd});
    }
    bool filterAttached() {
        return vgtest::capture(net.inNode(0, std::string("ip link show ") + NodeBridge::kNodeIf))
                   .find("xdp") != std::string::npos;
    }

    NodeBridge net;
    TempDir dir;
};

}  // namespace

TEST_F(Capabilities, UnitSetRunsTheWholeNodeUnprivileged) {
    const auto caps = unitCapabilities(kUnit);
    ASSERT_FALSE(caps.empty()) << "no AmbientCapabilities= in " << kUnit;
    auto node = startAs(caps);
    ASSERT_TRUE(node->waitForErr("Admin token available", 30s)) << node->err();
    EXPECT_NE(vgtest::slurp("/proc/" + std::to_string(node->pid()) + "/status").find("Uid:\t65534\t65534"),
              std::string::npos);
    EXPECT_TRUE(filterAttached()) << node->err();
    EXPECT_NE(node->err().find("[TRAP] Listening on :23"), std::string::npos) << node->err();
    // With the unit's real-time limit the log worker takes its priority; where the machine
    // cannot grant the limit, the node says so and runs on.
    const bool normalPriority = node->err().find("[RUNTIME] Log worker keeps normal priority") != std::string::npos;
    EXPECT_EQ(normalPriority, unitLimits(kUnit).empty()) << node->err();
    EXPECT_TRUE(touch(net, 23));
    EXPECT_NE(
        vgtest::capture(net.inOutside("curl -sk https://" + NodeBridge::nodeAddr(0) + ":8443/api/health"))
            .find("\"status\""),
        std::string::npos);
    node->signal(SIGTERM);
    auto r = node->wait(20s);
    EXPECT_EQ(r.status, 0) << node->err();
    EXPECT_FALSE(filterAttached()) << "filter left attached";
}

TEST_F(Capabilities, EachCapabilityIsNeeded) {
    const auto caps = unitCapabilities(kUnit);
    struct Case {
        std::string removed;
        bool startFails;       // exit status 1 at start-up
        std::string message;   // in the log either way
    };
    const Case cases[] = {
        {"bpf", true, "[Vellgrid] Failed to load eBPF objects: "},
        {"perfmon", true, "[Vellgrid] Failed to load eBPF objects: "},
        {"net_admin", true, "[Vellgrid] Failed to load eBPF objects: "},
        // A trap that cannot bind is reported, not fatal: the node runs on without it.
        {"net_bind_service", false, "[TRAP] Failed to bind :23: listen tcp :23: bind: permission denied"},
    };
    ASSERT_EQ(caps.size(), std::size(cases)) << "a capability of the unit has no case here";
    for (const auto& c : cases) {
        SCOPED_TRACE("without " + c.removed);
        std::vector<std::string> fewer;
        std::copy_if(caps.begin(), caps.end(), std::back_inserter(fewer), [&](const auto& x) { return x != c.removed; });
        ASSERT_EQ(fewer.size(), caps.size() - 1) << c.removed << " is not in the unit";
        auto node = startAs(fewer);
        if (c.startFails) {
            auto r = node->wait(30s);
            EXPECT_TRUE(r.exited);
            EXPECT_EQ(r.status, 1);
            EXPECT_FALSE(filterAttached());
        } else {
            ASSERT_TRUE(node->waitForErr("Admin token available", 30s)) << node->err();
            node->signal(SIGTERM);
            EXPECT_EQ(node->wait(20s).status, 0);
        }
        EXPECT_NE(node->err().find(c.message), std::string::npos) << node->err();
    }
}

TEST(ServiceUnit, PassesSystemdAnalyzeVerify) {
    if (!vgtest::succeeds("command -v systemd-analyze")) GTEST_SKIP() << "systemd-analyze not installed";
    TempDir dir;
    // verify wants the programs to exist: point the unit at the built node.
    ASSERT_TRUE(sh("cp " + kUnit + " " + dir.path() + " && sed -i 's#/usr/sbin/vellgrid#" + std::string(VG_BINARY) +
                   "#' " + (dir / "vellgrid.service")));
    int status = 0;
    const std::string out = vgtest::shellOutput("systemd-analyze verify " + (dir / "vellgrid.service"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("vellgrid.service:"), std::string::npos) << out;
}
