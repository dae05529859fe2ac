// The node killed with SIGKILL under a steady stream of trap touches: the database stays
// sound, the ban made before the crash is loaded again, and only the last moments of events
// are lost (the writer flushes at least once a second; the test allows two).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/netns.hpp"
#include "support/subprocess.hpp"

using namespace std::chrono_literals;
using vgtest::Process;
using vgtest::spit;
using vgtest::TempDir;
using vgtest::capture;

namespace {

size_t lineCount(const std::string& path) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TEST(NodeCrash, SigkillUnderLoadKeepsDatabaseBansAndAllButTheLastMoments) {
    if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces and the kernel filter";
    vgtest::NetNs ns;
    ASSERT_TRUE(ns.ok());
    TempDir dir;
    ASSERT_TRUE(vgtest::makeTestCertificate(dir.path()));
    spit(dir / "vellgrid.json", R"({"bind_ip":"127.0.0.1","admin_token":"crash-test-token",
        "traps":{"6379":{"enabled":true}},
        "security":{"allowlist_base":false,"cert_file":"console.crt","key_file":"console.key"}})");
    const std::vector<std::string> argv = {"/usr/bin/ip", "netns", "exec", ns.name(), VG_BINARY, "-config",
                                           dir / "vellgrid.json", "-state-dir", dir.path()};
    const std::string api = ns.exec() + "curl -sk -H 'X-Vellgrid-Token: crash-test-token' https://127.0.0.1:8443";

    auto node = std::make_unique<Process>(argv);
    ASSERT_TRUE(node->waitForErr("Admin token available", 30s)) << node->err();
    ASSERT_NE(capture(api + "/api/ban -d '{\"ip\":\"198.51.100.77\",\"reason\":\"before crash\"}'").find("\"ok\":true"),
              std::string::npos);

    // Steady load: one trap touch after another, each completion time-stamped by the client.
    const std::string stamps = dir / "stamps";
    Process load({"/bin/bash", "-c",
                  ns.exec() + "bash -c 'for i in $(seq 1 100000); do printf \"PING\\r\\n\" | nc -q0 -w1 127.0.0.1 6379 "
                              ">/dev/null; date +%s%N >> " + stamps + "; done'"});
    // At least four seconds of load, and enough touches to judge even on a loaded machine.
    std::this_thread::sleep_for(4s);
    for (auto until = std::chrono::steady_clock::now() + 30s; lineCount(stamps) < 60 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(100ms);
    const int64_t killedAt = nowNs();
    node->signal(SIGKILL);
    node->wait(10s);
    load.signal(SIGKILL);
    load.wait(5s);

    // Touches completed more than two seconds before the kill must all be stored.
    int64_t settled = 0, total = 0;
    std::ifstream in(stamps);
    for (int64_t t; in >> t;) {
        ++total;
        if (t < killedAt - 2'000'000'000) ++settled;
    }
    ASSERT_GT(settled, 20) << "the load generator made too few touches to judge";
    const std::string db = dir / "vellgrid.db";
    EXPECT_EQ(capture("sqlite3 " + db + " 'PRAGMA integrity_check'"), "ok");
    const int64_t stored = std::stoll(capture("sqlite3 " + db + " \"SELECT COUNT(*) FROM events WHERE target='6379'\""));
    EXPECT_GE(stored, settled) << total << " touches in all";

    // After a restart the ban made before the crash is back.
    node = std::make_unique<Process>(argv);
    ASSERT_TRUE(node->waitForErr("Admin token available", 30s)) << node->err();
    EXPECT_NE(node->err().find("[DB] Loaded 1 active bans"), std::string::npos) << node->err();
    EXPECT_NE(capture(api + "/api/bans").find("198.51.100.77"), std::string::npos);
    node->signal(SIGTERM);
    EXPECT_EQ(node->wait(15s).status, 0);
}
