// Which events lead to bans, for how long, and what TEST mode leaves untouched.
#include "detect_fixture.hpp"

#include <cstdio>
#include <functional>

#include "fingerprint/tls_fingerprint.hpp"

namespace vg::testing {
namespace {

using namespace std::chrono_literals;

// Expected ban lengths in seconds, compared against banSeconds, which gives -1 for an unbanned
// address.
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
    // Sends one XDP event per port from `from` to `to` inclusive, all at the same clock time.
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

    // The tenth distinct port bans, not the eleventh event. The ban reaches the snapshot, the fake
    // kernel map and the log.
    scanPorts("203.0.113.5", 10, 10);
    EXPECT_EQ(banSeconds("203.0.113.5"), k5h);
    EXPECT_TRUE(kernel.has("203.0.113.5"));
    EXPECT_TRUE(logs.contains("[BAN] 203.0.113.5 blocked (PORT_SCAN) reason=multi-port scan"));
    EXPECT_EQ(bans.banMetaFor("203.0.113.5")->category, "PORT_SCAN");
}

TEST_F(DetectorsTest, PortsSeenMoreThanTheWindowAgoNoLongerCount) {
    mode.SetMode(kEnforceMode);
    scanPorts("203.0.113.6", 1, 5);
    // After 61 s, ports 1 to 5 are strictly older than the 60 s window and drop out, leaving only
    // five ports.
    clock.advance(61s);
    scanPorts("203.0.113.6", 6, 10);  // ten ports in total, but only five inside 60 s
    EXPECT_EQ(banSeconds("203.0.113.6"), -1);

    // Exactly at the window's edge a port still counts (only strictly older ones go).
    scanPorts("203.0.113.7", 1, 5);
    // Exactly 60 s old, ports 1 to 5 still count, so ports 6 to 10 make ten.
    clock.advance(60s);
    scanPorts("203.0.113.7", 6, 10);
    EXPECT_EQ(banSeconds("203.0.113.7"), k5h);
}

TEST_F(DetectorsTest, ConfiguredScanThresholdAndWindowApply) {
    mode.SetMode(kEnforceMode);
    config.update([](Config& c) {
        // With 3 ports in 10 s, ports 1 and 2 are 11 s old and drop out. Ports 3 and 4 make two,
        // and port 5 makes the third, which bans.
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
    // The ban is on the IPv4 form while these events come from the mapped IPv6 form, so the
    // banned-source check must compare normalised addresses before recording ports.
    scanPorts("::ffff:203.0.113.30", 1, 12);
    EXPECT_EQ(pipeline.scanRecordCount(), 0u) << "no ports recorded for a banned source";
    EXPECT_EQ(banSeconds("203.0.113.30"), k1h) << "the ban is not replaced";
    EXPECT_EQ(bans.banMetaFor("203.0.113.30")->category, "MANUAL");
    EXPECT_FALSE(logs.hasPrefix("[BAN] 203.0.113.30 blocked (PORT_SCAN)"));

    // At exactly one hour the manual ban no longer applies. Ten new ports then replace it with a
    // PORT_SCAN ban.
    clock.advance(1h);
    scanPorts("203.0.113.30", 1, 10);
    EXPECT_EQ(banSeconds("203.0.113.30"), k5h);
    EXPECT_EQ(bans.banMetaFor("203.0.113.30")->category, "PORT_SCAN");
}

TEST_F(DetectorsTest, TrapEventsNeverCountAsScannedPorts) {
    mode.SetMode(kEnforceMode);
    // A trap threshold of 100 keeps the trap rule from banning, so a ban here could only come from
    // counting trap ports as scanned.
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
    // A single counted threat shows the watchdog rule decided alone and the plain trap rule added
    // no second decision.
    EXPECT_EQ(bans.localThreatCount(), 1u) << "rule 2 must not also decide";
}

TEST_F(DetectorsTest, PlainTrapTouchBansFiveHoursAndRespectsTheHitThreshold) {
    mode.SetMode(kEnforceMode);
    watchTrap("2323", false);
    pipeline.processEvent(event("203.0.113.11", "2323", "TRAP"));
    EXPECT_EQ(banSeconds("203.0.113.11"), k5h);
    EXPECT_EQ(bans.banMetaFor("203.0.113.11")->category, "TRAP_HIT");

    // Two hits are needed within 30 s. The hit at 0 s has left the window by 31 s. The hits at 31
    // s and 60 s are 29 s apart, so the third event bans.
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
    // The comparison is strict: exactly 4.5 stays unbanned, while 4.6 and 4.5000001 ban for five
    // hours.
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
    // No SetMode call here, so the fixture's starting mode applies; these expectations require it
    // to be TEST mode.
    watchTrap("2222", true);
    config.update([](Config& c) { c.security.ja4_blacklist = {"t13d1516h2_8daaf6152771_02713d6af862"}; });
    blocklists.seedJA4BlacklistFromConfig();

    scanPorts("203.0.113.30", 1, 10);                                 // port scan
    pipeline.processEvent(event("203.0.113.31", "2222", "TRAP"));     // watched trap
    pipeline.processEvent(event("203.0.113.32", "2323", "TRAP"));     // plain trap
    Event fp = event("203.0.113.33", "443");
    fp.ja4 = "t13d1516h2_8daaf6152771_02713d6af862";
    pipeline.processEvent(fp);                                        // blocklisted fingerprint

    // Each of the four detections (scan, watched trap, plain trap, blocklisted JA4) is counted
    // once. The snapshot, fake kernel map, fake store and [BAN] log all stay empty.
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
    // Each rule's ban becomes 24 h, whatever it gives in enforce mode (1 h for the watchdog, 5 h
    // for the others).
    scanPorts("203.0.113.42", 1, 10);
    EXPECT_EQ(banSeconds("203.0.113.40"), k24h);
    EXPECT_EQ(banSeconds("203.0.113.41"), k24h);
    EXPECT_EQ(banSeconds("203.0.113.42"), k24h);
}

TEST_F(DetectorsTest, ConfiguredFingerprintsMatchInAnyWrittenForm) {
    mode.SetMode(kEnforceMode);
    const std::string ja3Text = "771,4865-4866,0-23-65281,29-23,0";
    config.update([&](Config& c) {
        // The JA4 entry is padded and upper case yet matches a lower-case event. The JA3 entry is
        // configured as text but matches an event carrying its hash.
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
    // Entropy 7.9 is above the 4.5 ban threshold. From an allowlisted private address the event is
    // still not counted, broadcast, queued, scored or recorded.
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
    // The same event from a public address is counted, broadcast, queued for storage, and its JA4
    // is recorded.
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
    // ScanCleanupDropsOnlyStaleRecords: the first scan record and trap record come from t=0, the
    // second pair from t=30 s.
    clock.advance(31s);  // the first pair is now 61 s old, the second 31 s
    pipeline.cleanupScanRecords();
    EXPECT_EQ(pipeline.scanRecordCount(), 1u);
    EXPECT_EQ(pipeline.trapRecordCount(), 1u);
    // At 91 s the second pair is 61 s old too, so both tables empty.
    clock.advance(30s);
    pipeline.cleanupScanRecords();
    EXPECT_EQ(pipeline.scanRecordCount(), 0u);
    EXPECT_EQ(pipeline.trapRecordCount(), 0u);
}

// A mesh report is the peer's word: each of these, observed locally, would ban (or teach the
// engine a fingerprint); as a remote report it is only kept, shown and stored.
TEST_F(DetectorsTest, RemoteReportIsKeptShownAndStoredButNeverAnalysed) {
    mode.SetMode(kEnforceMode);
    watchTrap("2222", true);
    config.update([](Config& c) { c.security.ja4_blacklist = {"t13d1516h2_8daaf6152771_02713d6af862"}; });
    blocklists.seedJA4BlacklistFromConfig();
    int broadcasts = 0;
    pipeline.setHooks({.broadcastEvent = [&](const Event&) { ++broadcasts; }});
    // Marks a copy as a peer report; every report still goes through the same processEvent call as
    // local events.
    auto remote = [&](Event e) {
        e.remoteReport = true;
        return e;
    };
    std::vector<Event> reports;
    reports.push_back(remote(event("203.0.113.80", "22", "TRAP")));       // trap hit
    reports.push_back(remote(event("203.0.113.81", "2222", "MESH_INTEL")));  // watched trap's key
    Event entropy = event("203.0.113.82", "80", "MESH_INTEL");
    entropy.entropy = 7.5;
    reports.push_back(remote(entropy));
    Event fp = event("203.0.113.83", "443", "MESH_INTEL");
    fp.ja4 = "t13d1516h2_8daaf6152771_02713d6af862";
    fp.ja3 = "e7d705a3286e19ea42f587b344ee6865";
    reports.push_back(remote(fp));
    // Twelve ports from one source are more than the default ten-port scan threshold.
    for (int p = 1; p <= 12; ++p) reports.push_back(remote(event("203.0.113.84", std::to_string(p), "MESH_INTEL")));

    for (const auto& e : reports) pipeline.processEvent(e);
    // No ban, threat, scan or trap record, last fingerprint or per-type count comes from a remote
    // report. The event counter, broadcast hook and store channel each see every report.
    EXPECT_EQ(bans.banCount(), 0u);
    EXPECT_EQ(bans.localThreatCount(), 0u);
    EXPECT_EQ(pipeline.scanRecordCount(), 0u);
    EXPECT_EQ(pipeline.trapRecordCount(), 0u);
    EXPECT_EQ(blocklists.lastJA4ForIP("203.0.113.83"), "");
    EXPECT_EQ(blocklists.lastJA3ForIP("203.0.113.83"), "");
    EXPECT_TRUE(pipeline.eventCountsByType().empty());
    EXPECT_EQ(pipeline.eventCount(), reports.size());
    EXPECT_EQ(broadcasts, static_cast<int>(reports.size()));
    EXPECT_EQ(pipeline.storeChan().size(), reports.size());

    // The same events observed here do ban.
    for (auto e : reports) {
        // Clearing only the flag and replaying the same events bans all five sources, so the flag
        // alone stopped them.
        e.remoteReport = false;
        pipeline.processEvent(e);
    }
    for (const char* ip : {"203.0.113.80", "203.0.113.81", "203.0.113.82", "203.0.113.83", "203.0.113.84"})
        EXPECT_TRUE(bans.isCurrentlyBanned(ip)) << ip;
}

// Per-address tables hold a bounded number of addresses, each with a bounded list.
TEST_F(DetectorsTest, PerAddressTablesAreCapped) {
    config.update([](Config& c) {
        c.security.scan_ports = 4;
        c.security.trap_ban_hits = 3;
    });
    // An address's lists keep only the newest scan_ports ports and trap_ban_hits touches (in
    // TEST mode nothing is banned, so nothing else stops them); detection is unchanged.
    scanPorts("203.0.113.90", 1, 500);
    int trapBans = 0;
    for (int i = 0; i < 500; ++i) trapBans += pipeline.recordTrapHit("203.0.113.90");
    EXPECT_EQ(bans.localThreatCount(), 497u) << "ports 4 to 500 each complete a scan";
    EXPECT_EQ(trapBans, 498);

    // Each case pairs a table and its cap with a function that adds one address and one that reads
    // the size, so one loop checks all four.
    const struct {
        const char* table;
        size_t cap;
        std::function<void(const std::string&)> fill;
        std::function<size_t()> size;
    } cases[] = {
        {"scan", EventPipeline::kScanAddresses, [&](const std::string& ip) { pipeline.recordScan(ip, "22"); },
         [&] { return pipeline.scanRecordCount(); }},
        {"trap", EventPipeline::kTrapAddresses, [&](const std::string& ip) { pipeline.recordTrapHit(ip); },
         [&] { return pipeline.trapRecordCount(); }},
        {"last JA4", FingerprintBlocklists::kLastFingerprintAddresses,
         [&](const std::string& ip) { blocklists.recordLastJA4(ip, "t13d_x"); },
         [&] { return blocklists.lastJA4Count(); }},
        {"last JA3", FingerprintBlocklists::kLastFingerprintAddresses,
         [&](const std::string& ip) { blocklists.recordLastJA3(ip, "e7d705a3286e19ea42f587b344ee6865"); },
         [&] { return blocklists.lastJA3Count(); }},
    };
    auto addr = [](size_t i) {
        char buf[64];
        // Splits the index over the last two groups so indexes past 65535 stay distinct, e.g.
        // 65540 gives 2001:db8::1:4.
        std::snprintf(buf, sizeof buf, "2001:db8::%zx:%zx", i / 65536, i % 65536);
        return normalizeIPKey(buf);  // key form, as the pipeline records it
    };
    for (const auto& c : cases) {
        // One address goes in first, then cap + 100 others, so at least 101 evictions are needed
        // to end at exactly the cap.
        c.fill("198.51.100.200");  // the oldest: pushed out first
        for (size_t i = 0; i < c.cap + 100; ++i) c.fill(addr(i));
        EXPECT_EQ(c.size(), c.cap) << c.table;
    }
    // The first address, never refreshed, was evicted, while the last one added is still there.
    EXPECT_EQ(blocklists.lastJA4ForIP("198.51.100.200"), "") << "least recently seen gave way";
    EXPECT_EQ(blocklists.lastJA4ForIP(addr(FingerprintBlocklists::kLastFingerprintAddresses + 99)), "t13d_x");
}

TEST_F(DetectorsTest, LatestFingerprintsAgeOutAndTypeCountsAreCapped) {
    blocklists.recordLastJA4("203.0.113.95", "t13d_old");
    clock.advance(23h);
    blocklists.recordLastJA3("203.0.113.96", "e7d705a3286e19ea42f587b344ee6865");
    // At the sweep the JA4 is 24 h 1 s old and goes, while the JA3 is 1 h 1 s old and stays.
    clock.advance(1h + 1s);
    blocklists.sweepExpired();
    EXPECT_EQ(blocklists.lastJA4ForIP("203.0.113.95"), "");
    EXPECT_EQ(blocklists.lastJA3ForIP("203.0.113.96"), "e7d705a3286e19ea42f587b344ee6865");

    for (size_t i = 0; i < EventPipeline::kEventTypes + 10; ++i)
        pipeline.processEvent(event("203.0.113.97", "80", "T" + std::to_string(i)));
    const auto counts = pipeline.eventCountsByType();
    EXPECT_EQ(counts.size(), EventPipeline::kEventTypes + 1);
    EXPECT_EQ(counts.at("other"), 10u);
}

}  // namespace
}  // namespace vg::testing
