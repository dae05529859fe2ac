// Reliability soak of a built node with bad peers. Node A (the built binary, in its
// namespace) has five mesh peers besides the real nodes B and C: in the outside namespace, one
// address that accepts TCP and never answers TLS, one whose mesh server answers every
// heartbeat and ban after 4.9 s, one where nothing listens, and one healthy mesh server that
// records when A's heartbeats arrive. The bad peers are kept active on A (heartbeats in their
// name) so every ban of A is sent to them too. Every few seconds a new attacker touches A's
// trap; the runner times the ban into B's and C's kernel maps, times A's console, and samples
// A's descriptors, threads and RSS.
//
//   mesh_node_soak [minutes, default 10] [ban every s, default 5]     (root)
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "bench/mesh/mesh_rig.hpp"
#include "e2e/mesh/mesh_cluster.hpp"

using namespace meshe2e;
using Steady = std::chrono::steady_clock;

namespace {

// The four outside peers, each added as a /24 in the outside namespace and listed on A with port
// 9000; only the slow and the healthy one run a mesh server, and the black hole gets a bare
// listener.
const std::string kBlackHole = "198.51.100.11", kSlow = "198.51.100.12", kDown = "198.51.100.13",
                  kHealthy = "198.51.100.14";

// Finds the first line starting with key and parses the number after it with atol, which skips the
// padding and stops at " kB", so "VmRSS:   51234 kB" gives 51234; returns -1 when the file cannot
// be read or the key is absent.
long statusField(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Counts the entries of A's /proc fd directory; with the error_code form, an unreadable directory
// gives an end iterator and a count of 0 instead of an exception.
int fdCount(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) (void)e, ++n;
    return n;
}

// TCP listener on ip:port with SO_REUSEADDR and a backlog of 128, or -1 when bind or listen fails.
int listenSocket(const std::string& ip, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) return -1;
    return fd;
}

std::string attackerAt(int i) { return i < 254 ? "192.0.2." + std::to_string(i + 1) : "203.0.113." + std::to_string(i - 253); }

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10;
    const int every = argc > 2 ? std::atoi(argv[2]) : 5;
    // One ban per round plus the round at time zero: the defaults give 10*60/5 + 1 = 121 bans.
    const int bans = static_cast<int>(minutes * 60 / every) + 1;
    // Each ban uses its own attacker address, and the two ranges hold 508 of them, so 500 stays
    // inside them.
    if (bans > 500) return 2;
    // A send on a connection the other end has closed then fails with EPIPE instead of ending the
    // runner.
    signal(SIGPIPE, SIG_IGN);
    MeshCluster m;
    if (!m.good()) return 1;
    NodeBridge& net = m.net();
    const std::string pki = m.pki().path();
    // Only the peers that run a real mesh server need a leaf signed by the cluster CA; the black
    // hole and the down peer never reach TLS.
    for (const auto& ip : {kSlow, kHealthy})
        if (!NodeBridge::makeMeshLeaf(pki, "ca", "peer-" + ip, ip)) return 1;
    for (const auto& ip : {kBlackHole, kSlow, kDown, kHealthy})
        if (vgtest::sh(net.outside().ip("addr add " + ip + "/24 dev " + NodeBridge::kNodeIf)) != 0) return 1;
    // Each node namespace gets a route to both attacker ranges over its bridge interface, so a
    // node can answer a touch that comes from one of those sources.
    for (int n : {0, 1, 2})
        for (const char* r : {"192.0.2.0/24", "203.0.113.0/24"})
            vgtest::sh(net.node(n).ip(std::string("route add ") + r + " dev " + NodeBridge::kNodeIf));
    // Each attacker gets a /32 in the outside namespace so the touch socket can bind it as its
    // source address.
    for (int i = 0; i < bans; ++i)
        if (vgtest::sh(net.outside().ip("addr add " + attackerAt(i) + "/32 dev " + NodeBridge::kNodeIf)) != 0) return 1;

    // The outside peers, their sockets made inside the outside namespace: the listeners where
    // they are created, the outgoing connections on I/O threads that live in that namespace.
    meshbench::Runtime rt(0);
    // The runtime starts with no threads; both I/O threads enter the outside namespace before
    // io.run, so every socket the mesh servers open on them lives there, and a thread that cannot
    // enter it aborts the run.
    for (int i = 0; i < 2; ++i)
        rt.threads.emplace_back([&rt, &outside = net.outside()] {
            vgtest::EnterNetns in(outside);
            if (!in.ok()) std::abort();
            rt.io.run();
        });
    vg::SystemClock clock;
    std::mutex mu;
    // Arrival times of A's heartbeats at the healthy peer, pushed by its handler threads and read
    // after the loop, both under mu.
    std::vector<int64_t> healthyBeats;
    std::atomic<int> slowBans{0};
    std::unique_ptr<vg::MeshServer> slow, healthy;
    int hole = -1;
    std::atomic<bool> stop{false};
    std::thread holeThread;
    net.outside().run([&] {
        hole = listenSocket(kBlackHole, 9000);
        for (const auto& [ip, out] : {std::pair{kSlow, &slow}, std::pair{kHealthy, &healthy}}) {
            vg::MeshServerOptions o;
            o.bindIP = ip;
            o.port = 9000;
            auto tls = vg::MeshTlsConfigs{};
            tls.server = {pki + "/peer-" + ip + ".pem", pki + "/peer-" + ip + ".key", vg::net::TlsMinVersion::Tls13, true,
                          pki + "/ca.pem"};
            tls.client = {pki + "/peer-" + ip + ".pem", pki + "/peer-" + ip + ".key", pki + "/ca.pem"};
            o.serverTls = tls.server;
            o.clientTls = tls.client;
            o.io = &rt.io;
            o.handlerThreads = 8;
            const bool isSlow = ip == kSlow;
            // The slow peer holds each heartbeat for 4.9 s before its handler returns; the healthy
            // one records the arrival in steady-clock ticks, which the gaps at 391 read as
            // nanoseconds by dividing by 1e9.
            o.onPeer = [&, isSlow](const std::string&) {
                if (isSlow) return std::this_thread::sleep_for(4900ms);
                std::lock_guard lk(mu);
                healthyBeats.push_back(Steady::now().time_since_epoch().count());
            };
            // Only the slow peer does work on a ban: it holds the handler for 4.9 s, then counts
            // the ban in slowBans.
            o.onBan = [&, isSlow](const std::string&, const std::string&, const vg::BanSignal&, vg::TimePoint) {
                if (isSlow) {
                    std::this_thread::sleep_for(4900ms);
                    ++slowBans;
                }
            };
            vg::MeshHooks h;
            // The capability is taken once from a new Publisher and copied into the hook, so the
            // same one is returned on every call.
            h.LocalPeerCapability = [cap = Publisher().capability()] { return cap; };
            auto s = vg::MeshServer::StartMeshServer(o, h, clock);
            // A server that fails to start leaves its pointer empty, which the check at 264
            // reports.
            if (s) *out = std::move(*s);
        }
    });
    if (hole < 0 || !slow || !healthy) {
        std::fprintf(stderr, "cannot start the outside peers\n");
        return 1;
    }
    // Accepts and keeps every connection without reading or writing, so A's connections to the
    // black hole stay open and no TLS reply ever comes.
    holeThread = std::thread([&] {
        std::vector<int> held;
        while (!stop) {
            int c = ::accept(hole, nullptr, nullptr);
            if (c >= 0) held.push_back(c);
        }
    });
    // Runs its cleanup on every return from here on, early ones included: stop is set before the
    // listener is shut down so the accept loop ends when accept fails, and holeThread is joined
    // here because closer is destroyed before it and a joinable std::thread must not be destroyed.
    struct Closer {
        std::function<void()> f;
        ~Closer() { f(); }
    } closer{[&] {
        stop = true;
        ::shutdown(hole, SHUT_RDWR);
        ::close(hole);
        if (holeThread.joinable()) holeThread.join();
        if (slow) (void)slow->shutdown(1s);
        if (healthy) (void)healthy->shutdown(1s);
    }};

    NodeSetup a, b, c;
    // A lists the real nodes B and C and all four outside peers, so a ban A publishes is sent to
    // each of them.
    a.peers = {key(1), key(2), kBlackHole + ":9000", kSlow + ":9000", kDown + ":9000", kHealthy + ":9000"};
    b.peers = {key(0)};
    c.peers = {key(0)};
    // B and C know only A and take A as authoritative, so A's bans are applied to their kernel
    // maps.
    b.authoritative = c.authoritative = {key(0)};
    if (!m.configure(0, a) || !m.configure(1, b) || !m.configure(2, c)) return 1;
    for (int i = 0; i < 3; ++i)
        if (!m.start(i)) {
            std::fprintf(stderr, "node %d did not start\n%s", i, m.log(i).c_str());
            return 1;
        }
    // The outside peers present themselves to A: the slow and healthy ones heartbeat it, and
    // heartbeats are sent in the black hole's and the dead peer's name, so all stay active.
    slow->ConnectToPeer(key(0));
    healthy->ConnectToPeer(key(0));
    // Each impersonated peer keeps one identity for the whole run, since both Publishers are made
    // once here.
    const Publisher holeId, downId;
    auto impersonate = [&] {
        m.mesh(0, "POST", "/mesh/heartbeat", vg::encodeHeartbeatRequest(kBlackHole + ":9000", holeId.capability(), std::nullopt));
        m.mesh(0, "POST", "/mesh/heartbeat", vg::encodeHeartbeatRequest(kDown + ":9000", downId.capability(), std::nullopt));
    };
    impersonate();
    // Waits up to 40 s for B, C and the slow peer; the healthy, black-hole and down peers are not
    // checked before the run.
    if (!vgtest::pollUntil([&] {
            auto act = m.activePeers(0);
            return MeshCluster::has(act, key(1)) && MeshCluster::has(act, key(2)) && MeshCluster::has(act, kSlow + ":9000");
        },
                 40s)) {
        std::fprintf(stderr, "the peers did not become active on A\n");
        return 1;
    }
    meshbench::BanMap mapA, mapB, mapC;
    // Opens a descriptor for each node's ban map; a map id of 0 makes open fail and ends the run.
    if (!mapA.open(net.banMapId(0)) || !mapB.open(net.banMapId(1)) || !mapC.open(net.banMapId(2))) return 1;
    const pid_t pid = m.proc(0).pid();

    std::printf("node soak: %.1f min, a ban every %d s, A with 2 real, 1 healthy, 1 black-hole, 1 slow (4.9 s) and 1 "
                "down peer; load average %s\n",
                minutes, every, meshbench::loadAverage().c_str());
    struct Sample {
        double minute;
        int fds;
        long threads, rss;
    };
    std::vector<Sample> samples;
    std::vector<double> delayA, delayB, delayC, hop, console, consoleRef;
    int lost = 0, consoleFailures = 0;
    const auto start = Steady::now();
    // Both schedules are checked only at the start of a round, so a minute sample or a 30 s
    // impersonation waits for the next round boundary: with a ban every 5 s, the first sample
    // after 60 s is taken in the round that starts at 60 s.
    auto nextSample = start, nextImpersonation = start + 30s;
    for (int i = 0; i < bans; ++i) {
        const auto roundStart = Steady::now();
        if (roundStart >= nextSample) {
            samples.push_back({std::chrono::duration<double>(roundStart - start).count() / 60, fdCount(pid),
                               statusField(pid, "Threads:"), statusField(pid, "VmRSS:")});
            nextSample += 60s;
        }
        if (roundStart >= nextImpersonation) {
            impersonate();
            nextImpersonation += 30s;
        }
        // t0 is taken before entering the outside namespace, so each delay includes the namespace
        // switch and the connect.
        const auto t0 = Steady::now();  // the touch starts here
        uint32_t k = 0;
        // k holds the attacker address in network byte order as inet_pton writes it, and is the
        // key looked up in all three maps.
        inet_pton(AF_INET, attackerAt(i).c_str(), &k);
        // Binds the attacker address as source, connects to A's trap port and, if the connect
        // succeeds, sends one HTTP request; the bind result is not checked.
        net.outside().run([&] {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in src{}, dst{};
            src.sin_family = dst.sin_family = AF_INET;
            src.sin_addr.s_addr = k;
            dst.sin_port = htons(kTrapPort);
            inet_pton(AF_INET, NodeBridge::nodeAddr(0).c_str(), &dst.sin_addr);
            ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
                const char req[] = "GET / HTTP/1.0\r\n\r\n";
                (void)!::send(fd, req, sizeof req - 1, 0);
            }
            ::close(fd);
        });
        // Polls the three maps every 0.5 ms for up to 4 s after t0; a value of -1 means not seen
        // yet.
        double tA = -1, tB = -1, tC = -1;
        while (Steady::now() < t0 + 4s && (tA < 0 || tB < 0 || tC < 0)) {
            auto ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
            if (tA < 0 && mapA.has(k)) tA = ms;
            if (tB < 0 && mapB.has(k)) tB = ms;
            if (tC < 0 && mapC.has(k)) tC = ms;
            std::this_thread::sleep_for(500us);
        }
        // A ban counts as lost when it misses B or C; missing only from A's map does not count.
        if (tB < 0 || tC < 0) ++lost;
        if (tA >= 0) delayA.push_back(tA);
        // The hop is taken only when both A and B saw the ban.
        if (tA >= 0 && tB >= 0) hop.push_back(tB - tA);
        // Reports each round where B took over 250 ms; a map that never saw the ban prints -1.
        if (tB > 250) std::printf("slow ban %d (%s): A %.1f ms, B %.1f ms, C %.1f ms\n", i, attackerAt(i).c_str(), tA, tB, tC);
        if (tB >= 0) delayB.push_back(tB);
        if (tC >= 0) delayC.push_back(tC);
        // Only an answer containing "status" is timed; anything else counts as a console failure.
        const auto c0 = Steady::now();
        if (m.api(0, "/api/health").find("\"status\"") != std::string::npos)
            console.push_back(std::chrono::duration<double, std::milli>(Steady::now() - c0).count());
        else
            ++consoleFailures;
        // Reference: the same request to B, whose peers are all healthy.
        const auto r0 = Steady::now();
        // Failures of the reference request to B are not counted.
        if (m.api(1, "/api/health").find("\"status\"") != std::string::npos)
            consoleRef.push_back(std::chrono::duration<double, std::milli>(Steady::now() - r0).count());
        // Rounds start every `every` seconds from roundStart; a round that overran makes this
        // return at once.
        std::this_thread::sleep_until(roundStart + std::chrono::seconds(every));
    }
    samples.push_back({std::chrono::duration<double>(Steady::now() - start).count() / 60, fdCount(pid),
                       statusField(pid, "Threads:"), statusField(pid, "VmRSS:")});
    std::vector<double> gaps;
    {
        std::lock_guard lk(mu);
        // n arrivals give n-1 gaps, read in seconds.
        for (size_t i = 1; i < healthyBeats.size(); ++i) gaps.push_back((healthyBeats[i] - healthyBeats[i - 1]) / 1e9);
    }
    using meshbench::percentile;
    std::printf("| minute | A's open fds | threads | RSS KiB |\n|---|---|---|---|\n");
    for (auto& s : samples) std::printf("| %.1f | %d | %ld | %ld |\n", s.minute, s.fds, s.threads, s.rss);
    std::printf("bans: %d; touch → B's kernel map p50 %.1f ms p99 %.1f ms max %.1f ms; → C's p50 %.1f ms p99 %.1f ms; "
                "%d not in both maps within 4 s\n",
                bans, percentile(delayB, 50), percentile(delayB, 99), delayB.empty() ? 0 : percentile(delayB, 100),
                percentile(delayC, 50), percentile(delayC, 99), lost);
    std::printf("touch → A's own kernel map (local ban) p50 %.1f ms p99 %.1f ms; mesh hop (B minus A) p50 %.1f ms p99 %.1f ms max %.1f ms\n",
                percentile(delayA, 50), percentile(delayA, 99), percentile(hop, 50), percentile(hop, 99),
                hop.empty() ? 0 : percentile(hop, 100));
    // The heartbeat count is printed as the number of gaps plus one.
    std::printf("A's heartbeats to the healthy outside peer: %zu, gap p50 %.2f s, max %.2f s\n", gaps.size() + 1,
                percentile(gaps, 50), gaps.empty() ? 0 : percentile(gaps, 100));
    std::printf("bans the slow peer handled: %d\n", slowBans.load());
    std::printf("A's console (/api/health with curl): %zu answered, p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d failed\n",
                console.size(), percentile(console, 50), percentile(console, 99),
                console.empty() ? 0 : percentile(console, 100), consoleFailures);
    std::printf("reference, B's console the same way: %zu answered, p50 %.1f ms, p99 %.1f ms (each includes starting curl "
                "in the namespace and a TLS handshake)\n",
                consoleRef.size(), percentile(consoleRef, 50), percentile(consoleRef, 99));
    const std::string log = m.log(0);
    // Counts the occurrences of s in A's log, restarting the search one character after each
    // match.
    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t at = log.find(s); at != std::string::npos; at = log.find(s, at + 1)) ++n;
        return n;
    };
    // The first count takes every failure line; the other three pick out each bad peer by its
    // address.
    std::printf("A's log: %zu \"Ban broadcast failed\" lines (black hole %zu, down %zu, slow %zu)\n",
                count("[MESH] Ban broadcast failed"), count("Ban broadcast failed peer=" + kBlackHole),
                count("Ban broadcast failed peer=" + kDown), count("Ban broadcast failed peer=" + kSlow));
    std::printf("load average after: %s\n", meshbench::loadAverage().c_str());
    // Exits 1 when any ban missed B's or C's map.
    return lost ? 1 : 0;
}
