// Which events lead to bans, for how long, and what TEST mode leaves untouched.
#include "detect_fixture.hpp"

#include "fingerprint/tls_fingerprint.hpp"

namespace vg::testing {
namespace {

using namespace std::chrono_literals;

constexpr long long k1h = 3600, k5h = 5 * 3600, k24h = 24 * 3600;

class DetectorsTest : public DetectTest {
protected:
    void watchTrap(const std::string& port, bool watchdog) {
        config.update([&](Config& c) {
            c.bind_ip = "198.51.100.1";
            TrapState& t = c.traps[port];
            t.enabled = true;
            t.watchdog = watchdog;
            t.proto = "ssh";
        });
    }
    void scanPorts(const std::string& ip, int from, int to) {
        for (int p = from; p <= to; ++p) pipeline.processEvent(event(ip, std::to_string(p)));
    }
};

TEST_F(DetectorsTest, TenDistinctPortsWithinTheWindowBanForFiveHours) {
    mode.SetMode(kEnforceMode);
    config.update([](Config& c) { c.bind_ip = "198.51.100.1"; });
    scanPorts("203.0.113.5", 1, 9);
    EXPECT_EQ(banSeconds("203.0.113.5"), -1) << "nine ports are not a scan";
    EXPECT_FALSE(kernel.has("203.0.113.5"));

    scanPorts("203.0.113.5", 9, 9);  // a repeated port adds nothing
    EXPECT_EQ(banSeconds("203.0.113.5"), -1);

    scanPorts("203.0.113.5", 10, 10);
    EXPECT_EQ(banSeconds("203.0.113.5"), k5h);
    EXPECT_TRUE(kernel.has("203.0.113.5"));
    EXPECT_TRUE(logs.contains("[BAN] 203.0.113.5 blocked (PORT_SCAN) reason=multi-port scan"));
    EXPECT_EQ(bans.banMetaFor("203.0.113.5")->category, "PORT_SCAN");
}

TEST_F(DetectorsTest, PortsSeenMoreThanTheWindowAgoNoLongerCount) {
    mode.SetMode(kEnforceMode);
    scanPorts("203.0.113.6", 1, 5);
    clock.advance(61s);
    scanPorts("203.0.113.6", 6, 10);  // ten ports in total, but only five inside 60 s
    EXPECT_EQ(banSeconds("203.0.113.6"), -1);

    // Exactly at the window's edge a port still counts (only strictly older ones go).
    scanPorts("203.0.113.7", 1, 5);
    clock.advance(60s);
    scanPorts("203.0.113.7", 6, 10);
    EXPECT_EQ(banSeconds("203.0.113.7"), k5h);
}

TEST_F(DetectorsTest, ConfiguredScanThresholdAndWindowApply) {
    mode.SetMode(kEnforceMode);
    config.update([](Config& c) {
        c.security.scan_ports = 3;
        c.security.scan_window_s = 10;
    });
    scanPorts("203.0.113.8", 1, 2);
    clock.advance(11s);
    scanPorts("203.0.113.8", 3, 4);
    EXPECT_EQ(banSeconds("203.0.113.8"), -1);
    scanPorts("203.0.113.8", 5, 5);
    EXPECT_EQ(banSeconds("203.0.113.8"), k5h);
}

TEST_F(DetectorsTest, BannedSourceIsIgnoredByTheScanDetectorUntilItsBanEnds) {
    mode.SetMode(kEnforceMode);
    bans.triggerBan(BanRequest{.ip = "203.0.113.30", .target_ip = "198.51.100.1", .target = "manual", .service = "tcp",
                               .category = "MANUAL", .reason = "manual block", .interface = "ui", .duration = 1h});
    scanPorts("::ffff:203.0.113.30", 1, 12);
    EXPECT_EQ(pipeline.scanRecordCount(), 0u) << "no ports recorded for a banned source";
    EXPECT_EQ(banSeconds("203.0.113.30"), k1h) << "the ban is not replaced";
    EXPECT_EQ(bans.banMetaFor("203.0.113.30")->category, "MANUAL");
    EXPECT_FALSE(logs.hasPrefix("[BAN] 203.0.113.30 blocked (PORT_SCAN)"));

    clock.advance(1h);
    scanPorts("203.0.113.30", 1, 10);
    EXPECT_EQ(banSeconds("203.0.113.30"), k5h);
    EXPECT_EQ(bans.banMetaFor("203.0.113.30")->category, "PORT_SCAN");
}

TEST_F(DetectorsTest, TrapEventsNeverCountAsScannedPorts) {
    mode.SetMode(kEnforceMode);
    config.update([](Config& c) { c.security.trap_ban_hits = 100; });
    for (int p = 1; p <= 12; ++p) pipeline.processEvent(event("203.0.113.9", std::to_string(p), "TRAP"));
    EXPECT_EQ(banSeconds("203.0.113.9"), -1);
}

TEST_F(DetectorsTest, WatchedTrapBansOneHourByTheWatchdogRuleOnly) {
    mode.SetMode(kEnforceMode);
    watchTrap("2222", true);
    pipeline.processEvent(event("203.0.113.10", "2222", "TRAP"));
    EXPECT_EQ(banSeconds("203.0.113.10"), k1h);
    EXPECT_EQ(bans.banMetaFor("203.0.113.10")->category, "WATCHDOG");
    EXPECT_EQ(bans.banMetaFor("203.0.113.10")->reason, "watchdog trap hit");
    EXPECT_EQ(bans.localThreatCount(), 1u) << "rule 2 must not also decide";
}

TEST_F(DetectorsTest, PlainTrapTouchBansFiveHoursAndRespectsTheHitThreshold) {
    mode.SetMode(kEnforceMode);
    watchTrap("2323", false);
    pipeline.processEvent(event("203.0.113.11", "2323", "TRAP"));
    EXPECT_EQ(banSeconds("203.0.113.11"), k5h);
    EXPECT_EQ(bans.banMetaFor("203.0.113.11")->category, "TRAP_HIT");

    config.update([](Config& c) {
        c.security.trap_ban_hits = 2;
        c.security.trap_ban_window_s = 30;
    });
    pipeline.processEvent(event("203.0.113.12", "2323", "TRAP"));
    clock.advance(31s);
    pipeline.processEvent(event("203.0.113.12", "2323", "TRAP"));
    EXPECT_EQ(banSeconds("203.0.113.12"), -1) << "the first touch left the window";
    clock.advance(29s);
    pipeline.processEvent(event("203.0.113.12", "2323", "TRAP"));
    EXPECT_EQ(banSeconds("203.0.113.12"), k5h);
}

TEST_F(DetectorsTest, EntropyAboveFourPointFiveBansExactlyFourPointFiveDoesNot) {
    mode.SetMode(kEnforceMode);
    struct Case {
        const char* ip;
        double entropy;
        bool banned;
    };
    for (const Case& c : {Case{"203.0.113.20", 4.6, true}, Case{"203.0.113.21", 4.5, false},
                          Case{"203.0.113.22", 4.5000001, true}}) {
        Event e = event(c.ip, "80");
        e.entropy = c.entropy;
        pipeline.processEvent(e);
        EXPECT_EQ(banSeconds(c.ip), c.banned ? k5h : -1) << c.entropy;
        if (c.banned) {
            EXPECT_EQ(bans.banMetaFor(c.ip)->category, "HIGH_ENTROPY");
        }
    }
}

TEST_F(DetectorsTest, TestModeCountsEveryDecisionButBansNothingAndLogsNoBan) {
    watchTrap("2222", true);
    config.update([](Config& c) { c.security.ja4_blacklist = {"t13d1516h2_8daaf6152771_02713d6af862"}; });
    blocklists.seedJA4BlacklistFromConfig();

    scanPorts("203.0.113.30", 1, 10);                                 // port scan
    pipeline.processEvent(event("203.0.113.31", "2222", "TRAP"));     // watched trap
    pipeline.processEvent(event("203.0.113.32", "2323", "TRAP"));     // plain trap
    Event fp = event("203.0.113.33", "443");
    fp.ja4 = "t13d1516h2_8daaf6152771_02713d6af862";
    pipeline.processEvent(fp);                                        // blocklisted fingerprint

    EXPECT_EQ(bans.localThreatCount(), 4u);
    EXPECT_TRUE(bans.banSnapshot().empty());
    EXPECT_TRUE(kernel.banned.empty());
    EXPECT_TRUE(store.rows.empty());
    EXPECT_TRUE(logs.withPrefix("[BAN]").empty());
}

TEST_F(DetectorsTest, LockdownBansEveryDetectionForADay) {
    mode.SetMode(kLockdownMode);
    watchTrap("2222", true);
    pipeline.processEvent(event("203.0.113.40", "2222", "TRAP"));
    pipeline.processEvent(event("203.0.113.41", "2323", "TRAP"));
    scanPorts("203.0.113.42", 1, 10);
    EXPECT_EQ(banSeconds("203.0.113.40"), k24h);
    EXPECT_EQ(banSeconds("203.0.113.41"), k24h);
    EXPECT_EQ(banSeconds("203.0.113.42"), k24h);
}

TEST_F(DetectorsTest, ConfiguredFingerprintsMatchInAnyWrittenForm) {
    mode.SetMode(kEnforceMode);
    const std::string ja3Text = "771,4865-4866,0-23-65281,29-23,0";
    config.update([&](Config& c) {
        c.security.ja4_blacklist = {"  T13D1516H2_8DAAF6152771_02713D6AF862 "};
        c.security.ja3_blacklist = {ja3Text};
    });
    blocklists.seedJA4BlacklistFromConfig();
    blocklists.seedJA3BlacklistFromConfig();

    Event a = event("203.0.113.50", "443");
    a.ja4 = "t13d1516h2_8daaf6152771_02713d6af862";
    pipeline.processEvent(a);
    EXPECT_EQ(bans.banMetaFor("203.0.113.50")->category, "JA4_MATCH");
    EXPECT_TRUE(logs.contains("[JA4] matched ip=203.0.113.50 ja4=t13d1516h2_8daaf6152771_02713d6af862"));

    Event b = event("203.0.113.51", "443");
    b.ja3 = ja3HashFromString(ja3Text);
    pipeline.processEvent(b);
    EXPECT_EQ(bans.banMetaFor("203.0.113.51")->category, "JA3_MATCH");
    EXPECT_EQ(bans.banMetaFor("203.0.113.51")->reason, "legacy blacklisted tls fingerprint");
}

TEST_F(DetectorsTest, AllowlistedSourceLeavesNoTrace) {
    mode.SetMode(kEnforceMode);
    int broadcasts = 0;
    pipeline.setHooks({.broadcastEvent = [&](const Event&) { ++broadcasts; }});
    Event e = event("192.168.1.5", "22");
    e.entropy = 7.9;
    e.ja4 = "t13d1516h2_8daaf6152771_02713d6af862";
    pipeline.processEvent(e);
    EXPECT_EQ(pipeline.eventCount(), 0u);
    EXPECT_EQ(broadcasts, 0);
    EXPECT_EQ(pipeline.storeChan().size(), 0u);
    EXPECT_EQ(bans.localThreatCount(), 0u);
    EXPECT_EQ(blocklists.lastJA4ForIP("192.168.1.5"), "");

    // The same event from a public source goes everywhere.
    e.attacker = "203.0.113.60";
    pipeline.processEvent(e);
    EXPECT_EQ(pipeline.eventCount(), 1u);
    EXPECT_EQ(broadcasts, 1);
    EXPECT_EQ(pipeline.storeChan().size(), 1u);
    EXPECT_EQ(blocklists.lastJA4ForIP("203.0.113.60"), e.ja4);
}

TEST_F(DetectorsTest, ScanCleanupDropsOnlyStaleRecords) {
    scanPorts("203.0.113.70", 1, 3);
    pipeline.recordTrapHit("203.0.113.71");
    clock.advance(30s);
    scanPorts("203.0.113.72", 1, 1);
    pipeline.recordTrapHit("203.0.113.73");
    clock.advance(31s);  // the first pair is now 61 s old, the second 31 s
    pipeline.cleanupScanRecords();
    EXPECT_EQ(pipeline.scanRecordCount(), 1u);
    EXPECT_EQ(pipeline.trapRecordCount(), 1u);
    clock.advance(30s);
    pipeline.cleanupScanRecords();
    EXPECT_EQ(pipeline.scanRecordCount(), 0u);
    EXPECT_EQ(pipeline.trapRecordCount(), 0u);
}

}  // namespace
}  // namespace vg::testing
