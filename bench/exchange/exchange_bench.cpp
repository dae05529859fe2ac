// Exchange feed round against local bans: how long a verified page of 64 feed records takes
// from the service's answer until all 64 addresses are in the kernel ban map, against 64
// local bans (triggerBan) through the same ban engine and kernel maps in the same run.
//
//   exchange_bench [rounds, default 15]      (root: loads the real filter)
//
// The exchange client pulls real pages from tests/support/exchange_service.py on 127.0.0.1.
// "From the answer" is the client's verification and decoding of the page (timed on the same
// bytes, signed as the service signs them) plus the time from the first record entering the
// trust layer to the 64th ban returning from the kernel write. The whole pull, round trip
// included, and an empty-page pull are printed beside it.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/adapters.hpp"
#include "app/exchange_node.hpp"
#include "app/trust_port.hpp"
#include "console/live_feed.hpp"
#include "core/shutdown.hpp"
#include "core/node_config.hpp"
#include "detect/allowlist.hpp"
#include "detect/ban_engine.hpp"
#include "detect/fingerprint_blocklists.hpp"
#include "exchange/exchange_client.hpp"
#include "exchange/exchange_signing.hpp"
#include "exchange/exchange_wire.hpp"
#include "util/timefmt.hpp"
#include "kernel/kernel_filter.hpp"
#include "mesh/cluster_id.hpp"
#include "mesh/trust.hpp"
#include "store/ban_rows.hpp"
#include "store/database.hpp"
#include "support/subprocess.hpp"

using namespace vg;
using Steady = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// Records per feed page and local bans per round; the per-round count checks in both timing
// wrappers compare against it.
constexpr int kRecords = 64;
// The node id and shared secret are given both to the service process and to the client config, so
// the service's signatures verify on the client side.
constexpr const char* kNodeId = "bench-node";
constexpr const char* kSecret = "bench-secret-0123456789abcdef";

// 198.18.0.0/15, the benchmarking range: round r's feed and local addresses never repeat.
std::string benchAddress(int round, bool feed, int i) {
    return "198." + std::to_string(18 + (round >> 7)) + "." + std::to_string(((round & 0x7f) << 1) | (feed ? 0 : 1)) +
           "." + std::to_string(i + 1);
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy so callers' sample order is kept; for an even count it picks the upper middle value
// (four samples give index 2), and no samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Forwards to the node's real port and notes when the last record's ban has returned (the
// kernel write is synchronous inside it).
class TimingPort final : public ExchangeNodePort {
public:
    // Counts and times each remote ban passed through to the node's port; main reads the public
    // fields directly after each pull.
    explicit TimingPort(ExchangeNodePort& inner) : inner_(inner) {}
    void applyRemoteBanWithTTL(const std::string& ip, const std::string& reason, const std::vector<std::string>& sources,
                               const std::string& ja4, const std::string& ja3, std::chrono::seconds ttl,
                               const std::string& category) override {
        const auto t0 = Steady::now();
        // main resets applied to 0 before the full-page pull, so the first record of each round
        // restarts firstStart and the summed inside time.
        if (applied == 0) {
            firstStart = t0;
            inside = {};
        }
        inner_.applyRemoteBanWithTTL(ip, reason, sources, ja4, ja3, ttl, category);
        ++applied;
        // lastDone is overwritten on every call, so after a pull it holds when the last ban
        // returned. inside adds only time within the inner call, leaving out client work between
        // records.
        lastDone = Steady::now();
        inside += lastDone - t0;
    }
    // These pass through untimed; only the ban call is measured.
    bool isProtectedAddress(const std::string& ip) override { return inner_.isProtectedAddress(ip); }
    int enforcementMode() override { return inner_.enforcementMode(); }
    std::string clusterID() override { return inner_.clusterID(); }

    int applied = 0;
    Steady::time_point firstStart, lastDone;
    Steady::duration inside{};  // within the trust layer's applyRemoteBanWithTTL

private:
    ExchangeNodePort& inner_;
};

// The local side: the ban engine's kernel writes, timed the same way.
class TimingMaps final : public KernelBanMaps {
public:
    explicit TimingMaps(KernelBanMaps& inner) : inner_(inner) {}
    // The time is taken after the inner kernel write returns. count and lastDone are reset and
    // read by main under mu.
    Status banIP(const std::string& a) override {
        Status st = inner_.banIP(a);
        std::lock_guard lk(mu);
        ++count;
        lastDone = Steady::now();
        return st;
    }
    // Unbans and the capacity and interface queries pass through uncounted.
    void unbanIP(const std::string& a) override { inner_.unbanIP(a); }
    size_t banMapCapacity() const override { return inner_.banMapCapacity(); }
    std::vector<std::string> localIfaceIPs() const override { return inner_.localIfaceIPs(); }

    std::mutex mu;
    int count = 0;
    Steady::time_point lastDone;

private:
    KernelBanMaps& inner_;
};

// Returns false for anything inet_pton cannot parse as IPv4. The key is the address in network
// byte order as inet_pton writes it, and an entry counts only if the lookup succeeds and its value
// byte is 1.
bool inKernel(KernelFilter& k, const std::string& address) {
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
    uint32_t key = a.s_addr;
    uint8_t v = 0;
    return bpf_map_lookup_elem(k.fds().ban_map, &key, &v) == 0 && v == 1;
}

// With no addresses the page has an empty mergedFeed. Record ids join round and index, so round
// 3's sixth record is "r3-5", and ids differ across rounds.
json feedPage(const std::string& cursor, const std::vector<std::string>& ips, int round) {
    json recs = json::array();
    for (size_t i = 0; i < ips.size(); ++i)
        recs.push_back({{"id", "r" + std::to_string(round) + "-" + std::to_string(i)},
                        {"attackerIp", ips[i]},
                        {"ja4", ""},
                        {"ja3Legacy", ""},
                        {"clusterId", "bench-cluster"},
                        {"attackType", "trap_hit"},
                        {"protocol", "tcp"},
                        {"port", 22},
                        {"service", "tcp"},
                        {"confidence", 92},
                        {"reason", "shared trap hit"},
                        {"ttl", 300},
                        {"status", "active"},
                        {"publisher", "bench-peer"}});
    return {{"cursor", cursor},
            {"syncWindowSeconds", 300},
            {"localNodeAttacks", json::array()},
            {"connectedMeshAttacks", json::array()},
            {"mergedFeed", recs}};
}

// The temporary ofstream is flushed and closed at the end of its statement, before the rename.
// Renaming over the target means the service sees either the old or the new complete page, never a
// half-written one.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path + ".tmp") << text;
    std::rename((path + ".tmp").c_str(), path.c_str());
}

// Reads the first field of /proc/loadavg (the one-minute average); -1 when the file is missing or
// unparsable.
double loadAverage() {
    double l = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &l) != 1) l = -1;
        std::fclose(f);
    }
    return l;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric argument makes atoi return 0, which is raised to 1 round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "exchange_bench: needs root to load the filter\n");
        return 1;
    }
    vgtest::TempDir dir;
    const std::string ctl = dir / "ctl";
    ::mkdir(ctl.c_str(), 0700);
    // The service gets the same node id and secret as the client config below, and reports
    // readiness through files in the control directory.
    vgtest::Process service({"/usr/bin/python3", std::string(VG_SOURCE_DIR) + "/tests/support/exchange_service.py",
                             "--control-dir", ctl, "--node-id", kNodeId, "--secret", kSecret});
    // Polls at most 400 times at 50 ms, so the service has about 20 seconds to write its ready
    // file.
    for (int i = 0; i < 400 && ::access((ctl + "/ready").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::access((ctl + "/ready").c_str(), F_OK) != 0) {
        std::fprintf(stderr, "exchange service did not start: %s\n", service.err().c_str());
        return 1;
    }
    // The node logs one line per ban on both sides; keep the figures readable.
    const int devnull = ::open("/dev/null", O_WRONLY);
    // The original stderr is kept so it can be restored for the filter-load error and before the
    // results are printed.
    const int savedErr = ::dup(2);
    ::dup2(devnull, 2);

    NodeConfig config;
    config.setStateDir(dir.path());
    Config c;
    c.trusted_network_sharing_enabled = true;
    c.trusted_mesh_network_enabled = true;
    c.exchange.enabled = true;
    // The ready file's contents are appended as the port of the service's local URL.
    c.exchange.base_url = "http://127.0.0.1:" + vgtest::slurp(ctl + "/ready");
    c.exchange.node_id = kNodeId;
    c.exchange.shared_secret = kSecret;
    c.exchange.pull_interval_s = 300;
    c.exchange.pull_shared_feed = true;
    c.exchange.trust_threshold = 50;
    config.store().set(c);

    SystemClock clock;
    EnforcementMode mode;
    mode.SetMode(kEnforceMode);
    Allowlist allowlist{config.store(), clock};
    allowlist.initAllowlist(baseAllowlistRanges());
    FingerprintBlocklists blocklists{config.store(), clock, mode};
    KernelFilter kernel;
    if (Status st = kernel.loadBpfObjects(); !st) {
        ::dup2(savedErr, 2);
        std::fprintf(stderr, "load filter: %s\n", st.message().c_str());
        return 1;
    }
    Database db;
    if (Status st = db.initDB(dir / "bench.db"); !st) return 1;
    BanRowQueue rows{db};
    KernelFilterBanMaps realMaps{kernel};
    // The ban engine writes through this wrapper. Feed bans also reach the kernel through the
    // engine, so they pass through it too.
    TimingMaps maps{realMaps};
    DatabaseBanStore store{rows};
    BanEngine bans{config.store(), clock, mode, allowlist, blocklists, maps, store};
    console::LiveFeed feed;
    NodeTrustPort trustPort{TrustPortParts{config, bans, kernel, nullptr}};
    TrustStore trust{config.store(), mode, &db, trustPort, clock};
    trust.initTrustStore();
    ShutdownSignal shutdown;
    // The trust row writer runs on its own thread until shutdown is triggered after the rounds.
    std::thread trustRows([&] { trust.startTrustRowWriter(shutdown); });
    ClusterIdStore cluster{dir / "cluster.id"};
    NodeExchangePort nodePort{ExchangeNodeParts{config, cluster, mode, bans, clock}};
    // The client is given the timing wrapper, not nodePort, so every feed record's ban is timed.
    TimingPort port{nodePort};
    ExchangeStatus status{clock};
    ExchangeClient client{config, status, port, clock};

    std::vector<double> emptyPull, fullPull, applying, trustApplying, checking, local, protectedChecks, trustUpdates;
    // Any failed pull, wrong ban count, failed verify or decode, or missing kernel entry clears
    // this, which also sets the exit status.
    bool allInKernel = true;
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::string> feedIps, localIps;
        for (int i = 0; i < kRecords; ++i) {
            feedIps.push_back(benchAddress(r, true, i));
            localIps.push_back(benchAddress(r, false, i));
        }
        auto runFeed = [&] {
            // The empty page is pulled first, so its time is the signed round trip with no records
            // to apply.
            writeFile(ctl + "/feed.json", feedPage("", {}, r).dump());
            auto t0 = Steady::now();
            if (Status st = client.pullExchangeFeed(); !st) allInKernel = false;
            emptyPull.push_back(ms(Steady::now() - t0));

            writeFile(ctl + "/feed.json", feedPage("c-" + std::to_string(r), feedIps, r).dump());
            port.applied = 0;
            t0 = Steady::now();
            if (Status st = client.pullExchangeFeed(); !st) allInKernel = false;
            // Measured to the last ban's return, not to the pull's return, so client work after
            // the last ban is excluded.
            fullPull.push_back(ms(port.lastDone - t0));
            applying.push_back(ms(port.lastDone - port.firstStart));
            trustApplying.push_back(ms(port.inside));
            if (port.applied != kRecords) allInKernel = false;

            // What the client does with the answer before the first record: verify and decode
            // the same page, signed as the service signs it.
            const std::string body = vgtest::slurp(ctl + "/feed.json");
            // The headers are built the same way the service signs them, and verification uses the
            // same clock, so the check runs on a currently timestamped answer.
            const std::string when = formatRFC3339UTC(clock.now());
            const std::string hash = exchangeBodyHash(body);
            const ExchangeHeaders headers{{"x-vg-response-timestamp", when},
                                          {"x-vg-response-body-sha256", hash},
                                          {"x-vg-response-signature", exchangeResponseSignature(kSecret, 200, when, hash)}};
            t0 = Steady::now();
            const bool good = verifyExchangeResponse(kSecret, 200, headers, body, clock.now()).isOk() &&
                              decodeExchangeFeedResponse(body).isOk();
            checking.push_back(ms(Steady::now() - t0));
            if (!good) allInKernel = false;

            // Two parts of each record's way that local bans do not take: the protected-address
            // check (once by the client, once by the trust layer) and the update of the trust
            // record of the record's source.
            t0 = Steady::now();
            // 2 * 64 = 128 checks; i % kRecords visits each feed address twice, once for the
            // client's check and once for the trust layer's.
            for (int i = 0; i < 2 * kRecords; ++i) (void)bans.isProtectedAddress(feedIps[i % kRecords]);
            protectedChecks.push_back(ms(Steady::now() - t0));
            t0 = Steady::now();
            // All 64 updates go to the same source, one per record on the page.
            for (int i = 0; i < kRecords; ++i) trust.updateTrustOnValidity({"corvane/bench-peer"}, true);
            trustUpdates.push_back(ms(Steady::now() - t0));
        };
        auto runLocal = [&] {
            {
                std::lock_guard lk(maps.mu);
                // Feed bans from the other half of the round also pass through maps, so without
                // this reset count would include them.
                maps.count = 0;
            }
            const auto t0 = Steady::now();
            for (const auto& ip : localIps)
                bans.triggerBan(BanRequest{.ip = ip, .target_ip = "192.0.2.1", .target = "2222", .service = "tcp",
                                           .category = "TRAP_HIT", .reason = "trap hit", .interface = "bench",
                                           .duration = std::chrono::hours(5)});
            std::lock_guard lk(maps.mu);
            // From the first triggerBan call to the last kernel write's return; exactly 64 writes
            // are expected.
            local.push_back(ms(maps.lastDone - t0));
            if (maps.count != kRecords) allInKernel = false;
        };
        // Alternate which side goes first, so both meet the machine in the same states.
        if (r % 2 == 0) {
            runFeed();
            runLocal();
        } else {
            runLocal();
            runFeed();
        }
        // Checks all 128 addresses of the round in the real ban map; once one is missing, && skips
        // the remaining lookups.
        for (int i = 0; i < kRecords; ++i)
            allInKernel = allInKernel && inKernel(kernel, feedIps[i]) && inKernel(kernel, localIps[i]);
    }
    // The writer thread must be joined before queued rows are drained and the database is closed.
    shutdown.trigger();
    trustRows.join();
    rows.drain();
    db.close();
    ::dup2(savedErr, 2);

    const double http = median(emptyPull), full = median(fullPull), loc = median(local);
    const double apply = median(applying), check = median(checking);
    // The sum of two separate medians, not a median of per-round sums. With check 0.2 ms and apply
    // 1.8 ms it gives 2.0 ms, printed as 64 / 2.0 * 1000 = 32,000 records/s.
    const double answer = check + apply;
    std::printf("exchange feed vs local bans, %d records per round, %d rounds, real kernel map, load average %.2f\n",
                kRecords, rounds, loadAverage());
    std::printf("  all %d addresses of every round in the kernel map: %s\n", 2 * kRecords, allInKernel ? "yes" : "NO");
    std::printf("  empty-page pull (signed round trip)      : median %.2f ms\n", http);
    std::printf("  64-record pull, request to last ban       : median %.2f ms\n", full);
    std::printf("  verify + decode of the 64-record answer   : median %.3f ms\n", check);
    std::printf("  first record to last ban in the kernel    : median %.3f ms\n", apply);
    std::printf("  64-record feed, answer to last ban        : %.3f ms  (%.0f records/s)\n", answer,
                kRecords / answer * 1000);
    std::printf("    of which inside applyRemoteBanWithTTL   : median %.3f ms\n", median(trustApplying));
    std::printf("    of which 128 protected-address checks   : median %.3f ms\n", median(protectedChecks));
    std::printf("    of which 64 trust record updates        : median %.3f ms\n", median(trustUpdates));
    std::printf("  64 local bans, first call to last ban     : median %.2f ms  (%.0f bans/s)\n", loc,
                kRecords / loc * 1000);
    // Above 1 means the feed reaches the kernel faster than the same number of local bans: local 4
    // ms against a 2 ms feed answer prints 2.00.
    std::printf("  ratio feed rate / local rate              : %.2f (whole pull incl. round trip: %.2f)\n", loc / answer,
                loc / full);
    // Exits 1 when any round missed an address or failed a check, even though the figures are
    // still printed.
    return allInKernel ? 0 : 1;
}
