/*
 * Exercises the fingerprint blocklists through the shared detection fixture. Configured JA3 and
 * JA4 entries are seeded from the config, looked up in differently written forms, and aged on the
 * manual clock. Most tests follow one order: config.update, then a seed or add call, then
 * clock.advance and sweepExpired. Lookups compare an entry's expiry against the clock, but only
 * sweepExpired removes entries. The last-fingerprint test goes through pipeline.processEvent, so
 * it also depends on the pipeline recording what it sees.
 */
#include "detect_fixture.hpp"

#include "fingerprint/tls_fingerprint.hpp"
#include "util/text.hpp"

namespace vg::testing {
namespace {

using namespace std::chrono_literals;

const std::string kJA4 = "t13d1516h2_8daaf6152771_02713d6af862";
const std::string kJA3Text = "771,4865-4866-4867,0-23-65281-10-11,29-23-24,0";

class BlocklistsTest : public DetectTest {};

TEST_F(BlocklistsTest, JA3TextAndItsHashAreOneEntry) {
    const std::string hash = ja3HashFromString(kJA3Text);
    // The padded text and the two blank entries leave exactly one entry, so seeding trims and
    // skips blanks. Lookups by the hash and by its upper-case form also match the text entry.
    config.update([&](Config& c) { c.security.ja3_blacklist = {"  " + kJA3Text + " ", "", "   "}; });
    blocklists.seedJA3BlacklistFromConfig();
    EXPECT_EQ(blocklists.ja3Count(), 1u);
    EXPECT_TRUE(blocklists.isJA3Blacklisted(hash));
    EXPECT_TRUE(blocklists.isJA3Blacklisted(toUpper(hash)));
    EXPECT_TRUE(blocklists.isJA3Blacklisted(kJA3Text));
    EXPECT_FALSE(blocklists.isJA3Blacklisted(""));

    // An entry added at run time, even with empty fields, is found by its computed hash.
    blocklists.addJA3Blacklist("771,1-2,,,", 10s);
    EXPECT_TRUE(blocklists.isJA3Blacklisted(ja3HashFromString("771,1-2,,,")));
}

TEST_F(BlocklistsTest, ReAddedConfiguredEntryBecomesTemporaryAndIsSwept) {
    config.update([&](Config& c) { c.security.ja4_blacklist = {toUpper(kJA4)}; });
    blocklists.seedJA4BlacklistFromConfig();
    // 3000 days is still within the configured lifetime quoted in the failure message, so the
    // entry keeps matching.
    clock.advance(24h * 3000);
    EXPECT_TRUE(blocklists.isJA4Blacklisted(kJA4)) << "configured entries last 3650 days";

    // Re-adding replaces the long configured expiry with 60 s, which is why the entry ends below.
    blocklists.addJA4Blacklist(kJA4, 60s);
    clock.advance(59s);
    blocklists.sweepExpired();
    EXPECT_TRUE(blocklists.isJA4Blacklisted(kJA4));
    clock.advance(1s);
    // At exactly 60 s the lookup already fails, but the entry stays counted until a sweep runs.
    EXPECT_FALSE(blocklists.isJA4Blacklisted(kJA4)) << "expired, not yet swept";
    EXPECT_EQ(blocklists.ja4Count(), 1u);
    // One more second, so this sweep finds the entry past its expiry and removes it.
    clock.advance(1s);
    blocklists.sweepExpired();
    EXPECT_EQ(blocklists.ja4Count(), 0u);
}

TEST_F(BlocklistsTest, DefaultTimeToLiveFollowsTheMode) {
    struct Case {
        int mode;
        std::chrono::seconds ttl;
    };
    int i = 0;
    for (auto c : {Case{kTestMode, 60s}, Case{kEnforceMode, 5h}, Case{kLockdownMode, 24h}, Case{5, 300s}}) {
        mode.SetMode(c.mode);
        // Each case gets a fresh fingerprint so an earlier case's entry cannot satisfy the lookup.
        // Its index digit keeps the middle part at twelve characters.
        const std::string fp = "t13d0000h2_00000000000" + std::to_string(i++) + "_000000000000";
        // A zero duration takes the mode's default, e.g. kEnforceMode gives 5 h: still listed at 5
        // h minus 1 s and gone at 5 h. An unnamed mode such as 5 gets 300 s.
        blocklists.addJA4Blacklist(fp, 0s);
        clock.advance(c.ttl - 1s);
        EXPECT_TRUE(blocklists.isJA4Blacklisted(fp)) << c.mode;
        clock.advance(1s);
        EXPECT_FALSE(blocklists.isJA4Blacklisted(fp)) << c.mode;
    }
}

TEST_F(BlocklistsTest, LastFingerprintPerAddressIsTheLatest) {
    EXPECT_EQ(blocklists.lastJA4ForIP("203.0.113.1"), "");
    Event e = event("203.0.113.1", "443", "TRAP");
    // A threshold of 100 keeps these two TRAP hits below the trap ban count.
    config.update([](Config& c) { c.security.trap_ban_hits = 100; });
    e.ja4 = "T13D0000H2_AAAAAAAAAAAA_BBBBBBBBBBBB";
    pipeline.processEvent(e);
    e.ja4 = kJA4;
    e.ja3 = kJA3Text;
    pipeline.processEvent(e);
    // The IPv4-mapped IPv6 form finds the entry stored for the plain IPv4 address, and the second,
    // lower-case JA4 has replaced the first.
    EXPECT_EQ(blocklists.lastJA4ForIP("::ffff:203.0.113.1"), kJA4);
    EXPECT_EQ(blocklists.lastJA3ForIP("203.0.113.1"), ja3HashFromString(kJA3Text));
    EXPECT_EQ(blocklists.lastJA4ForIP(""), "");
}

TEST_F(BlocklistsTest, LabelsByExactKeyThenByNormalisedScan) {
    config.update([&](Config& c) {
        // The label keys are upper-case JA4 and JA3 text, while lookups use lower case, padding or
        // the hash, so the label lookup must normalise. An unlisted or empty fingerprint yields an
        // empty label.
        c.security.ja4_labels = {{toUpper(kJA4), "scanner-x"}};
        c.security.ja3_labels = {{kJA3Text, "curl"}};
    });
    EXPECT_EQ(blocklists.ja4LabelFor(kJA4), "scanner-x");
    EXPECT_EQ(blocklists.ja4LabelFor("  " + toUpper(kJA4)), "scanner-x");
    EXPECT_EQ(blocklists.ja4LabelFor("t13d0000h2_aaaaaaaaaaaa_bbbbbbbbbbbb"), "");
    EXPECT_EQ(blocklists.ja4LabelFor(""), "");
    EXPECT_EQ(blocklists.ja3LabelFor(ja3HashFromString(kJA3Text)), "curl");
}

}  // namespace
}  // namespace vg::testing
