// Reliability soak of the mesh client side. A node (this process) heartbeats and broadcasts
// bans to six peers in a child process: three healthy ones, one that accepts TCP but never
// answers TLS, one that answers every heartbeat and ban after 4.9 s, and one that is down
// (nothing listens). Over the run it checks that heartbeats to the healthy peers keep their
// period, that bans reach them at once, that the node's own server keeps answering, and it
// samples the node's open descriptors, threads and RSS, which must not build up.
//
//   mesh_soak [minutes, default 10] [ban every s, default 5]
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "bench/mesh/mesh_rig.hpp"
#include "net/mesh_client.hpp"

using namespace meshbench;
using Steady = std::chrono::steady_clock;

namespace {

// Monotonic nanoseconds; the child stamps arrivals and the parent stamps sends, and 785 subtracts
// one from the other.
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count(); }

// Same parse as a line of /proc/self/status, but a missing key gives 0.
long procStatus(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// The count includes the descriptor the iterator itself holds open on the directory, and it throws
// if the directory cannot be opened.
int fdCount() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
}

constexpr int kHealthy = 3;
// Peers 0..2 are healthy, then 3 the black hole, 4 slow, 5 down; kPeers is 6.
enum Peer { kBlackHole = kHealthy, kSlow, kDown, kPeers };
// Peer i sits at 127.0.0.(11+i); the node takes 127.0.0.10.
std::string peerIP(int i) { return loopbackIP(1 + i); }

// Accepts and holds every connection without a byte in return.
void blackHole(const std::string& ip, int port, std::atomic<bool>& stop) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    // A failed bind or listen ends the whole child with status 3.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) _exit(3);
    std::vector<int> held;
    while (!stop) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) held.push_back(c);
    }
}

// The child: six peers; reports "<kind> <peer> <id> <ns>" lines on out.
[[noreturn]] void runPeers(const Pki& pki, int port, int out, int quit, std::chrono::milliseconds period) {
    vg::SystemClock clock;
    std::mutex outMu;
    // One write per line under outMu, so lines from concurrent handler threads never interleave in
    // the pipe.
    auto report = [&](const std::string& line) {
        std::lock_guard lk(outMu);
        std::string l = line + "\n";
        (void)!write(out, l.data(), l.size());
    };
    std::atomic<bool> stop{false};
    Runtime rt(2);
    std::vector<std::unique_ptr<vg::MeshServer>> servers;
    // The down peer gets nothing, the black hole a raw listener, and the rest mesh servers, all on
    // the same port at their own addresses.
    for (int i = 0; i < kPeers; ++i) {
        if (i == kDown) continue;
        if (i == kBlackHole) {
            std::thread(blackHole, peerIP(i), port, std::ref(stop)).detach();
            continue;
        }
        auto o = serverOptions(pki, peerIP(i), port, &rt.io);
        o.heartbeatPeriod = period;
        o.handlerThreads = 4;
        const bool slow = i == kSlow;
        o.onPeer = [&report, i, slow](const std::string&) {
            if (slow) std::this_thread::sleep_for(4900ms);
            // The 0 fills the id field, so every line has the four fields the parent's fscanf
            // reads.
            report("hb " + std::to_string(i) + " 0 " + std::to_string(nowNs()));
        };
        o.onBan = [&report, i, slow](const std::string&, const std::string&, const vg::BanSignal& s, vg::TimePoint) {
            if (slow) std::this_thread::sleep_for(4900ms);
            // The event id goes into a field the parent reads with %lld, so it must be numeric;
            // the parent numbers its bans.
            report("ban " + std::to_string(i) + " " + s.event_id + " " + std::to_string(nowNs()));
        };
        vg::MeshHooks h;
        h.LocalPeerCapability = [ip = peerIP(i)] { return capabilityFor(ip); };
        auto s = vg::MeshServer::StartMeshServer(o, h, clock);
        if (!s) _exit(2);
        // Only the healthy peers connect back, so the node also receives heartbeats from them.
        if (i < kHealthy) (*s)->ConnectToPeer(loopbackIP(0));  // the node serves heartbeats too
        servers.push_back(std::move(*s));
    }
    // Sent once every server has started; the parent waits for it before starting the node.
    report("ready 0 0 0");
    char c;
    (void)!read(quit, &c, 1);
    _exit(0);
}

struct Sample {
    double minute;
    int fds;
    long threads, rssKiB;
};

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10;
    const int banEvery = argc > 2 ? std::atoi(argv[2]) : 5;
    // One period for the node and all peers, so at the healthy peers the heartbeat gaps should sit
    // near 10 s.
    const auto period = 10000ms;
    signal(SIGPIPE, SIG_IGN);

    Pki pki(kPeers + 2);
    if (!pki.ok) return 1;
    // One port for every address, as the mesh reaches all peers on one port.
    const int port = freePort();
    int events[2], quit[2];
    // events carries the child's reports to the parent; quit tells the child to exit.
    if (pipe(events) || pipe(quit)) return 1;
    pid_t child = fork();
    if (child == 0) {
        close(events[0]);
        runPeers(pki, port, events[1], quit[0], period);
    }
    // With the parent's write end closed, the reader sees EOF once the child has exited.
    close(events[1]);

    // Reader of the child's reports.
    std::mutex mu;
    std::map<int, std::vector<int64_t>> heartbeats;            // peer → arrival times
    std::map<int64_t, std::map<int, int64_t>> banArrivals;     // ban id → peer → arrival
    std::atomic<bool> ready{false};
    std::thread reader([&] {
        FILE* f = fdopen(events[0], "r");
        char kind[8];
        int peer;
        long long id, ns;
        // %7s fits kind[8]; the loop ends at EOF or at the first line that does not parse into
        // four fields.
        while (f && std::fscanf(f, "%7s %d %lld %lld", kind, &peer, &id, &ns) == 4) {
            std::lock_guard lk(mu);
            // Any kind other than "ready" or "hb" is taken as a ban arrival.
            if (std::string(kind) == "ready") ready = true;
            else if (std::string(kind) == "hb") heartbeats[peer].push_back(ns);
            else banArrivals[id][peer] = ns;
        }
    });
    if (!waitFor([&] { return ready.load(); }, 30s)) return 1;

    vg::SystemClock clock;
    std::vector<Sample> samples;
    std::map<int64_t, int64_t> banSent;
    std::vector<double> probeMs;
    int probeFailures = 0;
    std::string result;
    {
        // rt is declared before node, so the node is destroyed first and the I/O threads are
        // joined after it.
        Runtime rt(2);
        auto o = serverOptions(pki, loopbackIP(0), port, &rt.io);
        o.heartbeatPeriod = period;
        // The node reports fixed stats in every heartbeat.
        o.statsFn = [] { return vg::HeartbeatStats{12, 2, 24, {}}; };
        vg::MeshHooks h;
        h.LocalPeerCapability = [ip = loopbackIP(0)] { return capabilityFor(ip); };
        auto node = vg::MeshServer::StartMeshServer(o, h, clock);
        if (!node) {
            std::fprintf(stderr, "node: %s\n", node.message().c_str());
            return 1;
        }
        // The node connects to all six peers, the black hole and the down one included.
        for (int i = 0; i < kPeers; ++i) (*node)->ConnectToPeer(peerIP(i));
        // A separate client probes the node's own server: it must keep answering.
        vg::net::MeshClientSettings cs{pki.tls.client.certFile, pki.tls.client.keyFile, pki.tls.client.peerCaFile};
        auto probe = vg::net::MeshHttpClient::create(rt.io, cs);
        if (!probe) return 1;
        const std::string probeURL = "https://" + loopbackIP(0) + ":" + std::to_string(port) + "/mesh/peers";

        vg::BanSignal sig;
        sig.schema_version = "v2";
        sig.reason = "soak";
        sig.event_type = "MESH_INTEL";
        sig.capability = capabilityFor(loopbackIP(0));
        const auto start = Steady::now();
        const auto end = start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(minutes * 60));
        int64_t id = 0;
        auto nextSample = start;
        std::printf("mesh soak: %.1f min, heartbeat period 10 s, a ban every %d s, load average %s\n", minutes, banEvery,
                    loadAverage().c_str());
        while (Steady::now() < end) {
            if (Steady::now() >= nextSample) {
                samples.push_back({std::chrono::duration<double>(Steady::now() - start).count() / 60, fdCount(),
                                   procStatus("Threads:"), procStatus("VmRSS:")});
                nextSample += 30s;
            }
            // The bad peers never heartbeat us; keep them active so every ban goes to them too.
            for (int i = 0; i < kPeers; ++i) (*node)->peers().setPeer(peerIP(i), clock.now());
            sig.event_id = std::to_string(++id);
            // The address cycles through 192.0.2.1..250: id 1 gives .2, id 249 gives .250 and id
            // 250 gives .1.
            sig.ip = "192.0.2." + std::to_string(1 + id % 250);
            {
                std::lock_guard lk(mu);
                // The send time is stamped before BroadcastBan, so each delay includes the
                // broadcast call.
                banSent[id] = nowNs();
            }
            (*node)->BroadcastBan(sig);
            auto t0 = Steady::now();
            auto r = (*probe)->requestSync("GET", probeURL, "");
            if (r && r->status == 200)
                probeMs.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
            else
                ++probeFailures;
            // Rounds are paced from the probe's start, so the time spent setting peers and
            // broadcasting adds to each round.
            std::this_thread::sleep_until(t0 + std::chrono::seconds(banEvery));
        }
        samples.push_back({std::chrono::duration<double>(Steady::now() - start).count() / 60, fdCount(),
                           procStatus("Threads:"), procStatus("VmRSS:")});
        (void)(*node)->shutdown(1s);
    }
    (void)!write(quit[1], "q", 1);
    int st = 0;
    waitpid(child, &st, 0);
    reader.join();

    std::lock_guard lk(mu);
    std::printf("| minute | open fds | threads | RSS KiB |\n|---|---|---|---|\n");
    for (auto& s : samples) std::printf("| %.1f | %d | %ld | %ld |\n", s.minute, s.fds, s.threads, s.rssKiB);
    const char* names[] = {"healthy 1", "healthy 2", "healthy 3", "accepts TCP, no TLS", "slow (4.9 s)", "down"};
    std::printf("| peer | heartbeats from the node | gap p50 s | gap max s | bans arrived | ban delay p50 ms | p99 ms | max ms |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (int p = 0; p < kPeers; ++p) {
        std::vector<double> gaps, delays;
        auto& hb = heartbeats[p];
        // Only the node heartbeats the slow peer and the healthy peers see only the node's.
        for (size_t i = 1; i < hb.size(); ++i) gaps.push_back((hb[i] - hb[i - 1]) / 1e9);
        // For each ban sent, the delay at peer p if it arrived there, converted from nanoseconds
        // to milliseconds.
        for (auto& [bid, sent] : banSent) {
            auto it = banArrivals.find(bid);
            if (it != banArrivals.end() && it->second.count(p)) delays.push_back((it->second[p] - sent) / 1e6);
        }
        // "bans arrived" compares the number of arrivals at this peer with the total number of
        // bans sent.
        std::printf("| %s | %zu | %.2f | %.2f | %zu of %zu | %.2f | %.2f | %.2f |\n", names[p], hb.size(),
                    percentile(gaps, 50), gaps.empty() ? 0 : percentile(gaps, 100), delays.size(), banSent.size(),
                    percentile(delays, 50), percentile(delays, 99), delays.empty() ? 0 : percentile(delays, 100));
    }
    std::printf("node server probe (GET /mesh/peers): %zu answered, p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d failed\n",
                probeMs.size(), percentile(probeMs, 50), percentile(probeMs, 99),
                probeMs.empty() ? 0 : percentile(probeMs, 100), probeFailures);
    std::printf("load average after: %s\n", loadAverage().c_str());
    // Always returns 0; the run is judged by the printed tables.
    return 0;
}
