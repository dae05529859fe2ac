// The reply budget of UDP traps: what a forged burst can make the trap send.
#include <gtest/gtest.h>

#include "traps/udp_reply_limiter.hpp"

namespace vg {
namespace {

using namespace std::chrono_literals;

TEST(UDPReplyLimiterTest, OneReplyPerSourcePerWindow) {
    ManualClock clock;
    // Defaults: a 10 s window per source, as the 9999 ms and 1 ms steps below show.
    UDPReplyLimiter lim(clock);
    int sent = 0;
    for (int i = 0; i < 200; ++i) sent += lim.allow("192.0.2.7") ? 1 : 0;
    EXPECT_EQ(sent, 1) << "a burst from one source gets one answer";
    EXPECT_TRUE(lim.allow("192.0.2.8")) << "sources are counted apart";
    // At 9999 ms the first window is still open; one more millisecond reaches 10 s and opens a new
    // window, which again allows a single reply.
    clock.advance(9999ms);
    EXPECT_FALSE(lim.allow("192.0.2.7"));
    clock.advance(1ms);
    EXPECT_TRUE(lim.allow("192.0.2.7")) << "a new window after 10 s";
    EXPECT_FALSE(lim.allow("192.0.2.7"));
    // Moving the clock back an hour starts a fresh window instead of waiting for the old one to
    // pass.
    clock.advance(-1h);
    EXPECT_TRUE(lim.allow("192.0.2.7")) << "a clock that went back does not silence a source for an hour";
}

TEST(UDPReplyLimiterTest, TableIsBoundedAndEntriesExpire) {
    ManualClock clock;
    // A 10 s window and at most three tracked sources.
    UDPReplyLimiter lim(clock, 10s, 3);
    EXPECT_TRUE(lim.allow("198.51.100.1"));
    EXPECT_TRUE(lim.allow("198.51.100.2"));
    EXPECT_TRUE(lim.allow("198.51.100.3"));
    EXPECT_FALSE(lim.allow("198.51.100.4")) << "a full table answers no new source";
    EXPECT_EQ(lim.tracked(), 3u);
    // After 10 s all three entries have expired; allow sweeps them, so only the new source remains
    // tracked.
    clock.advance(10s);
    EXPECT_TRUE(lim.allow("198.51.100.4"));
    EXPECT_EQ(lim.tracked(), 1u) << "expired entries are swept";
}

TEST(UDPReplyLimiterTest, RepliesNeverExceedTheSafeSize) {
    const std::string banner(60000, 'B');
    EXPECT_EQ(boundedBannerReply(banner).size(), kMaxUDPReply);
    EXPECT_EQ(boundedBannerReply("pong"), "pong");
    // A reply of exactly kMaxUDPReply bytes fits; one byte more does not.
    EXPECT_TRUE(protocolReplyFits(std::string(kMaxUDPReply, 'x')));
    EXPECT_FALSE(protocolReplyFits(std::string(kMaxUDPReply + 1, 'x')));
}

}  // namespace
}  // namespace vg
