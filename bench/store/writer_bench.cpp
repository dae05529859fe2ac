// Event writer throughput: events/s through Database::startDBWriter (queue, batching, one
// transaction and one prepared statement per 200 events) against a plain loop that inserts
// the same rows with the same pragmas and batch size, measured in the same run.
//
// Usage: bench_store_writer [events per round] [rounds]
#include <sqlite3.h>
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

void check(int rc, sqlite3* db, int want = SQLITE_OK) {
    if (rc != want) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// The reference: the same schema (created by initDB), pragmas, busy time-out, batch size,
// transaction per batch and statement per transaction, with no queue and no thread.
double runPlainLoop(const std::vector<Event>& events) {
    TempDir dir;
    std::string path = (dir.path / "vellgrid.db").string();
    {
        Database schema;
        if (!schema.initDB(path)) std::exit(1);
    }
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    const char* sql =
        "INSERT INTO events (timestamp, attacker, target_ip, target, service, node, type, payload, "
        "entropy, interface, ja4, ja3, tls_fingerprint_family, tls_fingerprint_version, "
        "tls_fingerprint_confidence) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    auto start = Steady::now();
    for (size_t off = 0; off < events.size(); off += 200) {
        check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db);
        for (size_t i = off; i < std::min(off + 200, events.size()); ++i) {
            const Event& e = events[i];
            const std::string* a[] = {&e.timestamp, &e.attacker, &e.target_ip, &e.target,
                                      &e.service,   &e.node,     &e.type,      &e.payload};
            int k = 1;
            for (auto s : a) sqlite3_bind_text(st, k++, s->data(), int(s->size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(st, k++, e.entropy);
            const std::string* b[] = {&e.interface, &e.ja4, &e.ja3, &e.tls_fingerprint_family,
                                      &e.tls_fingerprint_version};
            for (auto s : b) sqlite3_bind_text(st, k++, s->data(), int(s->size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, k, e.tls_fingerprint_confidence);
            check(sqlite3_step(st), db, SQLITE_DONE);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
    double secs = std::chrono::duration<double>(Steady::now() - start).count();
    sqlite3_close_v2(db);
    return secs;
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
