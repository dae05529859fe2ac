/*
 * Round-trips PeerTrustRow values through persistPeerTrust and loadPeerTrustFromDB, checking the
 * raw rows in between and how foreign rows are read.
 */
#include "store/database.hpp"
#include "store_fixture.hpp"

namespace vg {
namespace {

using testing::LogCapture;
using testing::RawDb;
using testing::TempDir;

TimePoint at(int64_t unix) { return TimePoint(std::chrono::seconds(unix)); }

TEST(StorePeerTrust, UpsertUpdatesTheRowAndLoadReadsItBack) {
    TempDir dir;
    Database db;
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
    // Fields in order are peer, score, total, valid, invalid and last report time; the next call
    // with the same peer overwrites this row.
    db.persistPeerTrust({"10.0.0.1:9000", 50, 1, 0, 0, at(1'700'000'000)});
    PeerTrustRow updated{"10.0.0.1:9000", 62.5, 4, 3, 1, at(1'700'000'600)};
    db.persistPeerTrust(updated);
    // A default TimePoint is stored as 0.
    PeerTrustRow never{"[2001:db8::2]:9000", 30, 0, 0, 0, TimePoint{}};
    db.persistPeerTrust(never);

    RawDb raw(dir.file("vellgrid.db"));
    // score is REAL, so 30 reads back as 30.0.
    EXPECT_EQ(raw.rows("SELECT * FROM peer_trust ORDER BY peer"),
              (std::vector<std::string>{"10.0.0.1:9000|62.5|4|3|1|1700000600",
                                        "[2001:db8::2]:9000|30.0|0|0|0|0"}));
    // Rows another writer left: year 1 as "never", and one that cannot be read.
    raw.exec("INSERT INTO peer_trust VALUES ('10.0.0.3:9000', 10, 1, 0, 1, -62135596800), "
             "('10.0.0.4:9000', NULL, 1, 1, 0, 5)");

    std::map<std::string, PeerTrustRow> loaded;
    // Three of the four rows load. The one with a NULL score is skipped, and the year-1 value
    // loads as TimePoint{}, just as 0 does.
    EXPECT_EQ(db.loadPeerTrustFromDB([&](const PeerTrustRow& r) { loaded[r.peer] = r; }), 3u);
    EXPECT_EQ(loaded, (std::map<std::string, PeerTrustRow>{
                          {updated.peer, updated},
                          {never.peer, never},
                          {"10.0.0.3:9000", {"10.0.0.3:9000", 10, 1, 0, 1, TimePoint{}}}}));
}

}  // namespace
}  // namespace vg
