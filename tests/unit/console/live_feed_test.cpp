// The live feed's ban lists under a burst of ban changes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "console/live_feed.hpp"

namespace vg::console {
namespace {

using namespace std::chrono_literals;

// A connection that stays open and records every text sent, waking any waiter on each send.
class RecordingWs : public net::WsConnection {
public:
    Status sendText(std::shared_ptr<const std::string> message) override {
        std::lock_guard lk(mu);
        sent.push_back(*message);
        cv.notify_all();
        return {};
    }
    void close() override {}
    bool isOpen() const override { return true; }
    const std::string& remoteAddr() const override { return addr; }

    // Waits (bounded) for a sent message containing `text`.
    bool waitFor(const std::string& text) {
        std::unique_lock lk(mu);
        // Only the newest message is checked, so this returns once the latest ban list contains
        // the text, or fails after 10 s.
        return cv.wait_for(lk, 10s, [&] { return !sent.empty() && sent.back().find(text) != std::string::npos; });
    }

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> sent;
    std::string addr = "192.0.2.7:5000";
};

TEST(LiveFeedBans, BurstIsCoalescedAndTheLastListFollowsTheLastChange) {
    std::mutex tableMu;
    std::map<std::string, BanTime> table;
    std::atomic<int> reads{0};
    LiveFeedSources src;
    src.banTable = [&] {
        ++reads;
        std::lock_guard lk(tableMu);
        return table;
    };
    LiveFeed feed(src);

    feed.broadcastBans();
    // With no client registered, broadcastBans does not call the ban source.
    EXPECT_EQ(reads.load(), 0) << "no client: the table is not read";

    auto client = std::make_shared<RecordingWs>();
    feed.registerClient(client);
    constexpr int kChanges = 500;
    // 500 changes over 250 addresses, so each address is written twice. The final write, i = 499,
    // gives address .249 the latest expiry.
    for (int i = 0; i < kChanges; ++i) {
        {
            std::lock_guard lk(tableMu);
            table["203.0.113." + std::to_string(i % 250)] = fromUnixSeconds(1'900'000'000 + i);
        }
        feed.broadcastBans();
    }
    // The final expiry of the last address changed, as the console shows it.
    ASSERT_TRUE(client->waitFor("\"203.0.113.249\":\"2030-03-17T17:54:59Z\""));
    std::lock_guard lk(client->mu);
    // Coalescing: 500 broadcast calls must yield fewer than 50 messages, and every one of them is
    // a full ban list.
    EXPECT_LT(client->sent.size(), static_cast<size_t>(kChanges / 10));
    for (const auto& m : client->sent) EXPECT_TRUE(m.starts_with("{\"type\":\"bans\",\"data\":{")) << m;
}

TEST(LiveFeedBans, PendingListOnDestructionEndsCleanly) {
    std::atomic<int> reads{0};
    LiveFeedSources src;
    src.banTable = [&] {
        ++reads;
        return std::map<std::string, BanTime>{};
    };
    auto feed = std::make_unique<LiveFeed>(src);
    auto client = std::make_shared<RecordingWs>();
    feed->registerClient(client);
    feed->broadcastBans();
    ASSERT_TRUE(client->waitFor("\"bans\""));
    // The second call falls within the interval after the first send, so destruction happens while
    // a list is still pending.
    feed->broadcastBans();  // within the interval: still pending when the feed goes
    feed.reset();
    // Only the first list is guaranteed to have read the table; the pending one may never run.
    EXPECT_GE(reads.load(), 1);
}

}  // namespace
}  // namespace vg::console
