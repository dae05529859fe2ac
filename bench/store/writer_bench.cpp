// Event writer throughput: events/s through Database::startDBWriter (queue, batching, one
// transaction and one prepared statement per 200 events) against a plain loop that inserts
// the same rows with the same pragmas and batch size, measured in the same run.
//
// Usage: bench_store_writer [events per round] [rounds]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "common/plain_sqlite.hpp"
#include "store/database.hpp"

using namespace vg;
using Steady = std::chrono::steady_clock;

namespace {

std::vector<Event> makeEvents(size_t n) {
    std::vector<Event> v;
    v.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        Event e;
        e.timestamp = "2026-12-15T11:39:08+01:00";
        e.attacker = "198.51.100." + std::to_string(i % 250);
        e.target_ip = "192.0.2.1";
        e.target = "node-a:22";
        e.service = "ssh";
        e.node = "node-a";
        e.type = "TRAP";
        e.payload = std::string(120, 'a' + static_cast<char>(i % 26));
        e.entropy = 3.5;
        e.interface = "trap";
        e.ja4 = "t13d1516h2_8daaf6152771_02713d6af862";
        e.ja3 = "0cce74b0d9b7f8528fb2181588d23793";
        e.tls_fingerprint_family = "chrome";
        e.tls_fingerprint_version = "120";
        e.tls_fingerprint_confidence = 90;
        v.push_back(std::move(e));
    }
    return v;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "vg-bench-store-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

struct WriterResult {
    double seconds;
    size_t queueFullRetries;
};

// One producer offers every event to the store queue (waiting briefly when it is full, so
// that nothing is lost and the writer's speed is what is measured); the clock stops when
// the last batch has committed.
WriterResult runWriter(const std::vector<Event>& events) {
    TempDir dir;
    Database db;
    if (!db.initDB((dir.path / "vellgrid.db").string())) std::exit(1);
    std::atomic<size_t> committed{0};
    db.setFlushHook([&](size_t n) { committed += n; });
    BoundedQueue<Event> q(8192);
    ShutdownSignal sig;
    size_t retries = 0;
    auto start = Steady::now();
    std::thread writer([&] { db.startDBWriter(q, sig); });
    for (const Event& e : events) {
        while (!q.tryPush(e)) {
            // Sleep rather than spin: on a small machine a spinning producer would take
            // the core the writer needs.
            ++retries;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    while (committed.load() < events.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double secs = std::chrono::duration<double>(Steady::now() - start).count();
    sig.trigger();
    writer.join();
    db.close();
    return {secs, retries};
}

// The reference: the same rows through plain SQLite (bench/common/plain_sqlite.hpp).
double runPlainLoop(const std::vector<Event>& events) {
    TempDir dir;
    return vgbench::plainSqliteInsertSeconds((dir.path / "vellgrid.db").string(), events);
}

}  // namespace

int main(int argc, char** argv) {
    size_t n = argc > 1 ? std::stoul(argv[1]) : 200000;
    int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    Logger::setCapture([](const std::string&) {});  // the writer's start lines are noise here
    auto events = makeEvents(n);
    std::vector<double> writerRates, plainRates, ratios;
    std::printf("events per round: %zu, rounds: %d (alternating, writer first)\n", n, rounds);
    for (int r = 0; r < rounds; ++r) {
        WriterResult w = runWriter(events);
        double p = runPlainLoop(events);
        double wr = n / w.seconds, pr = n / p;
        writerRates.push_back(wr);
        plainRates.push_back(pr);
        ratios.push_back(wr / pr);
        std::printf("round %d: writer %.0f events/s, plain loop %.0f events/s, ratio %.2f, "
                    "producer waits on a full queue %zu\n",
                    r + 1, wr, pr, wr / pr, w.queueFullRetries);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("median: writer %.0f events/s, plain loop %.0f events/s, ratio %.2f\n",
                median(writerRates), median(plainRates), median(ratios));
    return 0;
}
