// The Prometheus exporter of a running node: the text parses with the reference parser, its
// figures follow trap touches and bans, it costs little CPU per scrape, it is absent unless
// switched on and refuses a non-loopback address unless allowed; and the node tells systemd
// when it is ready.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <poll.h>

#include <thread>

#include "e2e/ops/ops_support.hpp"

using namespace std::chrono_literals;
using vgtest::Process;
using vgtest::TempDir;
using vgtest::spit;
using namespace vgtest::ops;

namespace {

// The same token goes into each node's environment and into the X-Vellgrid-Token header of the
// manual ban below, so the two must stay equal.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

std::string nodeConfig(const std::string& extra) {
    return R"({"bind_ip":"198.51.100.1","traps":{"2323":{"enabled":true},"2424":{"enabled":true}},)"
           R"("security":{"cert_file":"console.crt","key_file":"console.key"})" +
           (extra.empty() ? "" : "," + extra) + "}";
}

// env is taken by value, so adding the token never changes the caller's vector.
std::unique_ptr<Process> startNode(const NodeBridge& net, const TempDir& dir,
                                   std::vector<std::string> env = {}) {
    env.push_back(std::string("VG_ADMIN_TOKEN=") + kToken);
    return net.startNode(0, dir, env);
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    // bind fails, and ok_ stays false, when the socket cannot be made or a file already exists at
    // path.
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    // The socket file is unlinked so that a later run can bind the same path again.
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    // Every message received within the limit, joined by newlines.
    std::string receive(std::chrono::milliseconds limit) {
        std::string all;
        // Reads until the whole limit has passed instead of returning at the first message, so a
        // later notice is collected too. Each poll waits at most 100 ms, so the deadline is
        // overshot by about that much at most.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // A timeout or a poll error just loops again until the deadline.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Each datagram is one notice. Bytes past 512 in a datagram are discarded by recv.
            if (n > 0) all.append(buf, static_cast<size_t>(n)).append("\n");
        }
        return all;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

double processCpuSeconds(pid_t pid) {
    std::istringstream in(vgtest::slurp("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    // Fields 14 and 15 (utime, stime), after the command name in parentheses.
    std::string all = in.str();
    // The command name can hold spaces or ')', so the text is cut after the last ')' and its
    // following space. The first remaining field is field 3, so utime (field 14) is index 11 and
    // stime is index 12.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    // Both values are in clock ticks. For example, 250 ticks at 100 ticks per second is 2.5 s.
    return (std::stod(f[11]) + std::stod(f[12])) / double(::sysconf(_SC_CLK_TCK));
}

class Metrics : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vgtest::isRoot()) GTEST_SKIP() << "needs root for namespaces and the filter";
        ASSERT_TRUE(net.good()) << net.error();
        ASSERT_TRUE(vgtest::makeTestCertificate(dir.path()));
    }
    // With -f, an HTTP error or a refused connection gives empty output, which then fails to
    // parse.
    std::string scrape(const std::string& addr = "127.0.0.1:9477") {
        return vgtest::shellOutput(net.inNode(0, "curl -sf http://" + addr + "/metrics"));
    }
    // Polls the exporter until pred holds for its samples, or the limit passes.
    Samples waitFor(const std::function<bool(const Samples&)>& pred, std::chrono::seconds limit = 20s) {
        Samples s;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The do-while scrapes at least once. The last samples are returned even when pred never
        // held, so the caller's checks report the real figures.
        do {
            s = parseMetrics(scrape());
            // ok is tested first, because get answers -1 for every key of text that did not parse.
            if (s.ok && pred(s)) return s;
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return s;
    }
    NodeBridge net;
    TempDir dir;
};

}  // namespace

TEST_F(Metrics, ParsesFollowsTrapsAndBansAndNotifiesReadiness) {
    // Stored bans give the figures some weight for the cost measurement below.
    std::string inserts = "CREATE TABLE bans (ip TEXT PRIMARY KEY, expires INTEGER); BEGIN;";
    // The 2000 bans expire an hour ahead, so none lapses during the test. This fixes
    // bans_active{source=local} at 2000 before the manual ban and 2001 after it.
    for (int i = 0; i < 2000; ++i)
        inserts += "INSERT INTO bans VALUES('2001:db8::" + std::to_string(i) + "', strftime('%s','now') + 3600);";
    inserts += "COMMIT;";
    spit(dir / "seed.sql", inserts);
    // The database is written before the node starts, so the bans are already stored when it comes
    // up.
    ASSERT_TRUE(sh("sqlite3 " + (dir / "vellgrid.db") + " < " + (dir / "seed.sql")));
    spit(dir / "vellgrid.json", nodeConfig(R"("metrics_listen":"127.0.0.1:9477")"));

    // The socket is bound before the node starts and is handed to it through NOTIFY_SOCKET.
    // Binding it first means it already exists when the node sends its notice.
    NotifySocket notify(dir / "notify.sock");
    ASSERT_TRUE(notify.ok());
    auto node = startNode(net, dir, {"NOTIFY_SOCKET=" + (dir / "notify.sock")});
    ASSERT_TRUE(node->waitForErr("Admin token available", 30s)) << node->err();
    EXPECT_NE(notify.receive(3s).find("READY=1"), std::string::npos) << "no readiness notice";

    // Waits until the first trap reports up; the remaining figures are then checked from that same
    // scrape.
    Samples before = waitFor([](const Samples& s) { return s.get("vellgrid_trap_up{port=2323}") == 1; });
    ASSERT_TRUE(before.ok) << before.error;
    EXPECT_EQ(before.get("vellgrid_trap_up{port=2424}"), 1);
    EXPECT_EQ(before.get("vellgrid_bans_active{source=local}"), 2000);
    EXPECT_EQ(before.get("vellgrid_bans_active{source=remote}"), 0);
    EXPECT_EQ(before.get("vellgrid_events_dropped_total{queue=log}"), 0);
    EXPECT_EQ(before.get("vellgrid_ban_latency_seconds_count{}"), 0);
    // A missing series would read -1 here, not 0.
    EXPECT_EQ(before.get("vellgrid_mesh_peers_online{}"), 0) << "the mesh reports while it does not run";

    // Two touches of one trap and a manual ban.
    ASSERT_TRUE(touch(net, 2323));
    ASSERT_TRUE(touch(net, 2323));
    // -k skips certificate checks. The ban is posted to the console on bind_ip, port 8443, with
    // the token from kToken.
    ASSERT_TRUE(sh(net.inNode(
        0,
        std::string("curl -skf -X POST -H 'X-Vellgrid-Token: ") + kToken +
            "' -d '{\"ip\":\"198.51.100.77\",\"reason\":\"metrics\"}' https://198.51.100.1:8443/api/ban")));
    // Also waits for a database batch write to be counted, so the ban and event figures are read
    // after at least one write.
    Samples after = waitFor([](const Samples& s) {
        return s.get("vellgrid_trap_connections_total{port=2323}") == 2 &&
               s.get("vellgrid_events_total{type=TRAP}") == 2 && s.get("vellgrid_db_batch_write_seconds_count{}") >= 1;
    });
    EXPECT_EQ(after.get("vellgrid_trap_connections_total{port=2323}"), 2);
    EXPECT_EQ(after.get("vellgrid_trap_connections_total{port=2424}"), 0);
    EXPECT_EQ(after.get("vellgrid_events_total{type=TRAP}"), 2);
    EXPECT_EQ(after.get("vellgrid_bans_applied_total{category=MANUAL}"), 1);
    // 2001 is the 2000 seeded bans plus the manual one.
    EXPECT_EQ(after.get("vellgrid_bans_active{source=local}"), 2001);
    EXPECT_EQ(after.get("vellgrid_ban_latency_seconds_count{}"), 1);
    EXPECT_GT(after.get("vellgrid_ban_latency_seconds_sum{}"), 0);
    EXPECT_GE(after.get("vellgrid_db_batch_write_seconds_count{}"), 1);
    EXPECT_EQ(after.get("vellgrid_interfaces_attached{}"), 0);
    EXPECT_EQ(after.get("vellgrid_websocket_clients{}"), 0);

    // Scrape cost: node CPU over 200 scrapes on one connection, less its idle rate.
    const auto idleStart = std::chrono::steady_clock::now();
    // The idle CPU rate over 2 s is measured first, so that background work is not charged to the
    // scrapes.
    const double idle0 = processCpuSeconds(node->pid());
    std::this_thread::sleep_for(2s);
    const double idleRate = (processCpuSeconds(node->pid()) - idle0) /
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - idleStart).count();
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = processCpuSeconds(node->pid());
    // curl's [1-200] globbing sends 200 requests in one invocation, and the bodies are discarded.
    ASSERT_TRUE(sh(net.inNode(0, "curl -sf -o /dev/null 'http://127.0.0.1:9477/metrics?n=[1-200]'")));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The idle share of the wall time is subtracted and the rest is split over 200 scrapes. For
    // example, 0.15 s CPU over 1.5 s wall at an idle rate of 0.01 s/s gives (0.15 − 0.015) / 200 ×
    // 1000 = 0.675 ms.
    const double perScrapeMs = ((processCpuSeconds(node->pid()) - cpu0) - idleRate * wall) / 200 * 1000;
    // The extra scrape for the size runs after the measurement, so it is not counted.
    std::printf("scrape cost: %.3f ms node CPU per scrape (%zu bytes)\n", perScrapeMs, scrape().size());
    EXPECT_LT(perScrapeMs, 1.0);

    node->signal(SIGTERM);
    EXPECT_EQ(node->wait(20s).status, 0) << node->err();
    // The notify socket is still open, so the stop notice queued during shutdown is read here.
    EXPECT_NE(notify.receive(500ms).find("STOPPING=1"), std::string::npos);
}

TEST_F(Metrics, OffByDefaultAndLoopbackOnlyUnlessAllowed) {
    // Off: nothing answers on the usual port.
    spit(dir / "vellgrid.json", nodeConfig(""));
    {
        auto node = startNode(net, dir);
        ASSERT_TRUE(node->waitForErr("Admin token available", 30s)) << node->err();
        int status = 0;
        // Without -f, curl's status is non-zero only when no HTTP answer came at all, such as a
        // refused connection.
        vgtest::shellOutput(net.inNode(0, "curl -s -o /dev/null http://127.0.0.1:9477/metrics"), &status);
        EXPECT_NE(status, 0) << "metrics answered although switched off";
        EXPECT_EQ(node->err().find("[METRICS]"), std::string::npos);
        node->signal(SIGTERM);
        node->wait(20s);
    }
    // A non-loopback address is refused at start without metrics_allow_remote ...
    spit(dir / "vellgrid.json", nodeConfig(R"("metrics_listen":"198.51.100.1:9477")"));
    {
        auto node = startNode(net, dir);
        // The node is expected to exit by itself with status 1, so no signal is sent.
        auto r = node->wait(30s);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(node->err().find("[METRICS] metrics_listen \"198.51.100.1:9477\" is not a loopback address"),
                  std::string::npos)
            << node->err();
    }
    // ... and served to other hosts with it.
    spit(dir / "vellgrid.json",
         nodeConfig(R"("metrics_listen":"198.51.100.1:9477","metrics_allow_remote":true)"));
    auto node = startNode(net, dir);
    ASSERT_TRUE(node->waitForErr("Admin token available", 30s)) << node->err();
    // The scrape comes from outside node 0's namespace, so it reaches the exporter through the
    // non-loopback address.
    const std::string text = vgtest::shellOutput(net.inOutside("curl -sf http://198.51.100.1:9477/metrics"));
    EXPECT_TRUE(parseMetrics(text).ok) << text;
    EXPECT_NE(text.find("vellgrid_trap_up"), std::string::npos);
    EXPECT_EQ(vgtest::capture(net.inOutside("curl -s -o /dev/null -w '%{http_code}' http://198.51.100.1:9477/other")),
              "404");
    node->signal(SIGTERM);
    EXPECT_EQ(node->wait(20s).status, 0);
}
