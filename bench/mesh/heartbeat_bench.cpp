// CPU cost of the heartbeats of a node with 20 peers. The peers run in a child process and
// heartbeat the node as the node heartbeats them, so the node's process CPU time over the
// measured window covers both directions (sending 20 heartbeats and their peer-list fetches
// per period, and serving 20 heartbeats and peer lists per period).
//
//   heartbeat_bench [peers, default 20] [period ms, default 10000] [window s, default 60]
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "bench/mesh/mesh_rig.hpp"

using namespace meshbench;

namespace {

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// VmRSS of this process in KiB, or 0 if the line is absent.
long rssKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

int fdCount() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
}

// Hooks whose capability is derived from the given address, so each server presents its own.
vg::MeshHooks hooksFor(const std::string& ip) {
    vg::MeshHooks h;
    h.LocalPeerCapability = [ip] { return capabilityFor(ip); };
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    int peers = argc > 1 ? std::atoi(argv[1]) : 20;
    auto period = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 10000);
    int window = argc > 3 ? std::atoi(argv[3]) : 60;

    // One identity per peer plus one for the node at loopbackIP(0).
    Pki pki(peers + 1);
    if (!pki.ok) return 1;
    int port = freePort();
    const std::string nodeIP = loopbackIP(0);
    // ready tells the parent that the child's peers have started; quit tells the child to stop;
    // result carries the child's heartbeat count back.
    int ready[2], quit[2], result[2];
    if (pipe(ready) || pipe(quit) || pipe(result)) return 1;

    // The fork happens before either side starts a runtime, because a forked child keeps only the
    // calling thread and would lose any I/O threads already running.
    pid_t child = fork();
    if (child == 0) {
        vg::SystemClock clock;
        std::atomic<long> heard{0};
        {
            Runtime rt(1);
            std::vector<std::unique_ptr<vg::MeshServer>> servers;
            // Each peer uses the node's period, counts incoming heartbeats in heard and connects
            // to the node, so traffic flows both ways.
            for (int i = 0; i < peers; ++i) {
                auto o = serverOptions(pki, loopbackIP(i + 1), port, &rt.io);
                o.heartbeatPeriod = period;
                o.onPeer = [&heard](const std::string&) { heard.fetch_add(1); };
                auto s = vg::MeshServer::StartMeshServer(o, hooksFor(loopbackIP(i + 1)), clock);
                // _exit leaves the child without running the parent's exit handlers or
                // destructors.
                if (!s) _exit(1);
                (*s)->ConnectToPeer(nodeIP);
                servers.push_back(std::move(*s));
            }
            (void)!write(ready[1], "r", 1);
            // Blocks until the parent writes to quit, keeping the peers alive for the whole
            // window.
            char c;
            (void)!read(quit[0], &c, 1);
            // heard is sent as raw bytes of a long; both ends are the same binary.
            long n = heard.load();
            (void)!write(result[1], &n, sizeof n);
            _exit(0);
        }
    }

    char c;
    // If the child dies before starting, read returns 0 and the parent gives up.
    if (read(ready[0], &c, 1) != 1) return 1;
    vg::SystemClock clock;
    std::atomic<long> served{0};
    double cpu0 = 0, cpu1 = 0;
    long served0 = 0, served1 = 0, rss0 = 0, rss1 = 0;
    int fds0 = 0, fds1 = 0;
    {
        Runtime rt(2);
        auto o = serverOptions(pki, nodeIP, port, &rt.io);
        o.heartbeatPeriod = period;
        o.statsFn = [] { return vg::HeartbeatStats{12, 2, 24, {"198.51.100.2"}}; };
        o.onPeer = [&served](const std::string&) { served.fetch_add(1); };
        auto node = vg::MeshServer::StartMeshServer(o, hooksFor(nodeIP), clock);
        if (!node) {
            std::fprintf(stderr, "node: %s\n", node.message().c_str());
            return 1;
        }
        // The node connects to every peer, mirroring the peers' connections to it.
        for (int i = 0; i < peers; ++i) (*node)->ConnectToPeer(loopbackIP(i + 1));
        // Settle: every loop has ticked once and the connections are open.
        std::this_thread::sleep_for(period + period / 2);
        // The baseline is taken after 1.5 periods (15 s at the default 10 s period), so connection
        // setup falls outside the window.
        cpu0 = cpuSeconds();
        served0 = served.load();
        rss0 = rssKiB();
        fds0 = fdCount();
        std::printf("heartbeat cost: %d peers, period %lld ms, window %d s, load average %s\n", peers,
                    static_cast<long long>(period.count()), window, loadAverage().c_str());
        std::this_thread::sleep_for(std::chrono::seconds(window));
        cpu1 = cpuSeconds();
        served1 = served.load();
        rss1 = rssKiB();
        fds1 = fdCount();
        std::printf("node active peers at the end: %zu\n", (*node)->peers().PeerCount());
        (void)(*node)->shutdown(1s);
    }
    (void)!write(quit[1], "q", 1);
    long heard = 0;
    (void)!read(result[0], &heard, sizeof heard);
    int st = 0;
    // Reaps the child after its count has been read.
    waitpid(child, &st, 0);

    double cpu = cpu1 - cpu0;
    long in = served1 - served0;
    // One heartbeat per peer per period: 20 peers × 60 s × 1000 / 10000 ms = 120.
    double expectedOut = static_cast<double>(peers) * window * 1000.0 / static_cast<double>(period.count());
    // Share of one core is cpu / window; 0.6 s over 60 s prints 1%.
    std::printf("node CPU over the window: %.3f s (%.3f%% of one core)\n", cpu, 100.0 * cpu / window);
    std::printf("heartbeats served by the node: %ld (expected ~%.0f); heartbeats the peers received in their life: %ld\n",
                in, expectedOut, heard);
    // The floor of 1.0 keeps the division defined when fewer than one heartbeat is expected, as
    // with a window shorter than the period.
    std::printf("CPU per heartbeat exchanged (one sent with its peer-list fetch + one served): %.3f ms\n",
                1000.0 * cpu / std::max(1.0, expectedOut));
    std::printf("node RSS %ld -> %ld KiB, open fds %d -> %d\n", rss0, rss1, fds0, fds1);
    std::printf("load average after: %s\n", loadAverage().c_str());
    return 0;
}
