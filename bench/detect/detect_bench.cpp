// Detection benchmarks: pipeline throughput into SQLite against a plain insert loop, ban
// latency from the log queue to the kernel ban map against a bare map write, resident
// memory with a full history and 65,536 bans, a flood of kernel drop records, and a ban storm
// watched by a live console.
//
//   detect_bench [pipeline|latency|memory|flood|storm]...   (no argument: all five)
#include <fcntl.h>
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/adapters.hpp"
#include "console/live_feed.hpp"
#include "common/plain_sqlite.hpp"
#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "detect/allowlist.hpp"
#include "detect/ban_engine.hpp"
#include "detect/event_pipeline.hpp"
#include "detect/fingerprint_blocklists.hpp"
#include "kernel/kernel_filter.hpp"
#include "store/database.hpp"

using namespace vg;
using Steady = std::chrono::steady_clock;

namespace {

double secondsSince(Steady::time_point t0) {
    return std::chrono::duration<double>(Steady::now() - t0).count();
}

long rssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

struct NullKernel : KernelBanMaps {
    Status banIP(const std::string&) override { return {}; }
    void unbanIP(const std::string&) override {}
    size_t banMapCapacity() const override { return 65536; }
    std::vector<std::string> localIfaceIPs() const override { return {}; }
};
struct NullStore : BanStore {
    void persistBan(const std::string&, BanTime) override {}
    void removeBan(const std::string&) override {}
};

std::string benchAddress(int i) {  // 198.18.0.0/15, the benchmarking range
    return "198." + std::to_string(18 + (i >> 16)) + "." + std::to_string((i >> 8) & 0xff) + "." +
           std::to_string(i & 0xff);
}

Event sampleEvent(int i, size_t payloadBytes) {
    Event e;
    e.timestamp = "2026-12-15T12:00:00Z";
    e.attacker = benchAddress(i % 4096);
    e.target_ip = "192.0.2.1";
    e.target = std::to_string(1 + i % 7);  // few ports per source: no scan bans
    e.service = "tcp";
    e.node = "bench";
    e.type = "XDP";
    e.payload = std::string(payloadBytes, 'x');
    e.entropy = 1.5;
    e.interface = "xdp";
    return e;
}

// The detection objects wired as app/node.cpp wires them.
struct Stack {
    explicit Stack(KernelBanMaps& k, BanStore& s) : kernel(k), store(s) {
        allowlist.initAllowlist(baseAllowlistRanges());
    }
    SystemClock clock;
    ConfigStore config;
    EnforcementMode mode;
    Allowlist allowlist{config, clock};
    FingerprintBlocklists blocklists{config, clock, mode};
    KernelBanMaps& kernel;
    BanStore& store;
    BanEngine bans{config, clock, mode, allowlist, blocklists, kernel, store};
    EventPipeline pipeline{config, clock, allowlist, blocklists, bans};
};

// Plain SQLite: the same rows, pragmas, statement and batch size as the event writer.
double plainInsertRate(const std::string& path, const std::vector<Event>& rows) {
    return rows.size() / vgbench::plainSqliteInsertSeconds(path, rows);
}

struct PipelineRun {
    double rate = 0;
    uint64_t droppedTelemetry = 0, droppedDB = 0;
    size_t written = 0;
};

// Producers → log worker (history, broadcast hook, store queue, analysis) → database writer.
// paced == 0: producers retry on a full queue and the figure is the capacity; otherwise they
// offer `paced` events per second in total and never retry, and the drops are counted.
PipelineRun runPipeline(const std::string& path, int producers, int total, double paced) {
    NullKernel kernel;
    NullStore store;
    Stack s(kernel, store);
    std::atomic<uint64_t> broadcasts{0};
    s.pipeline.setHooks({.broadcastEvent = [&](const Event&) { broadcasts.fetch_add(1, std::memory_order_relaxed); }});
    Database db;
    if (!db.initDB(path).isOk()) return {};
    std::mutex mu;
    std::condition_variable cv;
    size_t written = 0;
    db.setFlushHook([&](size_t n) {
        std::lock_guard lk(mu);
        written += n;
        cv.notify_all();
    });
    ShutdownSignal shutdown;
    std::thread worker([&] { s.pipeline.startLogWorker(shutdown); });
    std::thread writer([&] { db.startDBWriter(s.pipeline.storeChan(), shutdown); });

    std::vector<std::vector<Event>> batches(producers);
    for (int i = 0; i < total; ++i) batches[i % producers].push_back(sampleEvent(i, 120));
    auto t0 = Steady::now();
    std::vector<std::thread> ps;
    for (int p = 0; p < producers; ++p) {
        ps.emplace_back([&, p] {
            auto start = Steady::now();
            const double perProducer = paced / producers;
            for (size_t i = 0; i < batches[p].size(); ++i) {
                if (paced > 0) {
                    // Sleep (not spin) between bursts of 50 so the producers leave the cores
                    // to the worker and the writer, as trap tasks waiting on sockets do.
                    if (i % 50 == 0) {
                        std::this_thread::sleep_until(start + std::chrono::duration_cast<Steady::duration>(
                                                                  std::chrono::duration<double>(i / perProducer)));
                    }
                    s.pipeline.offerEvent(std::move(batches[p][i]));
                } else {
                    while (!s.pipeline.logChan().tryPush(batches[p][i]))
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            }
        });
    }
    for (auto& t : ps) t.join();
    // Done when every event is written or was counted as dropped on the way.
    {
        std::unique_lock lk(mu);
        const auto deadline = Steady::now() + std::chrono::seconds(120);
        while (written + s.pipeline.droppedTelemetryCount() + s.pipeline.droppedDBCount() < size_t(total) &&
               Steady::now() < deadline) {
            cv.wait_for(lk, std::chrono::milliseconds(20));
        }
    }
    PipelineRun r;
    r.rate = total / secondsSince(t0);
    r.written = written;
    shutdown.trigger();
    worker.join();
    writer.join();
    db.close();
    r.droppedTelemetry = s.pipeline.droppedTelemetryCount();
    r.droppedDB = s.pipeline.droppedDBCount();
    return r;
}

// The log worker alone: the store queue is drained by a consumer that only counts.
double pipelineOnlyRate(int producers, int total) {
    NullKernel kernel;
    NullStore store;
    Stack s(kernel, store);
    s.pipeline.setHooks({.broadcastEvent = [](const Event&) {}});
    ShutdownSignal shutdown;
    std::atomic<int> drained{0};
    std::thread worker([&] { s.pipeline.startLogWorker(shutdown); });
    std::thread sink([&] {
        // Events the log worker could not queue are counted as dropped and never arrive.
        while (drained.load() + s.pipeline.droppedDBCount() < size_t(total) && !shutdown.triggered()) {
            if (s.pipeline.storeChan().popFor(std::chrono::milliseconds(20))) drained.fetch_add(1);
        }
    });
    std::vector<std::vector<Event>> batches(producers);
    for (int i = 0; i < total; ++i) batches[i % producers].push_back(sampleEvent(i, 120));
    auto t0 = Steady::now();
    std::vector<std::thread> ps;
    for (int p = 0; p < producers; ++p) {
        ps.emplace_back([&, p] {
            for (auto& e : batches[p])
                while (!s.pipeline.logChan().tryPush(e)) std::this_thread::sleep_for(std::chrono::microseconds(50));
        });
    }
    for (auto& t : ps) t.join();
    sink.join();
    const double rate = total / secondsSince(t0);
    shutdown.trigger();
    worker.join();
    return s.pipeline.droppedDBCount() == 0 ? rate : -1;
}

void benchPipeline(const std::filesystem::path& dir) {
    constexpr int kEvents = 200'000, kProducers = 4;
    std::vector<Event> rows;
    for (int i = 0; i < kEvents; ++i) rows.push_back(sampleEvent(i, 120));
    // The plain loop's rate moves by a sixth from one run to the next on a shared machine:
    // the reference is the median of three.
    std::vector<double> plains;
    for (int i = 0; i < 3; ++i) plains.push_back(plainInsertRate((dir / ("plain" + std::to_string(i) + ".db")).string(), rows));
    std::sort(plains.begin(), plains.end());
    const double plain = plains[1];
    PipelineRun cap = runPipeline((dir / "pipe.db").string(), kProducers, kEvents, 0);
    std::printf("pipeline: %d events, %d producers\n", kEvents, kProducers);
    std::printf("  log worker alone (store queue drained by a counter): %.0f events/s\n",
                pipelineOnlyRate(kProducers, kEvents));
    std::printf("  plain SQLite insert loop : %10.0f events/s (median of %.0f, %.0f, %.0f)\n", plain, plains[0],
                plains[1], plains[2]);
    std::printf("  pipeline, producers retrying on a full log queue: %.0f events/s offered, written %zu "
                "(%.0f/s, ratio %.2f), droppedDB=%llu\n",
                cap.rate, cap.written, cap.written / (kEvents / cap.rate), cap.written / (kEvents / cap.rate) / plain,
                (unsigned long long)cap.droppedDB);
    // The highest paced rate (offered for 3 s) at which nothing is dropped, by halving steps.
    double lo = 0, hi = plain * 1.2;
    PipelineRun best;
    for (int step = 0; step < 6; ++step) {
        const double pace = (lo + hi) / 2;
        PipelineRun r = runPipeline((dir / ("paced" + std::to_string(step) + ".db")).string(), kProducers,
                                    static_cast<int>(pace * 3), pace);
        const bool clean = r.droppedTelemetry == 0 && r.droppedDB == 0;
        std::printf("  paced %8.0f events/s for 3 s: droppedTelemetry=%llu droppedDB=%llu written=%zu%s\n", pace,
                    (unsigned long long)r.droppedTelemetry, (unsigned long long)r.droppedDB, r.written,
                    clean ? "" : "  (drops)");
        if (clean) {
            lo = pace;
            best = r;
        } else {
            hi = pace;
        }
    }
    std::printf("  highest clean rate found: %.0f events/s, ratio to plain loop %.2f\n", lo, lo / plain);
}

// Records when each address reached the kernel map.
class TimedKernel : public KernelBanMaps {
public:
    explicit TimedKernel(KernelBanMaps& inner) : inner_(inner) {}
    Status banIP(const std::string& a) override {
        Status st = inner_.banIP(a);
        std::lock_guard lk(mu);
        last = Steady::now();
        ++count;
        cv.notify_all();
        return st;
    }
    void unbanIP(const std::string& a) override { inner_.unbanIP(a); }
    size_t banMapCapacity() const override { return inner_.banMapCapacity(); }
    std::vector<std::string> localIfaceIPs() const override { return inner_.localIfaceIPs(); }
    std::mutex mu;
    std::condition_variable cv;
    Steady::time_point last;
    int count = 0;

private:
    KernelBanMaps& inner_;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

void benchLatency(const std::filesystem::path& dir) {
    constexpr int kBans = 10'000;
    KernelFilter filter;
    NullKernel nullKernel;
    const bool real = geteuid() == 0 && filter.loadBpfObjects().isOk();
    KernelFilterBanMaps realMaps(filter);
    KernelBanMaps& inner = real ? static_cast<KernelBanMaps&>(realMaps) : nullKernel;
    TimedKernel timed(inner);
    Database db;
    if (Status st = db.initDB((dir / "bans.db").string()); !st.isOk()) {
        std::printf("latency: cannot open the database: %s\n", st.message().c_str());
        return;
    }
    BanRowQueue rows(db);
    DatabaseBanStore store(rows);
    Stack s(timed, store);
    s.mode.SetMode(kEnforceMode);
    s.config.update([](Config& c) { c.traps["2222"].watchdog = true; });
    ShutdownSignal shutdown;
    std::thread worker([&] { s.pipeline.startLogWorker(shutdown); });
    std::thread writer([&] { db.startDBWriter(s.pipeline.storeChan(), shutdown); });

    std::vector<double> us;
    us.reserve(kBans);
    for (int i = 0; i < kBans; ++i) {
        Event e = sampleEvent(i, 40);
        e.attacker = benchAddress(i);
        e.type = "TRAP";
        e.target = "2222";
        auto t0 = Steady::now();
        s.pipeline.offerEvent(std::move(e));
        std::unique_lock lk(timed.mu);
        timed.cv.wait(lk, [&] { return timed.count == i + 1; });
        us.push_back(std::chrono::duration<double, std::micro>(timed.last - t0).count());
    }
    shutdown.trigger();
    worker.join();
    writer.join();

    // Reference: the bare map write of the same addresses (after the bans, so they are updates).
    std::vector<double> ref;
    for (int i = 0; i < kBans; ++i) {
        auto t0 = Steady::now();
        (void)inner.banIP(benchAddress(i));
        ref.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    }
    db.close();
    std::printf("ban latency, %d bans, %s kernel map, real database:\n", kBans, real ? "real" : "FAKE (not root)");
    std::printf("  event offered -> in kernel map: p50 %.1f us  p99 %.1f us  max %.1f us\n", percentile(us, 0.5),
                percentile(us, 0.99), percentile(us, 1.0));
    std::printf("  reference, bare banIP        : p50 %.1f us  p99 %.1f us\n", percentile(ref, 0.5),
                percentile(ref, 0.99));
}

// Kernel drop records as fast as the filter can make them: BPF_PROG_TEST_RUN repeats a frame
// from a banned source, each run writing one record into the ring buffer, while the reader,
// the log worker and the database writer run as in the node.
void benchFlood(const std::filesystem::path& dir) {
    KernelFilter filter;
    if (geteuid() != 0 || !filter.loadBpfObjects().isOk()) {
        std::printf("flood: skipped (needs root to load the filter)\n");
        return;
    }
    KernelFilterBanMaps maps(filter);
    Database db;
    if (Status st = db.initDB((dir / "flood.db").string()); !st.isOk()) {
        std::printf("flood: cannot open the database: %s\n", st.message().c_str());
        return;
    }
    BanRowQueue rows(db);
    DatabaseBanStore store(rows);
    Stack s(maps, store);
    s.bans.triggerBan(BanRequest{.ip = "203.0.113.77", .target_ip = "", .target = "manual", .service = "tcp",
                                 .category = "MANUAL", .reason = "flood", .interface = "ui",
                                 .duration = std::chrono::hours(1)});
    std::atomic<uint64_t> processed{0};
    s.pipeline.setHooks({.broadcastEvent = [&](const Event&) { processed.fetch_add(1, std::memory_order_relaxed); }});
    KernelRingbufSource source(filter);
    ShutdownSignal shutdown;
    std::thread reader([&] { s.pipeline.startRingbufReader(&source, shutdown); });
    std::thread worker([&] { s.pipeline.startLogWorker(shutdown); });
    std::thread writer([&] { db.startDBWriter(s.pipeline.storeChan(), shutdown); });
    s.pipeline.waitForRingbufStartup(std::chrono::seconds(5));

    std::vector<uint8_t> frame(54, 0);
    frame[12] = 0x08;
    frame[14] = 0x45;
    frame[17] = 40;
    frame[22] = 64;
    frame[23] = 6;
    inet_pton(AF_INET, "203.0.113.77", &frame[26]);
    inet_pton(AF_INET, "192.0.2.1", &frame[30]);
    frame[47] = 0x50;

    std::atomic<bool> flooding{true};
    std::vector<double> probeUs;
    std::thread probe([&] {  // what a console sees meanwhile
        while (flooding.load()) {
            auto t0 = Steady::now();
            (void)s.pipeline.snapshotEvents(500);
            (void)s.bans.isCurrentlyBanned("203.0.113.77");
            probeUs.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    uint64_t runs = 0;
    auto t0 = Steady::now();
    while (secondsSince(t0) < 3.0) {
        bpf_test_run_opts opts{};
        opts.sz = sizeof(opts);
        opts.data_in = frame.data();
        opts.data_size_in = static_cast<uint32_t>(frame.size());
        opts.repeat = 10'000;
        if (bpf_prog_test_run_opts(filter.fds().xdp_prog_func, &opts) != 0) break;
        runs += opts.repeat;
    }
    const double floodSeconds = secondsSince(t0);
    // Let the reader catch up with what is still in the ring.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    flooding = false;
    probe.join();
    const uint64_t queued = processed.load();  // processed by the log worker so far
    const uint64_t dropped = s.pipeline.droppedTelemetryCount();
    shutdown.trigger();
    reader.join();
    worker.join();
    writer.join();
    db.close();
    const uint64_t read = queued + s.pipeline.logChan().size() + dropped;
    std::printf("flood: %llu drop records made in %.1f s (%.0f/s)\n", (unsigned long long)runs, floodSeconds,
                runs / floodSeconds);
    std::printf("  read by the reader: %llu (%.0f/s); lost in the kernel ring: %llu\n", (unsigned long long)read,
                read / floodSeconds, (unsigned long long)(runs > read ? runs - read : 0));
    std::printf("  processed by the log worker: %llu; droppedTelemetry: %llu; droppedDB: %llu\n",
                (unsigned long long)queued, (unsigned long long)dropped,
                (unsigned long long)s.pipeline.droppedDBCount());
    if (!probeUs.empty()) {
        std::printf("  console probe (snapshotEvents(500) + isCurrentlyBanned) during the flood: p50 %.0f us, "
                    "p99 %.0f us, max %.0f us\n",
                    percentile(probeUs, 0.5), percentile(probeUs, 0.99), percentile(probeUs, 1.0));
    }
}

// A live console client that counts the ban lists it is sent and keeps the last one.
class CountingWs : public net::WsConnection {
public:
    Status sendText(std::shared_ptr<const std::string> message) override {
        if (message->find("\"type\":\"bans\"") == std::string::npos) return {};
        std::lock_guard lk(mu);
        ++banLists;
        last = std::move(message);
        cv.notify_all();
        return {};
    }
    void close() override {}
    bool isOpen() const override { return true; }
    const std::string& remoteAddr() const override { return addr_; }

    std::mutex mu;
    std::condition_variable cv;
    uint64_t banLists = 0;
    std::shared_ptr<const std::string> last;

private:
    std::string addr_ = "192.0.2.50:40000";
};

// Bans from one thread as fast as it can make them, with one console connected: what each
// ban costs its caller, and how soon the console holds the final list.
void benchStorm() {
    constexpr int kBans = 20'000;
    NullKernel kernel;
    NullStore store;
    Stack s(kernel, store);
    console::LiveFeedSources src;
    src.banTable = [&] { return s.bans.banSnapshot(); };
    console::LiveFeed feed(src);
    auto client = std::make_shared<CountingWs>();
    feed.registerClient(client);
    s.bans.setHooks({.broadcastBans = [&] { feed.broadcastBans(); },
                     .shareBanWithMesh = {},
                     .publishCorvaneBan = {},
                     .banApplied = {}});
    std::vector<double> us;
    us.reserve(kBans);
    const auto t0 = Steady::now();
    for (int i = 0; i < kBans; ++i) {
        const auto b0 = Steady::now();
        s.bans.triggerBan(BanRequest{.ip = benchAddress(i), .target_ip = "192.0.2.1", .target = "multi-port",
                                     .service = "tcp", .category = "PORT_SCAN", .reason = "multi-port scan",
                                     .interface = "kernel", .duration = std::chrono::hours(5)});
        us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - b0).count());
    }
    const double banSeconds = secondsSince(t0);
    // The last list must name the last address banned: nothing of the final state is lost.
    const std::string lastKey = "\"" + benchAddress(kBans - 1) + "\"";
    std::unique_lock lk(client->mu);
    const bool complete = client->cv.wait_for(lk, std::chrono::seconds(30), [&] {
        return client->last && client->last->find(lastKey) != std::string::npos;
    });
    const double settled = secondsSince(t0);
    std::printf("ban storm, %d bans from one thread, one console client:\n", kBans);
    std::printf("  %.0f bans/s; triggerBan p50 %.1f us  p99 %.1f us  max %.1f us\n", kBans / banSeconds,
                percentile(us, 0.5), percentile(us, 0.99), percentile(us, 1.0));
    std::printf("  ban lists sent %llu; final list %s %.3f s after the first ban\n",
                (unsigned long long)client->banLists, complete ? "received" : "MISSING", settled);
}

void benchMemory() {
    const long before = rssKiB();
    NullKernel kernel;
    NullStore store;
    auto s = std::make_unique<Stack>(kernel, store);
    for (int i = 0; i < 10'000; ++i) {
        Event e = sampleEvent(i, 200);
        e.ja4 = "t13d1516h2_8daaf6152771_02713d6af862";
        e.ja3 = "e7d705a3286e19ea42f587b344ee6865";
        s->pipeline.addEvent(std::move(e));
    }
    const long withHistory = rssKiB();
    for (int i = 0; i < 65'536; ++i) {
        s->bans.triggerBan(BanRequest{.ip = benchAddress(i), .target_ip = "192.0.2.1", .target = "multi-port",
                                      .service = "tcp", .category = "PORT_SCAN", .reason = "multi-port scan",
                                      .interface = "kernel", .duration = std::chrono::hours(5)});
    }
    const long withBans = rssKiB();
    std::printf("memory: RSS at start %ld KiB; +history(10000 x 200-byte payload) %ld KiB; +65536 bans %ld KiB; "
                "total %.1f MiB (bans held: %zu)\n",
                before, withHistory - before, withBans - withHistory, withBans / 1024.0, s->bans.banSnapshot().size());
}

}  // namespace

int main(int argc, char** argv) {
    // Log lines are formatted and written as in the node, to /dev/null.
    const int devnull = ::open("/dev/null", O_WRONLY);
    Logger::setOutputFd(devnull);
    auto dir = std::filesystem::temp_directory_path() / ("vg-detect-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::string> which(argv + 1, argv + argc);
    auto want = [&](const char* s) { return which.empty() || std::find(which.begin(), which.end(), s) != which.end(); };
    if (want("memory")) benchMemory();  // first, before other sections grow the heap
    if (want("pipeline")) benchPipeline(dir);
    if (want("latency")) benchLatency(dir);
    if (want("flood")) benchFlood(dir);
    if (want("storm")) benchStorm();
    std::filesystem::remove_all(dir);
    return 0;
}
