/*
 * Tests TrustStore, which scores mesh peers, turns their ban reports into bans through a node
 * port, and saves trust records. Each test builds a Trust harness holding a manual clock, a config
 * with two configured peers, an enforcement mode and a FakeTrustNode that records ban and allow
 * requests, so scores, levels and outcomes can be checked exactly. A report goes through
 * handleRemoteReport: the source's score is updated with decay and a latency factor, and its level
 * decides whether the ban is applied at once, held pending until another source agrees, or only
 * observed. Applied bans credit their sources and expired pending entries penalise them; other
 * tests cover address keys, the authoritative list, snapshots, threads and reopening the database.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "core/shutdown.hpp"
#include "fingerprint/tls_fingerprint.hpp"
#include "mesh/trust.hpp"
#include "store/database.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"
#include "unit/mesh/trust_fakes.hpp"

using namespace vg;
using namespace std::chrono_literals;
using vgtest::FakeTrustNode;

namespace {

// Peers A and B are configured (start at 35); C is not (starts at 10).
const std::string A = "198.51.100.10:9000";
const std::string B = "198.51.100.11:9000";
const std::string C = "198.51.100.12:9000";
// The address reported in most tests; banned() checks it by default.
const std::string kBad = "203.0.113.66";

// Harness connecting a TrustStore to its own config, mode, fake node and clock; store is declared
// last so it is built after every member passed to its constructor.
struct Trust {
    ManualClock clock;
    ConfigStore config;
    EnforcementMode mode;
    FakeTrustNode node;
    TrustStore store;

    // After the store is built, the config gets a bare address, a URL form of B and an empty
    // entry, and the mode is set to enforce. db defaults to null for tests that store nothing.
    explicit Trust(Database* db = nullptr) : store(config, mode, db, node, clock) {
        config.update([](Config& c) {
            c.mesh.peers = {"198.51.100.10", "https://198.51.100.11:9000/", ""};
            c.bind_ip = "198.51.100.1";
            c.mesh_port = "9000";
        });
        mode.SetMode(kEnforceMode);
    }
    // Builds a report for ip with a fixed reason and an optional ja4.
    BanSignal signal(const std::string& ip = kBad, const std::string& ja4 = "") {
        BanSignal s;
        s.ip = ip;
        s.reason = "trap touch";
        s.ja4 = ja4;
        return s;
    }
    // A report delivered with no observed_at: latency factor 1.0.
    void report(const std::string& peer, const std::string& ip = kBad, const std::string& ja4 = "") {
        store.handleRemoteReport(peer, kZeroTime, signal(ip, ja4));
    }
    // getOrCreateTrust creates a record on first read, so an unknown peer reads as its starting
    // score.
    double score(const std::string& peer) { return store.getOrCreateTrust(peer).Score; }
    // True when the fake recorded an applied ban for ip; refused outcomes never enter bans.
    bool banned(const std::string& ip = kBad) const { return node.bans.count(ip) > 0; }
};

}  // namespace

TEST(TrustKeys, NormalizePeerAddrKeepsThePort) {
    const std::pair<const char*, const char*> cases[] = {
        {"  ", ""},
        {"10.0.0.5", "10.0.0.5:9000"},
        {"10.0.0.5:7000", "10.0.0.5:7000"},
        {" https://node.example:9443/api/mesh ", "node.example:9443"},
        {"https://node.example/x", "node.example:9000"},
        // IPv6: bare as the mesh keys it, whether written bare or bracketed with port 9000.
        {"2001:db8::1", "2001:db8::1"},
        {"[2001:db8::1]:9000", "2001:db8::1"},
        {"https://[2001:db8::1]:9000/mesh", "2001:db8::1"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"[2001:DB8::1]:7000", "[2001:db8::1]:7000"},
        {"[::ffff:10.0.0.5]:9000", "10.0.0.5:9000"},
    };
    // A bare host gains port 9000, and the scheme and path of a URL are dropped. IPv6 is
    // lower-cased, and port 9000 makes its key bare while other ports keep brackets. An
    // IPv4-mapped IPv6 address becomes plain IPv4.
    for (auto [in, want] : cases) EXPECT_EQ(normalizePeerAddr(in), want) << in;
    // Keeps first-seen order across both lists and drops repeats.
    EXPECT_EQ(mergePeers({"a", "b", "a"}, {"c", "b"}), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TrustScore, StartLevelsAndThresholds) {
    Trust t;
    // Configured peers start at 35 whether given bare or as a URL; other peers start at 10.
    EXPECT_EQ(t.score(A), 35);
    EXPECT_EQ(t.score("https://198.51.100.11:9000"), 35);
    EXPECT_EQ(t.score(C), 10);
    EXPECT_EQ(t.store.trustLevelOf(A), kTrustFederated);
    EXPECT_EQ(t.store.trustLevelOf(C), kTrustUntrusted);

    // Thresholds are inclusive lower bounds: below 25 is level 0, 25 up to just under 50 is level
    // 1, and 50 or more is level 2.
    const std::pair<double, int> levels[] = {{0, 0}, {24.999, 0}, {25, 1}, {49.999, 1}, {50, 2}, {100, 2}};
    for (auto [score, level] : levels) EXPECT_EQ(t.store.trustLevel(PeerTrust{C, score}), level) << score;

    // Listing a peer as authoritative gives level 3 whatever its score, even 0; the URL-form entry
    // still matches C.
    t.config.update([](Config& c) { c.mesh.authoritative_peers = {"https://198.51.100.12/"}; });
    EXPECT_EQ(t.store.trustLevel(PeerTrust{C, 0}), kTrustAuthoritative);
}

TEST(TrustScore, LatencyFactorAtItsBounds) {
    Trust t;
    const TimePoint now = t.clock.now();
    // Delivery within 100 ms gives 1.1, within 1 s gives 1.0, and anything older gives 0.9; the
    // zero time and future times give the neutral 1.0.
    const std::pair<TimePoint, double> cases[] = {
        {kZeroTime, 1.0},          {now, 1.1}, {now - 100ms, 1.1}, {now - 101ms, 1.0},
        {now - 1s, 1.0},           {now - 1001ms, 0.9}, {now - 30s, 0.9},
        {now + 5s, 1.0},  // a time in the future proves no speed
    };
    for (auto [at, want] : cases) EXPECT_EQ(t.store.latencyScore(at), want);

    // A configured peer's first report: 0.8 × 35 + 0.2 × 100 × 0 (no confirmations), times the factor.
    const std::pair<TimePoint, double> first[] = {{now - 50ms, 30.8}, {kZeroTime, 28}, {now - 2s, 25.2}};
    // For example 0.8 × 35 = 28; × 1.1 gives 30.8 and × 0.9 gives 25.2, both still at level 1, so
    // the ban waits as pending rather than being applied.
    for (auto [at, want] : first) {
        Trust fresh;
        fresh.store.handleRemoteReport(A, at, fresh.signal());
        EXPECT_NEAR(fresh.score(A), want, 1e-9);
        EXPECT_EQ(fresh.store.getOrCreateTrust(A).Total, 1);
        EXPECT_FALSE(fresh.banned());
        EXPECT_EQ(fresh.store.pendingPeers(kBad), std::vector<std::string>{A});
    }
}

TEST(TrustScore, DecayAppliesBeforeAChangeNotOnReading) {
    Trust t;
    t.store.setTrustLevel(C, 2);
    // Thirty days pass with no change to C.
    t.clock.advance(24h * 30);
    EXPECT_EQ(t.score(C), 60);  // reading does not decay

    // 60 × e^(−0.9) ≈ 24.394, then one confirmation with no reports (ratio 0.5).
    t.store.updateTrustOnValidity({C}, true);
    // The +10 is 0.2 × 100 × 0.5, added to 0.8 times the decayed score.
    EXPECT_NEAR(t.score(C), 0.8 * 24.3941 + 10, 1e-3);

    // Half a day is a fraction of a day, not zero.
    Trust h;
    h.store.setTrustLevel(C, 3);
    h.clock.advance(12h);
    h.store.updateTrustOnValidity({C}, false);
    // 12 h counts as 0.5 day, so the decay is e^(−0.03 × 0.5) = e^(−0.015), the same daily rate as
    // the 30-day case (0.9 / 30).
    EXPECT_NEAR(h.score(C), 0.8 * 100 * std::exp(-0.015) + 10, 1e-9);
    EXPECT_EQ(h.store.getOrCreateTrust(C).Invalid, 1);
}

TEST(TrustScore, SetTrustLevelSetsScoreAndKeepsCounts) {
    Trust t;
    t.report(A);
    t.store.updateTrustOnValidity({A}, false);
    const PeerTrust before = t.store.getOrCreateTrust(A);
    // Levels 0 to 3 set scores of 0, 30, 60 and 100; out-of-range levels such as 7 and −1 give
    // 100.
    const std::pair<int, double> cases[] = {{0, 0}, {1, 30}, {2, 60}, {3, 100}, {7, 100}, {-1, 100}};
    for (auto [level, want] : cases) {
        t.store.setTrustLevel(A, level);
        const PeerTrust p = t.store.getOrCreateTrust(A);
        EXPECT_EQ(p.Score, want) << level;
        // Every level change leaves Total, Valid and Invalid as they were.
        EXPECT_EQ(std::tie(p.Total, p.Valid, p.Invalid), std::tie(before.Total, before.Valid, before.Invalid));
    }
    // A score of 100 alone is level 2: level 3 is the authoritative list.
    EXPECT_EQ(t.store.trustLevelOf(A), kTrustTrusted);
}

// What one report does to a peer with no history, by the level it was set to.
TEST(RemoteReport, ByLevelOfAFreshPeer) {
    struct Row {
        const char* name;
        int setLevel;
        bool authoritative;
        double scoreAfter;
        bool bannedAtOnce;
        bool pending;
    };
    const Row rows[] = {
        // 10 → 8 on the report, then the applied ban credits it: 0.8 × 8 + 0.2 × 100 × 1/1.
        {"authoritative", -1, true, 26.4, true, false},
        {"level 3 score, not listed", 3, false, 84, true, false},
        // 0.8 × 60 + 0 = 48: the report drops the peer to level 1 before its level is taken.
        {"level 2", 2, false, 48, false, true},
        {"level 1", 1, false, 24, false, false},
        {"level 0", 0, false, 0, false, false},
    };
    // Each row gets a fresh harness; setLevel −1 leaves C at its starting 10.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Trust t;
        vgtest::LogCapture logs;
        if (r.authoritative) t.config.update([](Config& c) { c.mesh.authoritative_peers = {"198.51.100.12"}; });
        if (r.setLevel >= 0) t.store.setTrustLevel(C, r.setLevel);
        // The report scales the score by 0.8 before the level is read. Level 3's 100 becomes 80,
        // and the applied ban adds 20 to reach 84. Level 1's 30 becomes 24, below 25, so the peer
        // is only observed.
        t.report(C);
        EXPECT_NEAR(t.score(C), r.scoreAfter, 1e-9);
        EXPECT_EQ(t.banned(), r.bannedAtOnce);
        EXPECT_EQ(t.store.pendingFor(kBad).has_value(), r.pending);
        // Every report counts as one mesh threat, whatever becomes of it.
        EXPECT_EQ(t.store.meshThreatCount(), 1u);
        if (!r.bannedAtOnce && !r.pending) {
            EXPECT_TRUE(logs.contains("[MESH][BTL] L0 observe only peer=" + C + " ip=" + kBad));
        }
    }
}

TEST(RemoteReport, AddressThatDoesNotNormaliseIsNotCounted) {
    Trust t;
    t.report(A, "");
    t.report(A, "   ");
    // An empty or blank ip is dropped before anything is counted, including the source's Total.
    EXPECT_EQ(t.store.meshThreatCount(), 0u);
    EXPECT_EQ(t.store.getOrCreateTrust(A).Total, 0);
}

TEST(RemoteReport, AppliedBanReachesEveryTableWithTheModeTime) {
    // The ban TTL follows the mode: 60 s, 5 h, 24 h, and 300 s for an unknown mode value.
    const std::pair<int, std::chrono::seconds> modes[] = {
        {kTestMode, 60s}, {kEnforceMode, 5h}, {kLockdownMode, 24h}, {9, 300s}};
    for (auto [mode, ttl] : modes) {
        Trust t;
        vgtest::LogCapture logs;
        t.mode.SetMode(mode);
        t.store.setTrustLevel(C, 3);
        t.store.handleRemoteReport(C, kZeroTime, [&] {
            // The ip is trimmed, the ja4 is stored lower-cased, and the ja3 is stored as
            // normalizeJA3Key gives it.
            BanSignal s = t.signal(" 203.0.113.66 ", "T13D1516H2_8DAAF6152771_E5627EFA2AB1");
            s.ja3 = "769,47-53,0-10,23,0";
            return s;
        }());
        // Exactly one request reaches the node.
        ASSERT_EQ(t.node.requests.size(), 1u);
        const RemoteBanRequest& r = t.node.bans.at(kBad);
        EXPECT_EQ(r.ip, kBad);
        EXPECT_EQ(r.ttl, ttl);
        EXPECT_EQ(r.origin, RemoteBanOrigin::Mesh);
        EXPECT_EQ(r.sources, std::set<std::string>{C});
        EXPECT_EQ(r.meta, (BanMeta{"t13d1516h2_8daaf6152771_e5627efa2ab1", normalizeJA3Key("769,47-53,0-10,23,0"),
                                   "trap touch", "REMOTE_MESH"}));
        EXPECT_EQ(t.store.getOrCreateTrust(C).Valid, 1);
        EXPECT_TRUE(logs.contains("[MESH][BTL] remote ban applied ip=" + kBad + " reason=trap touch"));
    }
}

TEST(RemoteReport, TwoLevelOneSourcesWithinTheWindowCorroborate) {
    Trust t;
    t.report(A, kBad, "t13d_first");
    // 599 s is still within the 600 s corroboration window.
    t.clock.advance(599s);
    EXPECT_FALSE(t.banned());
    t.report(B, kBad, "t13d_second");
    ASSERT_TRUE(t.banned());
    EXPECT_EQ(t.node.bans.at(kBad).sources, (std::set<std::string>{A, B}));
    EXPECT_EQ(t.node.bans.at(kBad).meta.ja4, "t13d_first");  // the pending entry's fingerprint
    EXPECT_FALSE(t.store.pendingFor(kBad).has_value());
    for (const auto& p : {A, B}) {
        EXPECT_EQ(t.store.getOrCreateTrust(p).Valid, 1) << p;
        EXPECT_EQ(t.store.getOrCreateTrust(p).Total, 1) << p;
    }
    // 28 → 0.8 × 28 + 0.2 × 100 × 1/1 = 42.4
    EXPECT_NEAR(t.score(B), 42.4, 1e-9);
}

TEST(RemoteReport, OneSourceTwiceOrALevelZeroSecondDoesNotCorroborate) {
    Trust t;
    // Fast deliveries keep A at level 1 over both reports (30.8, then about 27.1).
    t.store.handleRemoteReport(A, t.clock.now(), t.signal());
    t.store.handleRemoteReport(A, t.clock.now(), t.signal());
    EXPECT_EQ(t.store.trustLevelOf(A), kTrustFederated);
    EXPECT_FALSE(t.banned());
    // A repeat from the same source adds no second source and bans nothing.
    EXPECT_EQ(t.store.pendingPeers(kBad), std::vector<std::string>{A});

    Trust u;
    u.report(A);
    u.report(C);  // level 0: observed only, not a source
    EXPECT_FALSE(u.banned());
    EXPECT_EQ(u.store.pendingPeers(kBad), std::vector<std::string>{A});
}

TEST(RemoteReport, OneCertificateFromTwoAddressesIsOneSource) {
    Trust t;  // A and B both level 1
    // With a certificate identity given, sources are counted by identity, so one identity at two
    // addresses is one source; both addresses are still listed as pending.
    t.store.handleRemoteReport(A, "cert-member", kZeroTime, t.signal());
    t.store.handleRemoteReport(B, "cert-member", kZeroTime, t.signal());
    EXPECT_FALSE(t.banned());
    EXPECT_EQ(t.store.pendingPeers(kBad), (std::vector<std::string>{A, B}));

    Trust u;  // the same two addresses, each with a certificate of its own
    u.store.handleRemoteReport(A, "cert-a", kZeroTime, u.signal());
    u.store.handleRemoteReport(B, "cert-b", kZeroTime, u.signal());
    EXPECT_TRUE(u.banned());
}

TEST(RemoteReport, PeerFedTablesAreCapped) {
    Trust t;
    // Fills the table up to its cap with distinct keys.
    for (size_t i = 0; i < kMaxTrustRecords; ++i)
        t.store.getOrCreateTrust("2001:db8::" + std::to_string(i) + ":9000");
    EXPECT_EQ(t.store.trustRecordCount(), kMaxTrustRecords);
    // A new source is still judged (level 0 from its scratch record) but adds no key.
    t.report("192.0.2.200:9000");
    EXPECT_EQ(t.store.trustRecordCount(), kMaxTrustRecords);
    EXPECT_FALSE(t.banned());
    // Removing a record frees one slot.
    t.store.removeTrust("2001:db8::1:9000");
    EXPECT_EQ(t.store.trustRecordCount(), kMaxTrustRecords - 1);
}

TEST(RemoteReport, LevelTwoReportSettlesAPendingEntryCreditingItsSources) {
    Trust t;
    t.report(A);
    t.store.setTrustLevel(C, 3);
    // A level 3 report applies the ban at once and takes over the pending entry, so A becomes a
    // source too and is credited.
    t.report(C);
    ASSERT_TRUE(t.banned());
    EXPECT_EQ(t.node.bans.at(kBad).sources, (std::set<std::string>{A, C}));
    EXPECT_EQ(t.store.getOrCreateTrust(A).Valid, 1);
    EXPECT_EQ(t.store.getOrCreateTrust(C).Valid, 1);
    EXPECT_FALSE(t.store.pendingFor(kBad).has_value());
}

TEST(RemoteReport, ExpiryAfterTheWindowPenalisesEverySourceOncePerEntry) {
    Trust t;
    t.report(A, "203.0.113.1");
    t.report(B, "203.0.113.1");  // corroborated at once: banned, not pending
    t.report(A, "203.0.113.2");
    t.clock.advance(1s);
    // This entry starts one second later, so it outlives the first one by that second.
    t.report(A, "203.0.113.3");
    const double before = t.score(A);
    t.clock.advance(599s);
    t.store.expirePending();  // 600 s is not more than 600 s
    EXPECT_TRUE(t.store.pendingFor("203.0.113.2").has_value());
    t.clock.advance(1ms);
    // 1 ms past 600 s the first entry expires: A gains one Invalid and its score drops.
    t.store.expirePending();
    EXPECT_FALSE(t.store.pendingFor("203.0.113.2").has_value());
    EXPECT_TRUE(t.store.pendingFor("203.0.113.3").has_value());
    EXPECT_EQ(t.store.getOrCreateTrust(A).Invalid, 1);
    EXPECT_LT(t.score(A), before);
    t.clock.advance(1s);
    // The second entry's expiry adds a second Invalid to A; B, whose only report was corroborated
    // into a ban, is never penalised.
    t.store.expirePending();
    EXPECT_EQ(t.store.getOrCreateTrust(A).Invalid, 2);
    EXPECT_EQ(t.store.getOrCreateTrust(B).Invalid, 0);
    // Only the corroborated address was ever banned.
    EXPECT_EQ(t.node.bans.size(), 1u);
}

TEST(RemoteReport, ProtectedAddressesAreNeverBanned) {
    Trust t;
    vgtest::LogCapture logs;
    // Because the store checks isProtectedAddress itself, no request reaches applyRemoteBan, even
    // though the fake would answer Protected.
    t.node.protectedAddrs = {kBad};
    t.store.setTrustLevel(C, 3);
    t.report(C);
    t.report(A);
    t.report(B);
    EXPECT_FALSE(t.banned());
    EXPECT_TRUE(t.node.requests.empty()) << "refused before the ban engine is asked";
    EXPECT_FALSE(t.store.pendingFor(kBad).has_value());
    // A refused ban credits no source.
    EXPECT_EQ(t.store.getOrCreateTrust(C).Valid, 0);
    // Each of the three reports logs exactly one refusal.
    EXPECT_EQ(logs.withPrefix("[MESH][BTL] remote ban refused for protected address").size(), 3u);

    // The exchange path too.
    EXPECT_FALSE(t.store.applyRemoteBanWithTTL(kBad, "feed", {}, "", "", 0s, "REMOTE_EXCHANGE"));
    EXPECT_TRUE(t.node.bans.empty());
}

TEST(RemoteReport, ExchangeBanWithoutPeersAndDefaultTTL) {
    Trust t;
    t.mode.SetMode(kLockdownMode);
    // A TTL of 0 takes the mode's default, 24 h in lockdown; with no sources given, none are
    // recorded.
    EXPECT_TRUE(t.store.applyRemoteBanWithTTL(kBad, "feed", {}, "", "", 0s, "REMOTE_EXCHANGE"));
    EXPECT_EQ(t.node.bans.at(kBad).ttl, 24h);
    EXPECT_TRUE(t.node.bans.at(kBad).sources.empty());
    EXPECT_EQ(t.node.bans.at(kBad).meta.category, "REMOTE_EXCHANGE");
    EXPECT_TRUE(t.node.bans.at(kBad).meta.ja4.empty());
    // Blank source entries are dropped rather than kept as empty peers, and the snapshot check
    // shows no record with an empty key was made.
    EXPECT_TRUE(t.store.applyRemoteBanWithTTL(kBad, "feed", {" ", ""}, "", "", 90s, "REMOTE_EXCHANGE"));
    EXPECT_EQ(t.node.bans.at(kBad).ttl, 90s);
    EXPECT_TRUE(t.node.bans.at(kBad).sources.empty());
    for (const auto& v : t.store.trustSnapshot()) EXPECT_FALSE(v.peer.empty());
}

// Only a ban the engine applied proves its sources right; every refusal is logged as such.
TEST(RemoteReport, SourcesGainOnlyWhenTheEngineAppliedTheBan) {
    const std::pair<RemoteBanOutcome, const char*> refusals[] = {
        {RemoteBanOutcome::NotAnAddress, "[MESH][BTL] remote ban refused, not a single address ip=" },
        {RemoteBanOutcome::Protected, "[MESH][BTL] remote ban refused for protected address ip="},
        {RemoteBanOutcome::QuotaFull, "[MESH][BTL] remote ban refused, remote bans hold their share of the ban map ip="},
    };
    for (auto [outcome, line] : refusals) {
        Trust t;
        vgtest::LogCapture logs;
        t.node.outcome = outcome;
        t.store.setTrustLevel(C, 3);
        t.report(C);
        // The node is asked once; for any answer other than Applied, C gains no Valid.
        EXPECT_EQ(t.node.requests.size(), 1u);
        EXPECT_FALSE(t.banned());
        EXPECT_EQ(t.store.getOrCreateTrust(C).Valid, 0) << remoteBanOutcomeName(outcome);
        EXPECT_TRUE(logs.contains(line + kBad)) << line;
        // A direct call also returns false when the node refuses.
        EXPECT_FALSE(t.store.applyRemoteBanWithTTL(kBad, "feed", {C}, "", "", 60s, "REMOTE_MESH"));
    }
    // A peer's text reaches the log cleaned: no forged line.
    Trust t;
    vgtest::LogCapture logs;
    t.store.setTrustLevel(C, 3);
    // The newline in the reason is logged as a space, so peer text cannot start a log line of its
    // own.
    EXPECT_TRUE(t.store.applyRemoteBanWithTTL(kBad, "x\n[BAN] forged", {C}, "", "", 60s, "REMOTE_MESH"));
    EXPECT_TRUE(logs.contains("[MESH][BTL] remote ban applied ip=" + kBad + " reason=x [BAN] forged"));
}

// Reports, expiry and snapshots from several threads at once: no lock order can deadlock
// (the test would hang) and no report is lost.
TEST(RemoteReport, ConcurrentReportsKeepEveryCount) {
    Trust t;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; ++n)
        threads.emplace_back([&, n] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string ip = "203.0.113." + std::to_string(i % 250);
                // Odd-numbered threads report from A and even-numbered ones from B, over 250
                // addresses; 4 × 200 = 800 reports must all be counted.
                t.store.handleRemoteReport(n % 2 ? A : B, kZeroTime, t.signal(ip));
                if (i % 50 == 0) {
                    // Expiry and snapshots run between reports so several lock paths cross.
                    t.store.expirePending();
                    t.store.trustSnapshot();
                }
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(t.store.meshThreatCount(), 4u * kPerThread);
    EXPECT_EQ(t.store.getOrCreateTrust(A).Total + t.store.getOrCreateTrust(B).Total, 4 * kPerThread);
}

TEST(RemoteAllow, OnlyAnAuthoritativePeerLiftsABan) {
    Trust t;
    vgtest::LogCapture logs;
    t.store.setTrustLevel(C, 3);  // score 100, not listed
    // A score of 100 is not enough; only a peer on the authoritative list can lift a ban.
    t.store.handleRemoteAllowReport(C, kBad, "false positive", kZeroTime, 0s);
    EXPECT_TRUE(t.node.allows.empty());
    EXPECT_TRUE(logs.contains("[MESH][BTL] ignore allow from non-authoritative peer=" + C + " ip=" + kBad));
    EXPECT_EQ(t.store.getOrCreateTrust(C).Total, 1);  // still counted as a report

    t.config.update([](Config& c) { c.mesh.authoritative_peers = {"198.51.100.12:9000"}; });
    // The ip is trimmed before allowIP is called, and the TTL of 0 is passed on unchanged.
    t.store.handleRemoteAllowReport(C, " 203.0.113.66 ", "false positive", kZeroTime, 0s);
    ASSERT_EQ(t.node.allows.size(), 1u);
    EXPECT_EQ(t.node.allows[0].ip, kBad);
    EXPECT_EQ(t.node.allows[0].ttl, 0s);  // the node's allowIP turns 0 into 24 hours
    EXPECT_EQ(t.store.getOrCreateTrust(C).Valid, 1);

    // An empty ip still raises Total but sends nothing to the node.
    t.store.handleRemoteAllowReport(C, "", "x", kZeroTime, 0s);
    EXPECT_EQ(t.store.getOrCreateTrust(C).Total, 2);
}

TEST(TrustRecords, SurviveAReopenOfTheDatabase) {
    vgtest::TempDir dir;
    PeerTrust written;
    TimePoint reportedAt;
    {
        Database db;
        ASSERT_TRUE(db.initDB(dir / "vellgrid.db").isOk());
        Trust t(&db);
        // Records reach the database through the row writer; what it has not written when
        // the signal comes is written before it returns.
        ShutdownSignal shutdown;
        // Runs until shutdown is triggered, then writes what is still queued before returning.
        std::thread writer([&] { t.store.startTrustRowWriter(shutdown); });
        // A sub-second step, so the stored LastReport, cut to whole seconds, differs from the
        // clock's nanosecond value.
        t.clock.advance(1234567ns);
        t.report(A);
        t.store.updateTrustOnValidity({A}, true);
        written = t.store.getOrCreateTrust(A);
        reportedAt = t.clock.now();
        shutdown.trigger();
        writer.join();
        // Nothing is left queued once the writer has returned.
        EXPECT_EQ(t.store.pendingTrustRows(), 0u);
        db.close();
    }
    Database db;
    ASSERT_TRUE(db.initDB(dir / "vellgrid.db").isOk());
    Trust t(&db);
    t.store.initTrustStore();
    // Loading twice must neither fail nor double the stored counts, which are compared below.
    t.store.initTrustStore();
    const PeerTrust read = t.store.getOrCreateTrust(A);
    EXPECT_EQ(read.Score, written.Score);
    EXPECT_EQ(std::tie(read.Total, read.Valid, read.Invalid), std::tie(written.Total, written.Valid, written.Invalid));
    // LastReport comes back at whole-second precision.
    EXPECT_EQ(read.LastReport, std::chrono::floor<std::chrono::seconds>(reportedAt));
}

TEST(TrustRecords, SnapshotSeedsConfiguredAndActivePeers) {
    Trust t;
    // A peer the node reports as active but that is not configured.
    t.node.active = {"198.51.100.20:9000"};
    t.report(C);
    auto views = t.store.trustSnapshot();
    std::map<std::string, TrustView> byPeer;
    for (auto& v : views) byPeer[v.peer] = v;
    // A and B because they are configured, C because it reported, plus the active peer; the empty
    // configured entry adds none.
    ASSERT_EQ(byPeer.size(), 4u);
    EXPECT_EQ(byPeer.at(A).level, "FEDERATED");
    EXPECT_EQ(byPeer.at(A).last_report, "");
    // An unconfigured active peer starts at 10.
    EXPECT_EQ(byPeer.at("198.51.100.20:9000").score, 10);
    EXPECT_FALSE(byPeer.at(C).last_report.empty());
    // The field order and an empty last_report for a peer that has never reported.
    EXPECT_EQ(encodeTrustView(byPeer.at(A)),
              R"({"peer":"198.51.100.10:9000","score":35,"level":"FEDERATED","total":0,"valid":0,"invalid":0,"last_report":""})");
}

TEST(AuthoritativeList, AddRemoveAndLocal) {
    Trust t;
    // With a wildcard bind, being local depends on the advertised address.
    t.config.update([](Config& c) { c.bind_ip = "0.0.0.0"; });
    t.node.advertised = "198.51.100.1";
    EXPECT_FALSE(t.store.isLocalAuthoritative());
    // The entry is stored in its normalised form, so the next add matches it and saves nothing.
    t.store.addAuthoritativePeer(" https://198.51.100.1/ ");
    t.store.addAuthoritativePeer("198.51.100.1:9000");  // already listed: no second entry, no save
    EXPECT_EQ(t.config.get()->mesh.authoritative_peers, std::vector<std::string>{"198.51.100.1:9000"});
    EXPECT_EQ(t.node.saves, 1);
    EXPECT_TRUE(t.store.isLocalAuthoritative());

    t.config.update([](Config& c) { c.mesh.authoritative_peers.push_back("198.51.100.11"); });
    // Removal matches by normalised key, so the bare address removes its :9000 entry.
    t.store.removeAuthoritativePeer("198.51.100.1");
    EXPECT_EQ(t.config.get()->mesh.authoritative_peers, std::vector<std::string>{"198.51.100.11"});
    t.store.removeAuthoritativePeer("198.51.100.99");  // nothing removed, nothing written
    // One save for the add and one for the removal that took effect.
    EXPECT_EQ(t.node.saves, 2);
    // B, listed bare, is authoritative.
    EXPECT_EQ(t.store.trustLevelOf(B), kTrustAuthoritative);
    EXPECT_FALSE(t.store.isLocalAuthoritative());
}

// The node is authoritative when the address it heartbeats as is listed, whatever it binds to.
TEST(AuthoritativeList, LocalByTheAdvertisedAddress) {
    struct Case {
        const char *bind, *advertised, *meshPort, *listed;
        bool local;
    } cases[] = {
        {"0.0.0.0", "198.51.100.1", "9000", "198.51.100.1:9000", true},
        {"0.0.0.0", "198.51.100.1", "9000", "0.0.0.0:9000", false},
        {"::", "2001:db8::1", "9000", "[2001:db8::1]:9000", true},
        {"::", "2001:db8::1", "9000", "2001:db8::1", true},
        {"::", "2001:db8::1", "9000", "[::]:9000", false},
        {"198.51.100.1", "198.51.100.1", "9443", "198.51.100.1:9443", true},
        {"198.51.100.1", "198.51.100.1", "9443", "198.51.100.1", true},
    };
    for (const auto& k : cases) {
        Trust t;
        t.config.update([&](Config& c) {
            c.bind_ip = k.bind;
            c.mesh_port = k.meshPort;
            c.mesh.authoritative_peers = {k.listed};
        });
        t.node.advertised = k.advertised;
        EXPECT_EQ(t.store.isLocalAuthoritative(), k.local) << k.bind << " " << k.advertised << " " << k.listed;
    }
}
