#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/shutdown.hpp"
#include "store/database.hpp"
#include "store_fixture.hpp"

namespace vg {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::LogCapture;
using testing::makeEvent;
using testing::RawDb;
using testing::TempDir;

// Records each committed batch: its size and when it was committed.
struct FlushLog {
    std::mutex mu;
    std::vector<size_t> sizes;
    std::vector<Steady::time_point> times;
    void attach(Database& db) {
        db.setFlushHook([this](size_t n) {
            std::lock_guard lk(mu);
            sizes.push_back(n);
            times.push_back(Steady::now());
        });
    }
    std::vector<size_t> snapshot() {
        std::lock_guard lk(mu);
        return sizes;
    }
};

// Runs the writer on its own thread for the life of the object.
struct WriterThread {
    Database& db;
    BoundedQueue<Event>& q;
    ShutdownSignal sig;
    std::thread t;
    WriterThread(Database& d, BoundedQueue<Event>& queue)
        : db(d), q(queue), t([this] { db.startDBWriter(q, sig); }) {}
    void stop() {
        sig.trigger();
        if (t.joinable()) t.join();
    }
    ~WriterThread() { stop(); }
};

std::vector<Event> loadAll(Database& db) {
    std::vector<Event> out;
    db.loadHistoryFromDB([&](const Event& e) { out.push_back(e); });
    return out;
}

TEST(StoreWriter, TwoHundredFiftyEventsCommitAs200AtOnceAnd50AtTheTick) {
    TempDir dir;
    LogCapture log;
    // A long tick keeps "at once" and "at the tick" far apart even on a loaded machine.
    Database db(DatabaseOptions{.writerTick = 3s});
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
    FlushLog flushes;
    flushes.attach(db);
    BoundedQueue<Event> q(8192);
    std::vector<Event> sent;
    for (int i = 0; i < 250; ++i) {
        sent.push_back(makeEvent(i));
        ASSERT_TRUE(q.tryPush(sent.back()));
    }
    auto start = Steady::now();
    WriterThread w(db, q);
    ASSERT_TRUE(vgtest::pollUntil([&] { return flushes.snapshot().size() >= 2; }, 10s));
    w.stop();

    EXPECT_EQ(flushes.snapshot(), (std::vector<size_t>{200, 50}));
    // The full batch does not wait for the tick; the remainder waits for it.
    EXPECT_LT(flushes.times[0] - start, 1500ms);
    EXPECT_GE(flushes.times[1] - start, 2900ms);
    EXPECT_TRUE(log.contains("[DB] Event writer started"));
    // Every field lands in its own column, in arrival order.
    EXPECT_EQ(loadAll(db), sent);
}

TEST(StoreWriter, ShutdownFlushesThePartialBatch) {
    TempDir dir;
    Database db(DatabaseOptions{.writerTick = 60s});
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
    FlushLog flushes;
    flushes.attach(db);
    BoundedQueue<Event> q(64);
    WriterThread w(db, q);
    for (int i = 0; i < 5; ++i) q.tryPush(makeEvent(i));
    ASSERT_TRUE(vgtest::pollUntil([&] { return q.size() == 0; }));
    EXPECT_TRUE(flushes.snapshot().empty());
    auto before = Steady::now();
    w.stop();
    EXPECT_LT(Steady::now() - before, 1s);  // the signal is seen without waiting for a tick
    EXPECT_EQ(flushes.snapshot(), (std::vector<size_t>{5}));
    EXPECT_EQ(loadAll(db).size(), 5u);
}

TEST(StoreWriter, AFailedInsertLosesOnlyThatEvent) {
    TempDir dir;
    LogCapture log;
    Database db(DatabaseOptions{.writerTick = 50ms});
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
    RawDb(dir.file("vellgrid.db"))
        .exec("CREATE TRIGGER reject_one BEFORE INSERT ON events WHEN NEW.attacker = 'bad' "
              "BEGIN SELECT RAISE(ABORT, 'rejected'); END");
    FlushLog flushes;
    flushes.attach(db);
    BoundedQueue<Event> q(64);
    Event bad = makeEvent(1);
    bad.attacker = "bad";
    q.tryPush(makeEvent(0));
    q.tryPush(bad);
    q.tryPush(makeEvent(2));
    WriterThread w(db, q);
    ASSERT_TRUE(vgtest::pollUntil([&] { return !flushes.snapshot().empty(); }));
    w.stop();
    EXPECT_TRUE(log.contains("[DB] Failed to insert event: rejected"));
    EXPECT_EQ(loadAll(db), (std::vector<Event>{makeEvent(0), makeEvent(2)}));
}

TEST(StoreWriter, AFailedPrepareKeepsTheBatchForTheNextFlush) {
    TempDir dir;
    LogCapture log;
    Database db(DatabaseOptions{.writerTick = 50ms});
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
    RawDb raw(dir.file("vellgrid.db"));
    raw.exec("ALTER TABLE events RENAME TO events_away");
    FlushLog flushes;
    flushes.attach(db);
    BoundedQueue<Event> q(64);
    WriterThread w(db, q);
    for (int i = 0; i < 3; ++i) q.tryPush(makeEvent(i));
    ASSERT_TRUE(vgtest::pollUntil([&] { return log.contains("[DB] Failed to prepare insert: no such table: events"); }))
        << ::testing::PrintToString(log.lines());
    raw.exec("ALTER TABLE events_away RENAME TO events");
    ASSERT_TRUE(vgtest::pollUntil([&] { return !flushes.snapshot().empty(); }));
    w.stop();
    EXPECT_EQ(flushes.snapshot(), (std::vector<size_t>{3}));
    EXPECT_EQ(loadAll(db), (std::vector<Event>{makeEvent(0), makeEvent(1), makeEvent(2)}));
    EXPECT_FALSE(log.hasPrefix("[DB] Failed to insert event"));
}

// Another process holds the write lock. The writer must wait out its busy time-out, keep
// its batch (up to the cap, oldest dropped first), leave other callers able to proceed once
// the lock is gone, and write everything kept as soon as the lock is released.
TEST(StoreWriter, LockedDatabaseKeepsTheBatchAndResumesAfterRelease) {
    TempDir dir;
    LogCapture log;
    Database db(DatabaseOptions{.busyTimeoutMs = 300, .writerTick = 100ms, .writerMaxPending = 250});
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
    FlushLog flushes;
    flushes.attach(db);
    RawDb locker(dir.file("vellgrid.db"));
    locker.exec("BEGIN EXCLUSIVE");

    BoundedQueue<Event> q(8192);
    WriterThread w(db, q);
    auto firstPush = Steady::now();
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(q.tryPush(makeEvent(i)));
    ASSERT_TRUE(vgtest::pollUntil([&] { return log.contains("[DB] Failed to begin tx: database is locked"); }));
    EXPECT_GE(Steady::now() - firstPush, 300ms);  // waited for the busy time-out first
    ASSERT_TRUE(vgtest::pollUntil([&] { return q.size() == 0; }));

    // Ban writes fail the same way meanwhile, and are only logged.
    db.persistBan("203.0.113.5", TimePoint(std::chrono::seconds(2'000'000'000)));
    EXPECT_TRUE(log.contains("[DB] Failed to persist ban for 203.0.113.5: database is locked"));
    EXPECT_TRUE(flushes.snapshot().empty());

    locker.exec("COMMIT");
    ASSERT_TRUE(vgtest::pollUntil([&] { return !flushes.snapshot().empty(); }));
    EXPECT_EQ(flushes.snapshot(), (std::vector<size_t>{250}));
    EXPECT_TRUE(log.contains("[DB] Dropped 50 events while the database was failing"));

    // Writing goes on normally afterwards.
    q.tryPush(makeEvent(300));
    ASSERT_TRUE(vgtest::pollUntil([&] { return flushes.snapshot().size() == 2; }));
    w.stop();
    std::vector<Event> expected;
    for (int i = 50; i <= 300; ++i) expected.push_back(makeEvent(i));
    EXPECT_EQ(loadAll(db), expected);
    EXPECT_FALSE(log.hasPrefix("[DB] Failed to insert event"));
    EXPECT_FALSE(log.hasPrefix("[DB] Failed to commit"));
}

// A node killed without warning under a steady event load: the file must be intact, a ban
// stored before the kill must load again, and what was stored must be exactly the events
// offered, in order, missing at most the last second's worth.
TEST(StoreWriter, SurvivesSigkillUnderLoadLosingAtMostTheLastSecond) {
    TempDir dir;
    const std::string path = dir.file("vellgrid.db");
    constexpr int kRatePerSecond = 2000;
    // Shared with the child: how many events it has offered to the queue so far.
    auto* offered = static_cast<std::atomic<int64_t>*>(
        mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE,
             MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(offered, MAP_FAILED);
    new (offered) std::atomic<int64_t>(0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Logger::setCapture([](const std::string&) {});
        Database db;
        if (!db.initDB(path)) _exit(2);
        db.persistBan("203.0.113.9", TimePoint(std::chrono::seconds(4'000'000'000)));
        BoundedQueue<Event> q(8192);
        ShutdownSignal sig;
        std::thread w([&] { db.startDBWriter(q, sig); });
        auto next = Steady::now();
        for (int i = 0;; ++i) {
            if (!q.tryPush(makeEvent(i))) _exit(3);  // the writer fell behind: not this test's subject
            offered->store(i + 1);
            next += std::chrono::microseconds(1'000'000 / kRatePerSecond);
            std::this_thread::sleep_until(next);
        }
    }
    ASSERT_TRUE(vgtest::pollUntil([&] { return offered->load() >= 3 * kRatePerSecond; }, 30s));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited early with " << WEXITSTATUS(status);
    const int64_t sent = offered->load();
    munmap(offered, sizeof(std::atomic<int64_t>));

    EXPECT_EQ(RawDb(path).one("PRAGMA integrity_check"), "ok");
    Database db;
    ASSERT_TRUE(db.initDB(path));
    ManualClock clock(TimePoint(std::chrono::seconds(1'800'000'000)));
    std::vector<std::string> bans;
    db.loadBansFromDB(clock, [&](const std::string& k, TimePoint) { bans.push_back(k); });
    EXPECT_EQ(bans, std::vector<std::string>{"203.0.113.9"});

    std::vector<Event> stored = loadAll(db);
    const auto rows = std::stoll(RawDb(path).one("SELECT count(*) FROM events"));
    EXPECT_LE(rows, sent);
    EXPECT_GE(rows, sent - kRatePerSecond);
    // The history holds the newest 5000 of them; they must be the right ones, in order.
    ASSERT_FALSE(stored.empty());
    for (size_t k = 0; k < stored.size(); ++k) {
        const int64_t index = rows - static_cast<int64_t>(stored.size()) + static_cast<int64_t>(k);
        ASSERT_EQ(stored[k], makeEvent(static_cast<int>(index))) << "row " << index;
    }
}

}  // namespace
}  // namespace vg
