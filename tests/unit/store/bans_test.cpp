/*
 * Exercises the ban table through Database. Loading drops expired rows and normalizes keys,
 * persisting replaces by address, a time limit interrupts long loads, BanRowQueue defers writes to
 * a worker thread, and a closed database only logs. Each test opens a fresh file in a TempDir
 * through initDB. A separate RawDb connection then seeds rows or reads back what Database wrote,
 * so the checks see the file itself rather than in-memory state.
 */
#include "core/shutdown.hpp"
#include "store/ban_rows.hpp"
#include "store/database.hpp"
#include "store_fixture.hpp"
#include "util/clock.hpp"

namespace vg {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::RawDb;
using testing::TempDir;

// Whole seconds since the Unix epoch as a TimePoint, matching the integer values the expires
// column holds.
TimePoint at(int64_t unix) { return TimePoint(std::chrono::seconds(unix)); }

TEST(StoreBans, LoadDeletesExpiredRowsAndLoadsTheRestByAddressKey) {
    TempDir dir;
    Database db;
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
    const int64_t now = 1'800'000'000;
    RawDb raw(dir.file("vellgrid.db"));
    // Seven rows. now - 1 is the only expired one and is deleted, while now itself still counts as
    // active. The empty key and the NULL expiry are skipped but left in the table, which is why
    // six rows remain. The mapped and quoted forms load under their plain address keys.
    raw.exec("INSERT INTO bans (ip, expires) VALUES "
             "('10.0.0.1', " + std::to_string(now + 100) + "), "
             "('10.0.0.2', " + std::to_string(now - 1) + "), "         // expired, in the middle
             "('::ffff:10.0.0.3', " + std::to_string(now + 50) + "), "  // mapped form
             "(' \"10.0.0.4\" ', " + std::to_string(now) + "), "        // expires this very second
             "('', " + std::to_string(now + 10) + "), "                 // no key
             "('2001:db8::1', 253402300799), "                         // permanent
             "('10.0.0.6', NULL)");                                    // unreadable

    ManualClock clock(at(now));
    LogCapture log;
    std::map<std::string, TimePoint> expiry;
    // The callback receives each loaded key with its expiry; the return value is the number
    // loaded.
    size_t n = db.loadBansFromDB(clock, [&](const std::string& k, TimePoint t) { expiry[k] = t; });

    EXPECT_EQ(n, 4u);
    EXPECT_EQ(expiry, (std::map<std::string, TimePoint>{{"10.0.0.1", at(now + 100)},
                                                        {"10.0.0.3", at(now + 50)},
                                                        {"10.0.0.4", at(now)},
                                                        {"2001:db8::1", TimePoint::max()}}));
    EXPECT_TRUE(log.contains("[DB] Loaded 4 active bans"));
    EXPECT_EQ(raw.one("SELECT count(*) FROM bans WHERE ip = '10.0.0.2'"), "0");
    EXPECT_EQ(raw.one("SELECT count(*) FROM bans"), "6");
}

TEST(StoreBans, PersistReplacesRemoveDeletesAndAddressesStayData) {
    TempDir dir;
    Database db;
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
    RawDb raw(dir.file("vellgrid.db"));

    // The 900 ms part never reaches the expectation because the next call replaces this row.
    db.persistBan("198.51.100.7", at(1'900'000'000) + 900ms);
    db.persistBan("198.51.100.7", at(1'800'000'000));  // a later, shorter ban still wins
    db.persistBan("198.51.100.8", TimePoint::max());
    // Text that would end the statement if spliced into SQL; the expected rows show it stored
    // verbatim and the bans table still in place.
    const std::string hostile = "x'); DROP TABLE bans; --";
    db.persistBan(hostile, at(1'800'000'000));
    // TimePoint::max() is stored as 253402300799, the same value the load test maps back to
    // TimePoint::max().
    EXPECT_EQ(raw.rows("SELECT ip, expires FROM bans ORDER BY ip"),
              (std::vector<std::string>{"198.51.100.7|1800000000", "198.51.100.8|253402300799",
                                        hostile + "|1800000000"}));

    db.removeBan("198.51.100.7");
    db.removeBan("198.51.100.99");  // no row: nothing happens
    db.removeBan(hostile);
    EXPECT_EQ(raw.rows("SELECT ip FROM bans"), (std::vector<std::string>{"198.51.100.8"}));
}

TEST(StoreBans, LoadStopsAtItsTimeLimit) {
    TempDir dir;
    // A 1 ms budget against 300000 rows forces the load to reach its limit.
    Database db(DatabaseOptions{.banLoadLimit = 1ms});
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
    // A recursive CTE builds 300000 distinct dotted keys from i, all expiring at 4000000000, so
    // none is dropped as expired.
    RawDb(dir.file("vellgrid.db"))
        .exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) "
              "INSERT INTO bans SELECT '10.' || (i / 65536) || '.' || (i / 256 % 256) || '.' || "
              "(i % 256), 4000000000 FROM n");
    ManualClock clock(at(1'800'000'000));
    LogCapture log;
    size_t n = db.loadBansFromDB(clock, [](const std::string&, TimePoint) {});
    // Only part of the rows reached the callback before the interruption.
    EXPECT_LT(n, 300000u);
    EXPECT_TRUE(log.contains("[DB] Failed to load bans: interrupted"));
    // The limit applies to the load only; the connection works normally afterwards.
    db.persistBan("192.0.2.1", at(4'000'000'000));
    EXPECT_FALSE(log.hasPrefix("[DB] Failed to persist ban"));
}

// The ban path queues its rows: a caller returns while another connection holds the database,
// the rows land afterwards in the order they were queued, and shutdown leaves none behind.
TEST(StoreBanRows, QueuedRowsDoNotWaitForTheDatabaseAndKeepTheirOrder) {
    TempDir dir;
    // With a 10 s busy time-out, a direct write would block for up to 10 s on the exclusive lock;
    // the 1 s check below shows the queue calls do not.
    Database db(DatabaseOptions{.busyTimeoutMs = 10000});
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
    RawDb raw(dir.file("vellgrid.db"));
    BanRowQueue rows(db);
    ShutdownSignal shutdown;
    std::thread worker([&] { rows.startBanRowWriter(shutdown); });

    // Holding the write lock keeps the worker from draining the queue until COMMIT.
    raw.exec("BEGIN EXCLUSIVE");
    const auto started = std::chrono::steady_clock::now();
    rows.persistBan("198.51.100.1", at(1'900'000'000));
    rows.removeBan("198.51.100.1");
    rows.persistBan("198.51.100.1", at(1'900'000'500));  // banned again after its release
    rows.persistBan("198.51.100.2", at(1'900'000'000));
    rows.removeBan("198.51.100.2");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the caller waited for the database";
    EXPECT_GT(rows.pending(), 0u);
    raw.exec("COMMIT");

    ASSERT_TRUE(vgtest::pollUntil([&] { return rows.pending() == 0; }));
    // Only .1 with the later expiry survives, which holds only if persist, remove, persist ran in
    // that order; .2 is gone because its remove came after its ban.
    EXPECT_EQ(raw.rows("SELECT ip, expires FROM bans ORDER BY ip"),
              (std::vector<std::string>{"198.51.100.1|1900000500"}));

    // Rows queued just before shutdown are still written before the worker returns.
    raw.exec("BEGIN EXCLUSIVE");
    // The row is queued and shutdown is signalled while the lock is still held, so the worker must
    // write it after COMMIT rather than return with it pending.
    rows.persistBan("198.51.100.3", TimePoint::max());
    shutdown.trigger();
    raw.exec("COMMIT");
    worker.join();
    EXPECT_EQ(rows.pending(), 0u);
    EXPECT_EQ(raw.one("SELECT expires FROM bans WHERE ip = '198.51.100.3'"), "253402300799");
}

TEST(StoreDatabase, CallsAfterCloseFailSoftly) {
    TempDir dir;
    Database db;
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
    // After close, every store call must return without throwing, and loads return 0.
    db.close();
    LogCapture log;
    db.persistBan("192.0.2.1", at(1));
    db.removeBan("192.0.2.1");
    db.persistPeerTrust(PeerTrustRow{.peer = "10.0.0.1:9000"});
    ManualClock clock;
    EXPECT_EQ(db.loadHistoryFromDB([](const Event&) {}), 0u);
    EXPECT_EQ(db.loadBansFromDB(clock, [](const std::string&, TimePoint) {}), 0u);
    EXPECT_EQ(db.loadPeerTrustFromDB([](const PeerTrustRow&) {}), 0u);
    // removeBan appears nowhere in the expected lines, so a remove after close logs nothing;
    // loadBansFromDB logs its failure and then still reports 0 loaded.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "[DB] Failed to persist ban for 192.0.2.1: database is closed",
                  "[DB] Failed to persist peer trust: database is closed",
                  "[DB] Failed to load history: database is closed",
                  "[DB] Failed to load bans: database is closed", "[DB] Loaded 0 active bans",
                  "[DB] Failed to load peer trust: database is closed"}));
}

}  // namespace
}  // namespace vg
