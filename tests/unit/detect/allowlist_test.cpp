/*
 * Tests the Allowlist through the DetectTest fixture, which supplies config, allowlist, ban
 * engine, a settable clock, a fake kernel, a store and captured logs. An address counts as allowed
 * through base ranges, operator whitelist CIDRs, trusted-peer CIDRs or timed remote allows. The
 * whitelist and trusted lists take effect only when refreshWhitelistCIDRs or refreshTrustedCIDRs
 * copies them in. The override tests show that applyAllowOverride wipes every ban on an address
 * and shields it until its allow runs out, with the time saturating instead of wrapping.
 */
#include "detect_fixture.hpp"


namespace vg::testing {
namespace {

using namespace std::chrono_literals;

class AllowlistTest : public DetectTest {};

TEST_F(AllowlistTest, BaseRangesOperatorListAndTrustedPeers) {
    config.update([](Config& c) {
        c.security.whitelist = {"203.0.113.0/24", "198.51.100.77", "2001:db8::/32", "nonsense"};
        c.security.trusted_peers = {"192.0.2.9/32"};
    });
    // Updating config alone changes nothing here; the refresh calls are what load the lists.
    allowlist.refreshWhitelistCIDRs(config.get()->security.whitelist);
    allowlist.refreshTrustedCIDRs(config.get()->security.trusted_peers);
    struct Case {
        const char* ip;
        bool allowed;
    };
    // Private, loopback, link-local and IPv4-mapped private addresses pass through the base
    // ranges. Surrounding spaces are not trimmed, and the empty string is never allowed.
    for (auto c : {Case{"192.168.1.5", true}, Case{"10.0.0.1", true}, Case{"::1", true},
                   Case{"fe80::1234", true}, Case{"::ffff:172.16.3.4", true}, Case{"8.8.8.8", false},
                   Case{"203.0.113.77", true}, Case{"::ffff:203.0.113.1", true},
                   Case{"198.51.100.77", false},  // listed only as a bare address
                   Case{"2001:db8:1::5", true}, Case{"192.0.2.9", true}, Case{"192.0.2.10", false},
                   Case{" 10.0.0.1", false}, Case{"10.0.0.1 ", false}, Case{"", false}}) {
        EXPECT_EQ(allowlist.isWhitelisted(c.ip), c.allowed) << '"' << c.ip << '"';
    }
}

TEST_F(AllowlistTest, WithoutTheBaseRangesOnlyListedNetworksCount) {
    // An empty base list removes the default ranges, so a private address is allowed only once a
    // listed CIDR covers it.
    allowlist.initAllowlist({});
    EXPECT_FALSE(allowlist.isWhitelisted("192.168.1.5"));
    allowlist.refreshWhitelistCIDRs({"192.168.1.0/24"});
    EXPECT_TRUE(allowlist.isWhitelisted("192.168.1.5"));
    EXPECT_TRUE(logs.contains("[ALLOWLIST] Loaded 0 base CIDRs"));

    // Invalid entries are logged and skipped, and the loaded count covers only the valid ones: 1
    // here.
    allowlist.initAllowlist({"bogus", "10.0.0.0/8"});
    EXPECT_TRUE(logs.contains("[ALLOWLIST] Invalid CIDR skipped: bogus"));
    EXPECT_TRUE(logs.contains("[ALLOWLIST] Loaded 1 base CIDRs"));
}

TEST_F(AllowlistTest, TrustedPeerAddedOnceAndRemoved) {
    allowlist.addTrustedPeerIP("198.51.100.4");
    // The mapped form normalises to the IPv4 address already added, so it is stored once. Invalid
    // text is dropped. Entries are kept as /32 or /128.
    allowlist.addTrustedPeerIP("::ffff:198.51.100.4");
    allowlist.addTrustedPeerIP("2001:db8::7");
    allowlist.addTrustedPeerIP("not an address");
    EXPECT_EQ(config.get()->security.trusted_peers,
              (std::vector<std::string>{"198.51.100.4/32", "2001:db8::7/128"}));
    EXPECT_TRUE(allowlist.isWhitelisted("198.51.100.4"));

    allowlist.removeTrustedPeerIP("198.51.100.4");
    EXPECT_EQ(config.get()->security.trusted_peers, (std::vector<std::string>{"2001:db8::7/128"}));
    EXPECT_FALSE(allowlist.isWhitelisted("198.51.100.4"));
}

TEST_F(AllowlistTest, PeerAllowCountsUntilItsExpiryUnderItsExactText) {
    // The allow holds until exactly now+60s; at that instant it no longer counts.
    allowlist.setRemoteAllow("203.0.113.9", now() + 60s);
    EXPECT_TRUE(allowlist.isWhitelisted("203.0.113.9"));
    EXPECT_FALSE(allowlist.isWhitelisted("::ffff:203.0.113.9")) << "no normalisation of the key";
    clock.advance(60s);
    EXPECT_FALSE(allowlist.isWhitelisted("203.0.113.9")) << "expired before the cleanup ran";
}

TEST_F(AllowlistTest, AllowLiftsEveryBanForItsTime) {
    int bansBroadcast = 0;
    const BanRequest ban{.ip = "203.0.113.40", .target_ip = "198.51.100.1", .target = "manual", .service = "tcp",
                         .category = "MANUAL", .reason = "manual block", .interface = "ui", .duration = 5h};
    bans.triggerBan(ban);
    ASSERT_EQ(bans.applyRemoteBan(RemoteBanRequest{.ip = "203.0.113.40", .ttl = 1h, .sources = {"peer-a:9000"}, .meta = {}, .origin = RemoteBanOrigin::Mesh}),
              RemoteBanOutcome::Applied);
    BanHooks hooks;
    hooks.broadcastBans = [&] { ++bansBroadcast; };
    bans.setHooks(std::move(hooks));

    // Spaces and the mapped prefix are stripped to plain IPv4. A ttl of 0 selects the default of
    // 24 h.
    auto applied = bans.applyAllowOverride(" ::ffff:203.0.113.40 ", "ops", 0s);
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ(applied->ip, "203.0.113.40");
    EXPECT_EQ(applied->ttl, 24h);
    // The override clears the local ban, the remote ban, metadata, kernel entry and store row, and
    // broadcasts once.
    EXPECT_TRUE(bans.banSnapshot().empty());
    EXPECT_TRUE(bans.remoteBanSnapshot().empty());
    EXPECT_FALSE(bans.banMetaFor("203.0.113.40").has_value());
    EXPECT_FALSE(kernel.has("203.0.113.40"));
    EXPECT_TRUE(store.rows.empty());
    EXPECT_EQ(bansBroadcast, 1);
    EXPECT_TRUE(logs.contains("[MESH][BTL] allow override applied ip=203.0.113.40 reason=ops removed_from_memory=true"));

    // The default time is a day; meanwhile the address cannot be banned, locally or remotely.
    bans.triggerBan(ban);
    EXPECT_EQ(bans.applyRemoteBan(RemoteBanRequest{.ip = "203.0.113.40", .ttl = 1h, .sources = {}, .meta = {}, .origin = RemoteBanOrigin::Mesh}), RemoteBanOutcome::Protected);
    EXPECT_TRUE(bans.banSnapshot().empty());
    // At 24h-1s the allow still holds; one more second ends it.
    clock.advance(24h - 1s);
    EXPECT_TRUE(allowlist.hasRemoteAllow("203.0.113.40"));
    clock.advance(1s);
    EXPECT_FALSE(allowlist.hasRemoteAllow("203.0.113.40"));

    // The newline in the reason comes out as a space in the log, so the reason cannot open a line
    // of its own.
    ASSERT_TRUE(bans.applyAllowOverride("203.0.113.41", "peer said so\n[BAN] forged", 90s).has_value());
    EXPECT_TRUE(logs.contains(
        "[MESH][BTL] allow override applied ip=203.0.113.41 reason=peer said so [BAN] forged removed_from_memory=false"));
    clock.advance(90s);
    EXPECT_FALSE(allowlist.hasRemoteAllow("203.0.113.41"));
}

// A peer-given ttl near the top of the range saturates: it must not wrap into a short (or past)
// allow.
TEST_F(AllowlistTest, AllowTimeSaturatesInsteadOfWrapping) {
    // Each case pairs a ttl with whether the allow it yields must be permanent.
    const std::pair<std::chrono::seconds, bool> cases[] = {
        {std::chrono::seconds(18446744074), true},            // ~2^64 ns: wrapped to 0.29 s before
        {std::chrono::seconds(INT64_MAX), true},
        {std::chrono::seconds(9'300'000'000), true},          // past the year 2262
        {std::chrono::hours(1), false},
    };
    for (auto [ttl, permanent] : cases) {
        ASSERT_TRUE(bans.applyAllowOverride("203.0.113.42", "x", ttl).has_value());
        const BanTime until = allowlist.remoteAllowSnapshot().at("203.0.113.42");
        EXPECT_EQ(isPermanent(until), permanent) << ttl.count();
        // Even a saturated allow ends no earlier than now plus the ttl, with the ttl capped at one
        // hour for the comparison.
        EXPECT_GE(until, now() + std::min(ttl, std::chrono::seconds(3600))) << ttl.count();
        // The clock is not reset between cases. Moving 1h+1s ahead leaves only permanent allows
        // standing.
        clock.advance(1h + 1s);
        EXPECT_EQ(allowlist.hasRemoteAllow("203.0.113.42"), permanent) << ttl.count();
    }
}

TEST_F(AllowlistTest, AllowOfSomethingThatIsNoAddressChangesNothing) {
    // Empty, blank, networks, unspecified addresses and host names are all refused. Each refusal
    // logs one "ignored" line, seven in all.
    for (const char* ip : {"", "  ", "0.0.0.0/0", "203.0.113.0/24", "::", "0.0.0.0", "example.org"}) {
        EXPECT_FALSE(bans.applyAllowOverride(ip, "x", 60s).has_value()) << ip;
    }
    EXPECT_TRUE(allowlist.remoteAllowSnapshot().empty());
    EXPECT_EQ(logs.withPrefix("[MESH][BTL] allow override ignored").size(), 7u);
}

}  // namespace
}  // namespace vg::testing
