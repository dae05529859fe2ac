// Ban propagation between built nodes: three nodes in namespaces on one bridge, A listed as
// authoritative on B and C. Each round one attacker address touches A's trap once; the clock
// runs from the connect to the address appearing in B's (and C's) kernel ban map, read with
// libbpf from the map of the filter attached in each namespace. The reference is A's own
// local ban: the same touch to the address in A's kernel map.
//
// Paced under the default federation limits (20 signals per 10 s, 120 per minute per
// publisher): one touch every 550 ms, so nothing is refused and the defaults are measured.
//
//   mesh_propagation_bench [bans, default 200] [pace ms, default 550]
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>

#include "bench/mesh/mesh_rig.hpp"
#include "e2e/mesh/mesh_cluster.hpp"

using namespace meshe2e;
using Steady = std::chrono::steady_clock;

namespace {

// 192.0.2.1-254 first, then 203.0.113.1-254 (both documentation ranges, not allowlisted).
std::string attackerAt(int i) { return i < 254 ? "192.0.2." + std::to_string(i + 1) : "203.0.113." + std::to_string(i - 253); }

}  // namespace

int main(int argc, char** argv) {
    const int bans = argc > 1 ? std::atoi(argv[1]) : 200;
    const auto pace = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 550);
    if (bans < 1 || bans > 500) return 2;
    MeshCluster m;
    if (!m.good()) {
        std::fprintf(stderr, "cannot build the bridge or the test CA\n");
        return 1;
    }
    NodeBridge& net = m.net();
    for (auto& n : {0, 1, 2})
        for (const char* r : {"192.0.2.0/24", "203.0.113.0/24"})
            vgtest::sh(net.node(n).ip(std::string("route add ") + r + " dev " + NodeBridge::kNodeIf));
    for (int i = 0; i < bans; ++i)
        if (vgtest::sh(net.outside().ip("addr add " + attackerAt(i) + "/32 dev " + NodeBridge::kNodeIf)) != 0) return 1;

    NodeSetup a, b, c;
    a.peers = {key(1), key(2)};
    b.peers = {key(0), key(2)};
    c.peers = {key(0), key(1)};
    b.authoritative = c.authoritative = {key(0)};
    if (!m.configure(0, a) || !m.configure(1, b) || !m.configure(2, c)) return 1;
    for (int i = 0; i < 3; ++i)
        if (!m.start(i)) {
            std::fprintf(stderr, "node %d did not start\n%s", i, m.log(i).c_str());
            return 1;
        }
    if (!vgtest::pollUntil([&] { return MeshCluster::has(m.activePeers(0), key(1)) && MeshCluster::has(m.activePeers(0), key(2)); },
                 40s)) {
        std::fprintf(stderr, "B and C never became active on A\n");
        return 1;
    }
    meshbench::BanMap mapA, mapB, mapC;
    if (!mapA.open(net.banMapId(0)) || !mapB.open(net.banMapId(1)) || !mapC.open(net.banMapId(2))) {
        std::fprintf(stderr, "no ban map\n");
        return 1;
    }

    std::printf("ban propagation: %d bans, one every %lld ms (default federation limits), load average %s\n", bans,
                static_cast<long long>(pace.count()), meshbench::loadAverage().c_str());
    std::vector<double> local, toB, toC;
    int lost = 0;
    for (int i = 0; i < bans; ++i) {
        const std::string ip = attackerAt(i);
        uint32_t k = 0;
        inet_pton(AF_INET, ip.c_str(), &k);
        Steady::time_point t0;
        net.outside().run([&] {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in src{}, dst{};
            src.sin_family = dst.sin_family = AF_INET;
            src.sin_addr.s_addr = k;
            dst.sin_port = htons(kTrapPort);
            inet_pton(AF_INET, NodeBridge::nodeAddr(0).c_str(), &dst.sin_addr);
            ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
            t0 = Steady::now();
            if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
                const char req[] = "GET / HTTP/1.0\r\n\r\n";
                (void)!::send(fd, req, sizeof req - 1, 0);
            }
            ::close(fd);
        });
        double tA = -1, tB = -1, tC = -1;
        const auto limit = t0 + 5s;
        while (Steady::now() < limit && (tA < 0 || tB < 0 || tC < 0)) {
            auto ms = [&] { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); };
            if (tA < 0 && mapA.has(k)) tA = ms();
            if (tB < 0 && mapB.has(k)) tB = ms();
            if (tC < 0 && mapC.has(k)) tC = ms();
            std::this_thread::sleep_for(200us);
        }
        if (tA < 0 || tB < 0 || tC < 0) {
            ++lost;
        } else {
            local.push_back(tA);
            toB.push_back(tB);
            toC.push_back(tC);
        }
        std::this_thread::sleep_until(t0 + pace);
    }
    using meshbench::percentile;
    std::printf("| | p50 ms | p99 ms | max ms |\n|---|---|---|---|\n");
    std::printf("| touch → A's kernel map (local ban, reference) | %.2f | %.2f | %.2f |\n", percentile(local, 50),
                percentile(local, 99), percentile(local, 100));
    std::printf("| touch → B's kernel map | %.2f | %.2f | %.2f |\n", percentile(toB, 50), percentile(toB, 99),
                percentile(toB, 100));
    std::printf("| touch → C's kernel map | %.2f | %.2f | %.2f |\n", percentile(toC, 50), percentile(toC, 99),
                percentile(toC, 100));
    std::vector<double> hop;
    for (size_t i = 0; i < toB.size(); ++i) hop.push_back(toB[i] - local[i]);
    std::printf("mesh hop alone (B minus A, per ban): p50 %.2f ms, p99 %.2f ms; %zu measured, %d not seen within 5 s\n",
                percentile(hop, 50), percentile(hop, 99), toB.size(), lost);
    std::printf("load average after: %s\n", meshbench::loadAverage().c_str());
    return lost ? 1 : 0;
}
