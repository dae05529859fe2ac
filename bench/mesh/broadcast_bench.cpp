// One ban fanned out to N live peers: time from the send to the last peer, p50/p99, for
// MeshServer::BroadcastBan (the node's path, connections kept alive) and for the same fan-out
// through a bare client that keeps connections alive or opens a fresh one per request.
// Rounds alternate between the three so all see the same machine load.
//
//   broadcast_bench [rounds per mode, default 200] [peer counts, default 1,5,20]
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "bench/mesh/mesh_rig.hpp"
#include "core/log.hpp"
#include "net/mesh_client.hpp"

using namespace meshbench;
using Clock = std::chrono::steady_clock;

namespace {

// Steady-clock nanoseconds. The receivers' handlers and main run in one process, so stamps taken
// on I/O threads compare directly with t0.
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// seenAt has one slot per receiver, written by that receiver's onBan. round holds the event ID the
// handlers accept, and count counts the handler calls that matched it.
struct Receivers {
    std::vector<std::unique_ptr<vg::MeshServer>> servers;
    std::unique_ptr<std::atomic<int64_t>[]> seenAt;
    std::atomic<int64_t> round{-1};
    std::atomic<int> count{0};
};

struct Sample {
    std::vector<double> toHandler;  // ms, send → last receiver's handler (its 200 follows)
    std::vector<double> to200;      // ms, send → last 200 at the sender (bare client only)
};

// kModes is the number of modes and sizes the per-mode arrays.
enum Mode { kBroadcastBan, kKeptAlive, kFresh, kModes };
const char* kModeNames[] = {"BroadcastBan (kept alive)", "bare client, kept alive", "bare client, fresh connection"};

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    // A second argument replaces the defaults with a comma list, for example "1,20" gives counts
    // {1, 20}.
    std::vector<int> counts{1, 5, 20};
    if (argc > 2) {
        counts.clear();
        std::stringstream ss(argv[2]);
        for (std::string t; std::getline(ss, t, ',');) counts.push_back(std::atoi(t.c_str()));
    }
    int maxN = *std::max_element(counts.begin(), counts.end());

    // maxN receivers plus the sender, at loopbackIP(0), need maxN + 1 identities, reused for every
    // peer count.
    Pki pki(maxN + 1);
    if (!pki.ok) return 1;
    vg::SystemClock clock;
    std::printf("mesh broadcast: %d rounds per mode, load average %s\n", rounds, loadAverage().c_str());
    std::printf("| peers | mode | p50 ms | p99 ms | p50 to last 200 ms | p99 to last 200 ms | connections opened |\n");
    std::printf("|---|---|---|---|---|---|---|\n");

    for (int n : counts) {
        // A fresh two-thread runtime per peer count. All servers and both bare clients run on
        // rt.io.
        Runtime rt(2);
        int port = freePort();
        Receivers rx;
        rx.seenAt = std::make_unique<std::atomic<int64_t>[]>(n);
        for (int i = 0; i < n; ++i) {
            auto o = serverOptions(pki, loopbackIP(i + 1), port, &rt.io);
            std::atomic<int64_t>* slot = &rx.seenAt[i];
            // Ignores any ban whose event ID is not the current round, so a late delivery from an
            // earlier round never stamps a slot or raises count.
            o.onBan = [&rx, slot](const std::string&, const std::string&, const vg::BanSignal& s, vg::TimePoint) {
                if (std::atoll(s.event_id.c_str()) != rx.round.load()) return;
                slot->store(nowNs());
                rx.count.fetch_add(1);
            };
            auto srv = vg::MeshServer::StartMeshServer(o, {}, clock);
            if (!srv) {
                std::fprintf(stderr, "receiver %d: %s\n", i, srv.message().c_str());
                return 1;
            }
            rx.servers.push_back(std::move(*srv));
        }
        auto sender = vg::MeshServer::StartMeshServer(serverOptions(pki, loopbackIP(0), port, &rt.io), {}, clock);
        if (!sender) {
            std::fprintf(stderr, "sender: %s\n", sender.message().c_str());
            return 1;
        }
        // Registers every receiver as a peer of the sender; BroadcastBan fans out to the peers it
        // knows.
        for (int i = 0; i < n; ++i) (*sender)->peers().setPeer(loopbackIP(i + 1), clock.now());

        // Indexed by Mode. The kBroadcastBan slot stays null, which is why cleanup checks each
        // client.
        std::shared_ptr<vg::net::MeshHttpClient> clients[kModes];
        for (Mode m : {kKeptAlive, kFresh}) {
            vg::net::MeshClientSettings s{pki.tls.client.certFile, pki.tls.client.keyFile, pki.tls.client.peerCaFile};
            // With no idle connections kept per peer, every request in this mode opens a new
            // connection.
            if (m == kFresh) s.maxIdlePerPeer = 0;
            auto c = vg::net::MeshHttpClient::create(rt.io, s);
            if (!c) return 1;
            clients[m] = *c;
        }

        vg::BanSignal sig;
        sig.schema_version = "v2";
        sig.ip = "192.0.2.77";
        sig.reason = "trap touch";
        sig.event_type = "MESH_INTEL";
        sig.capability = capabilityFor(loopbackIP(0));

        Sample samples[kModes];
        int64_t id = 0;
        bool failed = false;
        // Round 0 of each mode is a warm-up: it opens the kept-alive connections.
        for (int r = 0; r <= rounds && !failed; ++r) {
            for (int m = 0; m < kModes && !failed; ++m) {
                // count is reset and round advanced before the send, so only this round's
                // deliveries count. The same id goes into event_id for the handlers to match.
                rx.count = 0;
                rx.round = ++id;
                sig.event_id = std::to_string(id);
                std::atomic<int> oks{0};
                std::atomic<int64_t> last200{0};
                int64_t t0 = nowNs();
                if (m == kBroadcastBan) {
                    (*sender)->BroadcastBan(sig);
                } else {
                    // The request body is encoded once per round and sent unchanged to all n
                    // receivers.
                    auto body = vg::encodeBanRequest(sig, clock.now());
                    for (int i = 0; i < n; ++i) {
                        // The callback runs on an I/O thread. last200 ends up holding the time of
                        // the latest 200, and oks counts the 200s.
                        clients[m]->request("POST", "https://" + loopbackIP(i + 1) + ":" + std::to_string(port) + "/mesh/ban",
                                            body, [&oks, &last200](vg::Result<vg::net::ClientResponse> res) {
                                                if (res && res->status == 200) {
                                                    last200.store(nowNs());
                                                    oks.fetch_add(1);
                                                }
                                            });
                    }
                }
                // BroadcastBan gives the sender no per-peer completion, so that mode waits only
                // for all n handlers. The bare-client modes also wait for all n 200s. Any round
                // not done within 10 s ends the run.
                bool done = waitFor([&] { return rx.count.load() == n && (m == kBroadcastBan || oks.load() == n); }, 10s);
                if (!done) {
                    std::fprintf(stderr, "N=%d mode %s: round %d incomplete (%d of %d handled)\n", n, kModeNames[m], r,
                                 rx.count.load(), n);
                    failed = true;
                    break;
                }
                // Round 0 is the warm-up and adds no samples.
                if (r == 0) continue;
                int64_t lastSeen = 0;
                // The slowest receiver sets the sample: with t0 at 1,000,000 ns and a latest slot
                // at 3,500,000 ns it records 2.5 ms.
                for (int i = 0; i < n; ++i) lastSeen = std::max(lastSeen, rx.seenAt[i].load());
                samples[m].toHandler.push_back((lastSeen - t0) / 1e6);
                if (m != kBroadcastBan) samples[m].to200.push_back((last200.load() - t0) / 1e6);
            }
        }
        if (failed) return 1;
        for (int m = 0; m < kModes; ++m) {
            auto& s = samples[m];
            // connectionsOpened covers every round of the mode, warm-up included.
            std::string conns = m == kBroadcastBan ? "—" : std::to_string(clients[m]->connectionsOpened());
            if (m == kBroadcastBan)
                std::printf("| %d | %s | %.2f | %.2f | — | — | %s |\n", n, kModeNames[m], percentile(s.toHandler, 50),
                            percentile(s.toHandler, 99), conns.c_str());
            else
                std::printf("| %d | %s | %.2f | %.2f | %.2f | %.2f | %s |\n", n, kModeNames[m], percentile(s.toHandler, 50),
                            percentile(s.toHandler, 99), percentile(s.to200, 50), percentile(s.to200, 99), conns.c_str());
        }
        std::fflush(stdout);
        // Idle connections are closed and the servers shut down before the next peer count builds
        // new ones on a new port.
        for (auto& c : clients)
            if (c) c->closeIdle();
        (void)(*sender)->shutdown(1s);
        for (auto& s : rx.servers) (void)s->shutdown(1s);
    }
    std::printf("load average after: %s\n", loadAverage().c_str());
    return 0;
}
