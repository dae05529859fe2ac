/*
 * Checks how Database::loadHistoryFromDB reads the events table. It caps the load at the newest
 * 5000 rows and hands them to the callback oldest first. It skips rows whose stored values cannot
 * be turned back into an Event.
 */
#include "store/database.hpp"
#include "store_fixture.hpp"

namespace vg {
namespace {

using testing::LogCapture;
using testing::makeEvent;
using testing::RawDb;
using testing::TempDir;

TEST(StoreHistory, LoadsTheNewest5000OldestFirst) {
    TempDir dir;
    Database db;
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
    std::vector<Event> stored;
    // 6000 rows, so the first 1000 fall outside the 5000 cap.
    for (int i = 0; i < 6000; ++i) {
        Event e = makeEvent(i);
        e.payload = "p" + std::to_string(i);
        stored.push_back(e);
    }
    RawDb(dir.file("vellgrid.db")).insertEvents(stored);

    LogCapture log;
    std::vector<Event> loaded;
    EXPECT_EQ(db.loadHistoryFromDB([&](const Event& e) { loaded.push_back(e); }), 5000u);
    EXPECT_EQ(loaded, std::vector<Event>(stored.begin() + 1000, stored.end()));
    EXPECT_TRUE(log.contains("[DB] Loaded 5000 historical events"));
}

// Rows that an older version or a hand edit left behind: which of them can be read back.
TEST(StoreHistory, RowsWithUnreadableValuesAreSkipped) {
    TempDir dir;
    Database db;
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
    RawDb raw(dir.file("vellgrid.db"));
    // On a fresh table these get ids 1 to 5, holding makeEvent(0) to makeEvent(4).
    raw.insertEvents({makeEvent(0), makeEvent(1), makeEvent(2), makeEvent(3), makeEvent(4)});
    raw.exec("UPDATE events SET ja3 = NULL WHERE id = 1");
    raw.exec("UPDATE events SET entropy = 'high' WHERE id = 2");
    raw.exec("UPDATE events SET entropy = '2.5' WHERE id = 3");                // numeric text reads
    raw.exec("UPDATE events SET tls_fingerprint_confidence = 1.5 WHERE id = 4");  // no whole number

    std::vector<Event> loaded;
    db.loadHistoryFromDB([&](const Event& e) { loaded.push_back(e); });
    Event third = makeEvent(2);
    third.entropy = 2.5;
    // Rows 1, 2 and 4 are dropped, while row 3 survives with its text entropy read as 2.5.
    EXPECT_EQ(loaded, (std::vector<Event>{third, makeEvent(4)}));
}

}  // namespace
}  // namespace vg
