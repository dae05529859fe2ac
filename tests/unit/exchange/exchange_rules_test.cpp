/*
 * Pins the exchange client's pure rules to literal tables: how long to wait between polls, how
 * long records live, how much a ban is trusted, which clusters and addresses count, and the exact
 * request and response JSON. Each helper is called directly with seeded or literal inputs, so any
 * change in a rule shows up as a changed row.
 */
#include "exchange/exchange_rules.hpp"

#include <gtest/gtest.h>

#include "detect/ban_ports.hpp"
#include "exchange/exchange_wire.hpp"
#include "util/json.hpp"

namespace vg {
namespace {

using namespace std::chrono_literals;

// The cases fit a jitter of 20% of the base, clamped to 5–30 s, and a 15 s floor; a non-positive
// base counts as 300 s. Example: 50 s gives jitter 10 s, so 40–60 s.
TEST(ExchangeRules, PollDelayStaysWithinItsJitterBand) {
    struct Case {
        std::chrono::seconds base;
        std::chrono::seconds lo, hi;
    } cases[] = {
        {300s, 270s, 330s},  // jitter capped at 30 s
        {10s, 15s, 15s},     // jitter raised to 5 s, then the 15 s floor
        {50s, 40s, 60s},
        {0s, 270s, 330s},    // not positive: 300 s
        {-5s, 270s, 330s},
        {20s, 15s, 25s},
    };
    // A fixed seed keeps the 2000 draws per case reproducible.
    std::mt19937_64 rng(7);
    for (const auto& c : cases) {
        std::chrono::nanoseconds lo = std::chrono::hours(1), hi{0};
        for (int i = 0; i < 2000; ++i) {
            auto d = exchangePollDelay(c.base, rng);
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
        EXPECT_GE(lo, c.lo) << c.base.count();
        EXPECT_LE(hi, c.hi) << c.base.count();
        // The draw really spreads over the band (not stuck at one end).
        if (c.lo != c.hi) {
            // Across the draws the spread must cover more than 80% of the band.
            EXPECT_GT(hi - lo, (c.hi - c.lo) * 8 / 10) << c.base.count();
        }
    }
}

// A record TTL from 1 to 300 s is kept, and anything else falls back to the mode default. A
// publish TTL truncates to whole seconds and clamps to 60–300, with non-positive durations giving
// 300. Examples: 90.5 s gives 90, and 1 ns gives 60.
TEST(ExchangeRules, RecordAndPublishTTL) {
    const auto modeDefault = 5h;
    EXPECT_EQ(exchangeRecordTTL(120, modeDefault), 120s);
    EXPECT_EQ(exchangeRecordTTL(1, modeDefault), 1s);
    EXPECT_EQ(exchangeRecordTTL(300, modeDefault), 300s);
    for (int64_t t : {0, -1, 301, 3600}) EXPECT_EQ(exchangeRecordTTL(t, modeDefault), modeDefault) << t;

    struct Case {
        std::chrono::nanoseconds d;
        int64_t want;
    } cases[] = {{5min, 300}, {2h, 300}, {0s, 300}, {-3s, 300}, {120s, 120},
                 {90500ms, 90}, {10s, 60}, {1ns, 60}, {300s, 300}};
    for (const auto& c : cases) EXPECT_EQ(exchangePublishTTL(c.d), c.want) << c.d.count();
}

// Category names are trimmed and case-insensitive, and a longer ban adds 8 to scores below 90
// (PORT_SCAN goes from 82 at five minutes to 90 at one hour). The high flag depends on the
// category, not on a score cut-off: trap_watchdog at 65 is high, but ja3_match at 88 is not.
TEST(ExchangeRules, ConfidenceAndActionTable) {
    struct Case {
        const char* category;
        std::chrono::nanoseconds d;
        double score;
        bool high;
    } cases[] = {
        {"trap_hit", 2h, 92, true},     // >= 90: no bonus
        {"PORT_SCAN", 5min, 82, false},
        {"PORT_SCAN", 1h, 90, true},    // +8 at one hour
        {" watchdog ", 1min, 96, true},
        {"WATCHDOG", 1min, 96, true},
        {"trap_watchdog", 1min, 65, true},
        {"JA4_MATCH", 1min, 88, true},
        {"ja3_match", 1min, 88, false},
        {"ja3_match", 3h, 96, true},
        {"HIGH_ENTROPY", 10min, 76, false},
        {"manual", 10min, 65, false},
        {"manual", 5h, 73, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchangeConfidence(c.category, c.d), c.score) << c.category;
        EXPECT_EQ(exchangeHighConfidence(c.category, c.d), c.high) << c.category;
    }
}

// Only a whole decimal number 0–65535 after trimming passes, with an optional leading '+'.
// Anything else yields 0, so 0 also means "not a port".
TEST(ExchangeRules, ParseExchangePort) {
    struct Case {
        const char* in;
        int want;
    } cases[] = {{"22", 22}, {" 8080 ", 8080}, {"0", 0}, {"65535", 65535}, {"", 0}, {"multi-port", 0},
                 {"-1", 0}, {"70000", 0}, {"ssh", 0}, {"22/tcp", 0}, {"+22", 22}};
    for (const auto& c : cases) EXPECT_EQ(parseExchangePort(c.in), c.want) << c.in;
}

// An empty or wholly invalid trusted list trusts every cluster, even a blank id; once a valid
// entry exists, only matching trimmed ids are trusted. Loopback in either family and the node's
// own address, even in v4-mapped form, count as local; empty input does not.
TEST(ExchangeRules, TrustedClustersAndLocalAddresses) {
    ExchangeConfig ex;
    EXPECT_TRUE(exchangeTrustedCluster(ex, "any"));
    EXPECT_TRUE(exchangeTrustedCluster(ex, ""));
    ex.trusted_clusters = {"bad id", ""};  // nothing valid: still everything trusted
    EXPECT_TRUE(exchangeTrustedCluster(ex, ""));
    ex.trusted_clusters = {" eu-1 ", "bad id"};
    EXPECT_TRUE(exchangeTrustedCluster(ex, "eu-1"));
    EXPECT_TRUE(exchangeTrustedCluster(ex, " eu-1\t"));
    EXPECT_FALSE(exchangeTrustedCluster(ex, "us-2"));
    EXPECT_FALSE(exchangeTrustedCluster(ex, ""));

    EXPECT_TRUE(isExchangeLocalIP("127.0.0.1", "0.0.0.0"));
    EXPECT_TRUE(isExchangeLocalIP(" ::1 ", "0.0.0.0"));
    EXPECT_TRUE(isExchangeLocalIP("::ffff:198.51.100.7", "198.51.100.7"));
    EXPECT_FALSE(isExchangeLocalIP("198.51.100.8", "198.51.100.7"));
    EXPECT_FALSE(isExchangeLocalIP("", ""));
}

// Query keys come out in sorted order. A blank cursor omits after; otherwise the cursor is trimmed
// and form-encoded ('/' becomes %2F, '+' becomes %2B, a space becomes '+'). limit is 64 in both
// cases.
TEST(ExchangeRules, FeedPathIsSortedAndEncoded) {
    EXPECT_EQ(exchangeFeedPath("", 50), "/api/vg/attack-feed?limit=64&trustThreshold=50");
    EXPECT_EQ(exchangeFeedPath("  c/1 +x&y=z ", 70),
              "/api/vg/attack-feed?after=c%2F1+%2Bx%26y%3Dz&limit=64&trustThreshold=70");
}

// The expected body strips the v4-mapped prefix, trims and lowercases service and category, and
// carries udp as the protocol. The id is built from the category and the nanosecond time passed
// in, '<' and '>' are escaped, and ttl is capped at 300 for a 2 h ban. A trap_hit scores 92 and is
// sent as high_confidence_ban.
TEST(ExchangeWire, PublishBodyBytes) {
    ExchangeBanFacts ban;
    ban.ip = "::ffff:203.0.113.9";
    ban.target = "2222";
    ban.service = " UDP ";
    ban.duration = 2h;
    ban.category = " Trap_Hit ";
    ban.reason = "trap <ssh>";
    ban.meta.ja4 = "t13d1516h2_8daaf6152771_e5627efa2ab1";
    EXPECT_EQ(encodeExchangePublishBody(ban, 1700000000123456789),
              R"({"cidr":null,"id":"trap_hit-1700000000123456789","attackerIp":"203.0.113.9",)"
              R"("ja4":"t13d1516h2_8daaf6152771_e5627efa2ab1","ja3Legacy":"","attackType":"trap_hit",)"
              R"("protocol":"udp","port":2222,"service":"udp","confidence":92,"reason":"trap \u003cssh\u003e",)"
              R"("ttl":300,"sourceChannel":"local","actionTaken":"high_confidence_ban","mode":"auto_high_confidence",)"
              R"("evidence":{"evidenceLevel":"sanitized","payloadShared":false}})");

    // A non-numeric target becomes port 0, and a service other than udp is sent as protocol tcp. A
    // five-minute PORT_SCAN scores 82 and is sent as a temporary ban in auto_temp mode.
    ban.service = "http";
    ban.target = "multi-port";
    ban.category = "PORT_SCAN";
    ban.duration = 5min;
    auto j = parseJson(encodeExchangePublishBody(ban, 1));
    ASSERT_TRUE(j.isOk());
    EXPECT_EQ((*j)["protocol"], "tcp");
    EXPECT_EQ((*j)["port"], 0);
    EXPECT_EQ((*j)["confidence"], 82);
    EXPECT_EQ((*j)["actionTaken"], "temporary_ban");
    EXPECT_EQ((*j)["mode"], "auto_temp");
    EXPECT_EQ((*j)["ttl"], 300);
}

// Unknown keys and null entries are accepted. Wrong types are rejected (a fractional ttl, an
// object for the feed, a numeric cursor, a string port), and so are a non-object top level and
// truncated JSON.
TEST(ExchangeWire, FeedDecoderIsStrict) {
    auto ok = decodeExchangeFeedResponse(
        R"({"cursor":"c9","mergedFeed":[{"id":"r1","attackerIp":"203.0.113.5","ttl":120,"confidence":88.5},null],)"
        R"("localNodeAttacks":null,"extra":1})");
    ASSERT_TRUE(ok.isOk()) << ok.message();
    ASSERT_EQ(ok->mergedFeed.size(), 2u);
    EXPECT_EQ(ok->mergedFeed[0].ttl, 120);
    EXPECT_EQ(ok->mergedFeed[0].confidence, 88.5);
    for (const char* bad : {R"({"mergedFeed":[{"ttl":1.5}]})", R"({"mergedFeed":{}})", R"({"cursor":7})",
                            R"([])", R"({"mergedFeed":[{"port":"22"}]})", R"({"cursor":"c")"}) {
        EXPECT_FALSE(decodeExchangeFeedResponse(bad).isOk()) << bad;
    }
    EXPECT_FALSE(decodeExchangeConfigResponse(R"({"sharingEnabled":"yes"})").isOk());
    EXPECT_FALSE(decodeExchangeRegisterResponse(R"({"secret":5})").isOk());
}

}  // namespace
}  // namespace vg
