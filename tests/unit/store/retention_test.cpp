// Event retention: which rows go, that offsets are read as instants, and that the writer
// works through a backlog in bounded steps.
#include <thread>

#include "core/shutdown.hpp"
#include "store/database.hpp"
#include "store_fixture.hpp"

namespace vg {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::makeEvent;
using testing::RawDb;
using testing::TempDir;

// Builds one makeEvent per timestamp, overriding only the timestamp, so insertion and id order
// follow the vector.
std::vector<Event> stamped(const std::vector<std::string>& timestamps) {
    std::vector<Event> out;
    for (size_t i = 0; i < timestamps.size(); ++i) {
        out.push_back(makeEvent(static_cast<int>(i)));
        out.back().timestamp = timestamps[i];
    }
    return out;
}

TEST(StoreRetention, CountKeepsTheNewestRowsAndStepsAreBounded) {
    TempDir dir;
    Database db;
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
    RawDb raw(dir.file("vellgrid.db"));
    std::vector<Event> evs;
    for (int i = 0; i < 12; ++i) evs.push_back(makeEvent(i));
    raw.insertEvents(evs);
    // Retention stays off until setEventRetention is called, whatever the step size.
    EXPECT_EQ(db.pruneEvents(100), 0u) << "retention off: nothing goes";

    db.setEventRetention({.maxRows = 5});
    // 12 rows with 5 kept leaves 7 in excess; a step of 4 removes ids 1 to 4, the oldest by id.
    EXPECT_EQ(db.pruneEvents(4), 4u);
    EXPECT_EQ(raw.one("SELECT MIN(id) FROM events"), "5");
    // The remaining excess is 3 (ids 5 to 7), below the step of 100.
    EXPECT_EQ(db.pruneEvents(100), 3u);
    EXPECT_EQ(db.pruneEvents(100), 0u);
    EXPECT_EQ(raw.rows("SELECT id FROM events ORDER BY id"), (std::vector<std::string>{"8", "9", "10", "11", "12"}));
}

TEST(StoreRetention, AgeComparesInstantsWhateverTheOffset) {
    TempDir dir;
    Database db;
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
    RawDb raw(dir.file("vellgrid.db"));
    ManualClock clock(TimePoint(std::chrono::seconds(1'700'000'000)));  // 2023-11-14T22:13:20Z
    // The cut-off is 1700000000 - 3600, that is 21:13:20Z, and only instants before it go.
    raw.insertEvents(stamped({
        "2023-11-14T21:13:19Z",       // 1 s past an hour: goes
        "2023-11-14T23:13:19+02:00",  // the same instant; as text it would sort after the cut-off
        "2023-11-14T16:13:21-05:00",  // 21:13:21Z: stays; as text it would sort before
        "2023-11-14T22:00:00Z",       // stays
    }));
    db.setEventRetention({.maxAge = 1h, .clock = &clock});
    EXPECT_EQ(db.pruneEvents(100), 2u);
    EXPECT_EQ(raw.rows("SELECT timestamp FROM events ORDER BY id"),
              (std::vector<std::string>{"2023-11-14T16:13:21-05:00", "2023-11-14T22:00:00Z"}));
    // The cut-off moves to 22:13:20Z, past both remaining rows.
    clock.advance(1h);
    EXPECT_EQ(db.pruneEvents(100), 2u);
}

TEST(StoreRetention, WriterWorksThroughABacklogOneStepPerTick) {
    TempDir dir;
    LogCapture log;
    // pruneBatch 3 bounds each step. With pruneInterval at an hour, the total only gets logged
    // within the poll if the later steps run on the following 50 ms ticks.
    Database db(DatabaseOptions{.writerTick = 50ms, .pruneBatch = 3, .pruneInterval = 1h});
    ASSERT_TRUE(db.initDB(dir.file("vellgrid.db")));
    RawDb raw(dir.file("vellgrid.db"));
    std::vector<Event> evs;
    for (int i = 0; i < 10; ++i) evs.push_back(makeEvent(i));
    raw.insertEvents(evs);
    // 10 rows with 2 kept gives a backlog of 8, removed as 3, 3 and 2.
    db.setEventRetention({.maxRows = 2});
    BoundedQueue<Event> q(64);
    ShutdownSignal stop;
    std::thread writer([&] { db.startDBWriter(q, stop); });
    const bool done = vgtest::pollUntil([&] { return log.contains("[DB] Retention removed 8 events"); });
    stop.trigger();
    writer.join();
    ASSERT_TRUE(done) << "the backlog of 8 rows is removed in steps of 3 on consecutive ticks";
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM events"), "2");
}

}  // namespace
}  // namespace vg
