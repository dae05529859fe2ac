#include <fstream>

#include "store/database.hpp"
#include "store_fixture.hpp"

namespace vg {
namespace {

using testing::LogCapture;
using testing::RawDb;
using testing::TempDir;

// Expected cid|name|type of events on a fresh file; here ja4 precedes ja3, unlike a migrated table
// where ja3 keeps cid 11.
const std::vector<std::string> kEventColumns = {
    "0|id|INTEGER",          "1|timestamp|TEXT",
    "2|attacker|TEXT",       "3|target_ip|TEXT",
    "4|target|TEXT",         "5|service|TEXT",
    "6|node|TEXT",           "7|type|TEXT",
    "8|payload|TEXT",        "9|entropy|REAL",
    "10|interface|TEXT",     "11|ja4|TEXT",
    "12|ja3|TEXT",           "13|tls_fingerprint_family|TEXT",
    "14|tls_fingerprint_version|TEXT", "15|tls_fingerprint_confidence|INTEGER",
};

TEST(StoreSchema, FreshDirectoryGetsTablesIndexesAndWal) {
    TempDir dir;
    LogCapture log;
    {
        Database db;
        ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
        EXPECT_TRUE(log.contains("[DB] SQLite initialized with WAL mode"));
    }
    // A restart on the same file must find everything in place and change nothing.
    Database again;
    ASSERT_TRUE(again.initDB(dir.file("vellgrid.db")));

    RawDb raw(dir.file("vellgrid.db"));
    // Skips SQLite's internal entries, such as the sqlite_sequence table that AUTOINCREMENT
    // creates.
    EXPECT_EQ(raw.rows("SELECT type, name, tbl_name FROM sqlite_master "
                       "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name"),
              (std::vector<std::string>{"index|idx_events_attacker|events",
                                        "index|idx_events_timestamp|events",
                                        "table|bans|bans", "table|events|events",
                                        "table|peer_trust|peer_trust"}));
    EXPECT_EQ(raw.rows("SELECT cid, name, type FROM pragma_table_info('events')"), kEventColumns);
    // pk 1 marks ip as the primary key, so there is one row per address.
    EXPECT_EQ(raw.rows("SELECT name, type, pk FROM pragma_table_info('bans')"),
              (std::vector<std::string>{"ip|TEXT|1", "expires|INTEGER|0"}));
    // peer is the primary key, so there is one row per peer.
    EXPECT_EQ(raw.rows("SELECT name, type, pk FROM pragma_table_info('peer_trust')"),
              (std::vector<std::string>{"peer|TEXT|1", "score|REAL|0", "total|INTEGER|0",
                                        "valid|INTEGER|0", "invalid|INTEGER|0",
                                        "last_report|INTEGER|0"}));
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
    // AUTOINCREMENT is what keeps ids rising even after the newest rows are deleted.
    EXPECT_NE(raw.one("SELECT sql FROM sqlite_master WHERE name = 'events'").find("AUTOINCREMENT"),
              std::string::npos);
}

TEST(StoreSchema, OldEventsTableGainsColumnsAndItsRowsAreNotLoaded) {
    TempDir dir;
    {
        RawDb raw(dir.file("vellgrid.db"));
        // The older layout has 12 columns ending in ja3, with no ja4 or tls_fingerprint columns.
        raw.exec("CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT, "
                 "attacker TEXT, target_ip TEXT, target TEXT, service TEXT, node TEXT, type TEXT, "
                 "payload TEXT, entropy REAL, interface TEXT, ja3 TEXT)");
        raw.exec("INSERT INTO events (timestamp, attacker, target_ip, target, service, node, type, "
                 "payload, entropy, interface, ja3) VALUES "
                 "('2025-01-01T00:00:00Z','203.0.113.7','','','ssh','n','TRAP','old',1.0,'trap','')");
    }
    LogCapture log;
    Database db;
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));

    RawDb raw(dir.file("vellgrid.db"));
    // Added at the end in the fixed order; the old row keeps its values and gets NULLs.
    EXPECT_EQ(raw.rows("SELECT name, type FROM pragma_table_info('events') WHERE cid >= 11"),
              (std::vector<std::string>{"ja3|TEXT", "ja4|TEXT", "tls_fingerprint_family|TEXT",
                                        "tls_fingerprint_version|TEXT",
                                        "tls_fingerprint_confidence|INTEGER"}));
    // The old row gets NULL in the added columns, and the load below returns only the fresh row.
    EXPECT_EQ(raw.one("SELECT payload, ja4, tls_fingerprint_confidence FROM events"), "old|NULL|NULL");

    Event fresh = testing::makeEvent(1);
    // insertEvents names its columns, so it works with the migrated column order.
    raw.insertEvents({fresh});

    std::vector<Event> loaded;
    EXPECT_EQ(db.loadHistoryFromDB([&](const Event& e) { loaded.push_back(e); }), 1u);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], fresh);
    EXPECT_TRUE(log.contains("[DB] Loaded 1 historical events"));
}

TEST(StoreSchema, OpenAndCreateFailuresReturnTheFatalLine) {
    TempDir dir;
    // 4096 bytes of 'x' cannot pass as an SQLite file header.
    std::ofstream(dir.file("garbage.db")) << std::string(4096, 'x');
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {dir.file("missing/dir/vellgrid.db"), "[DB] Failed to open database: unable to open database file"},
        {dir.file("garbage.db"), "[DB] Failed to create events table: file is not a database"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Database db;
        Status st = db.initDB(c.path);
        ASSERT_FALSE(st) << c.path;
        // The returned message carries the same text as the log line, prefix included.
        EXPECT_EQ(st.message(), c.message);
        // No success line is logged when init fails.
        EXPECT_FALSE(log.hasPrefix("[DB] SQLite initialized"));
    }
}

}  // namespace
}  // namespace vg
