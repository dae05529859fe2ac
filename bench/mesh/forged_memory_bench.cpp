// Memory of a built node under forged signals from a hostile member. Node 0 (the built binary,
// in its namespace, ENFORCE, mesh on) is sent N signals over mutual TLS from the outside
// namespace with a member certificate of the cluster CA: each from a fresh Ed25519 publisher
// (a valid capability), with an event ID of B bytes, signed by the wrong key. Reference, in the
// same run and first: N requests of the same size to the same endpoint that the node refuses
// as malformed (no `ip`), i.e. what the TLS, HTTP and JSON path alone leaves behind. The
// runner prints the node's resident size (VmRSS) before, during and after each phase, the
// answers it got, and the growth of each phase.
//
//   mesh_forged_memory_bench [signals, default 10000] [event ID bytes, default 61440]   (root)
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "e2e/mesh/mesh_cluster.hpp"
#include "net/mesh_client.hpp"
#include "support/netns.hpp"
#include "util/text.hpp"

using namespace meshe2e;
using Steady = std::chrono::steady_clock;

namespace {

long rssKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// A unique ID of `bytes` characters: a fresh random ID padded with hex digits.
std::string longEventID(size_t bytes) {
    std::string id = vg::newFederationEventID();
    id.resize(bytes, 'e');
    return id;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const size_t idBytes = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 61440;
    if (count <= 0 || idBytes == 0 || idBytes > 64000) return 2;
    signal(SIGPIPE, SIG_IGN);
    if (!vgtest::isRoot()) {
        std::fprintf(stderr, "needs root (namespaces, the packet filter)\n");
        return 2;
    }

    MeshCluster m;
    if (!m.good()) return 1;
    const std::string pki = m.pki().path();
    if (!NodeBridge::makeMeshLeaf(pki, "ca", "member", NodeBridge::outsideAddr(0))) return 1;
    if (!m.configure(0, {}) || !m.start(0)) {
        std::fprintf(stderr, "node 0 did not start\n%s", m.log(0).c_str());
        return 1;
    }
    const pid_t pid = m.proc(0).pid();

    // The member's client, its sockets made on I/O threads that live in the outside namespace.
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> ioThreads;
    for (int i = 0; i < 2; ++i)
        ioThreads.emplace_back([&io, &outside = m.net().outside()] {
            vgtest::EnterNetns in(outside);
            if (!in.ok()) std::abort();
            io.run();
        });
    struct Stop {
        std::function<void()> f;
        ~Stop() { f(); }
    } stop{[&] {
        guard.reset();
        io.stop();
        for (auto& t : ioThreads) t.join();
    }};
    vg::net::MeshClientSettings cs;
    cs.certFile = pki + "/member.pem";
    cs.keyFile = pki + "/member.key";
    cs.peerCaFile = pki + "/ca.pem";
    cs.timeout = std::chrono::milliseconds(30000);
    auto client = vg::net::MeshHttpClient::create(io, cs);
    if (!client) {
        std::fprintf(stderr, "client: %s\n", client.message().c_str());
        return 1;
    }
    const std::string url = "https://" + NodeBridge::nodeAddr(0) + ":9000/mesh/ban";

    // One phase: `count` bodies made by `make`, sent by 4 senders over kept-alive connections.
    auto phase = [&](const char* name, const std::function<std::string(int)>& make) {
        std::map<std::string, int> answers;
        std::mutex mu;
        std::atomic<int> next{0};
        const long before = rssKiB(pid);
        std::printf("%s: %d requests; node RSS before %.1f MiB\n", name, count, before / 1024.0);
        std::fflush(stdout);
        const auto t0 = Steady::now();
        std::vector<std::thread> senders;
        for (int s = 0; s < 4; ++s)
            senders.emplace_back([&] {
                for (int i = next++; i < count; i = next++) {
                    auto r = (*client)->requestSync("POST", url, make(i));
                    std::string key = r ? std::to_string(r->status) + " " + vg::trimSpace(r->body).substr(0, 40)
                                        : "transport: " + r.message();
                    std::lock_guard lk(mu);
                    ++answers[key];
                    if ((i + 1) % (count / 5 > 0 ? count / 5 : 1) == 0)
                        std::printf("  after ~%d: RSS %.1f MiB\n", i + 1, rssKiB(pid) / 1024.0), std::fflush(stdout);
                }
            });
        for (auto& t : senders) t.join();
        const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
        const long after = rssKiB(pid);
        std::printf("  answers:");
        for (auto& [k, n] : answers) std::printf(" [%s] x%d;", k.c_str(), n);
        std::printf("\n  %.1f s (%.0f requests/s); RSS after %.1f MiB, growth %+.1f MiB\n", secs, count / secs,
                    after / 1024.0, (after - before) / 1024.0);
        std::fflush(stdout);
        return (after - before) / 1024.0;
    };

    std::printf("forged-signal memory: %d requests per phase, event IDs of %zu bytes; load average %s\n", count,
                idBytes, loadAverage().c_str());
    Publisher liar;
    const double reference = phase("reference (same size, no ip: refused as malformed)", [&](int) {
        auto s = liar.signal("");
        s.event_id = longEventID(idBytes);
        liar.sign(s);
        return Publisher::body(s);
    });
    const double forged = phase("forged (fresh publisher, long event ID, wrong key)", [&](int i) {
        Publisher p;
        auto s = p.signal("203.0.113." + std::to_string(1 + i % 250));
        s.event_id = longEventID(idBytes);
        liar.sign(s);
        return Publisher::body(s);
    });
    std::printf("growth: forged %+.1f MiB, reference %+.1f MiB, forged minus reference %+.1f MiB (goal: forged < 16 MiB)\n",
                forged, reference, forged - reference);
    std::printf("node still answering: %s; load average after %s\n",
                m.api(0, "/api/health").find("\"status\"") != std::string::npos ? "yes" : "NO", loadAverage().c_str());
    return 0;
}
