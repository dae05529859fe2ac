#include "exchange/exchange_status.hpp"

#include <gtest/gtest.h>

namespace vg {
namespace {

using namespace std::chrono_literals;

TEST(ExchangeStatus, PublishWindowIsTheBanDurationCappedAt30Minutes) {
    ManualClock clock;
    ExchangeStatus st(clock);
    // A 10-minute ban: once within 10 minutes, again after.
    EXPECT_TRUE(st.shouldPublishExchangeBan("203.0.113.1|TRAP_HIT|trap", 10min));
    clock.advance(9min);
    EXPECT_FALSE(st.shouldPublishExchangeBan("203.0.113.1|TRAP_HIT|trap", 10min));
    EXPECT_TRUE(st.shouldPublishExchangeBan("203.0.113.1|TRAP_HIT|other", 10min));
    clock.advance(1min + 1s);
    EXPECT_TRUE(st.shouldPublishExchangeBan("203.0.113.1|TRAP_HIT|trap", 10min));

    // A 2-hour ban (and a zero one): the window is 30 minutes.
    for (auto d : {std::chrono::nanoseconds(2h), std::chrono::nanoseconds(0)}) {
        const std::string key = "203.0.113.2|X|" + std::to_string(d.count());
        EXPECT_TRUE(st.shouldPublishExchangeBan(key, d));
        clock.advance(30min);
        EXPECT_FALSE(st.shouldPublishExchangeBan(key, d));  // exactly at the window: still recent
        clock.advance(1s);
        EXPECT_TRUE(st.shouldPublishExchangeBan(key, d));
    }
}

TEST(ExchangeStatus, AppliedRecordsAreRememberedFor30Minutes) {
    ManualClock clock;
    ExchangeStatus st(clock);
    EXPECT_FALSE(st.exchangeRecordRecentlyApplied("r1"));
    st.rememberExchangeFeedRecord(" r1 ");
    st.rememberExchangeFeedRecord("  ");  // blank IDs are never stored
    EXPECT_TRUE(st.exchangeRecordRecentlyApplied("r1"));
    EXPECT_FALSE(st.exchangeRecordRecentlyApplied(""));
    clock.advance(30min);
    EXPECT_TRUE(st.exchangeRecordRecentlyApplied("r1"));
    clock.advance(1s);
    EXPECT_FALSE(st.exchangeRecordRecentlyApplied("r1"));
}

TEST(ExchangeStatus, SnapshotTimesAreUTCOrEmpty) {
    ManualClock clock(TimePoint(std::chrono::seconds(1'740'837'787)));
    ExchangeStatus st(clock);
    auto s = st.exchangeStatusSnapshot();
    EXPECT_EQ(s.last_push + s.last_pull + s.last_heartbeat + s.status, "");
    st.setExchangeStatus("Corvane sharing active.");
    st.markHeartbeat();
    clock.advance(5s);
    st.markPull();
    s = st.exchangeStatusSnapshot();
    EXPECT_EQ(s.status, "Corvane sharing active.");
    EXPECT_EQ(s.last_heartbeat, "2025-03-01T14:03:07Z");
    EXPECT_EQ(s.last_pull, "2025-03-01T14:03:12Z");
    EXPECT_EQ(s.last_push, "");
}

TEST(ExchangeStatus, ClusterSnapshotMergesTrustedFirstAndHidesOwnCluster) {
    ManualClock clock(TimePoint(std::chrono::seconds(1'740'837'787)));
    ExchangeStatus st(clock);
    ExchangeConfig ex;
    st.recordObservedExchangeCluster("zeta");
    st.recordObservedExchangeCluster("bad id");  // invalid: never recorded
    st.recordObservedExchangeCluster("old");
    clock.advance(24h);
    st.recordObservedExchangeCluster(" alpha ");
    st.recordObservedExchangeCluster("mine");
    clock.advance(1s);  // "zeta" and "old" are now older than 24 hours
    st.recordObservedExchangeCluster("zeta");

    ex.trusted_clusters = {"zeta", "mine", "beta", "Bad!"};
    auto v = st.exchangeClusterSnapshot(ex, "mine");
    std::vector<exchangeClusterView> want = {
        {"beta", "", true},
        {"zeta", "2025-03-02T14:03:08Z", true},
        {"alpha", "2025-03-02T14:03:07Z", false},
    };
    EXPECT_EQ(v, want);

    // With nothing configured every cluster is trusted; order is then by ID.
    ex.trusted_clusters.clear();
    v = st.exchangeClusterSnapshot(ex, "");
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].cluster_id, "alpha");
    EXPECT_EQ(v[1].cluster_id, "mine");
    EXPECT_TRUE(v[2].trusted);
}

// Both tables are keyed by texts the service chooses; a feed of fresh IDs must not grow them
// without end. The least recently seen entries make room.
TEST(ExchangeStatus, TablesKeyedByTheServicesIDsAreCapped) {
    ManualClock clock;
    ExchangeStatus st(clock);
    const size_t clusters = ExchangeStatus::kMaxObservedClusters;
    for (size_t i = 0; i < clusters + 44; ++i) {
        clock.advance(1s);
        st.recordObservedExchangeCluster("c-" + std::to_string(1000 + i));
        if (i == 99) {
            clock.advance(500ms);
            st.recordObservedExchangeCluster("c-1000");  // seen again: kept
        }
    }
    auto v = st.exchangeClusterSnapshot(ExchangeConfig{}, "");
    ASSERT_EQ(v.size(), clusters);
    EXPECT_EQ(v.front().cluster_id, "c-1000");
    EXPECT_EQ(v[1].cluster_id, "c-1045");  // c-1001 .. c-1044 made room
    EXPECT_EQ(v.back().cluster_id, "c-" + std::to_string(1000 + clusters + 43));

    const size_t records = ExchangeStatus::kMaxAppliedRecords;
    for (size_t i = 0; i < records + 10; ++i) {
        st.rememberExchangeFeedRecord("r-" + std::to_string(i));
        clock.advance(1ms);
    }
    for (size_t i = 0; i < 10; ++i)
        EXPECT_FALSE(st.exchangeRecordRecentlyApplied("r-" + std::to_string(i))) << i;
    for (size_t i : {size_t(10), records, records + 9})
        EXPECT_TRUE(st.exchangeRecordRecentlyApplied("r-" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace vg
