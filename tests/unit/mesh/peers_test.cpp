/*
 * Tests peer key normalization and the PeerTables store. IPv4 and host addresses map to host:9000
 * whatever their port, IPv6 maps to its compressed lowercase host with no port, and IPv4-mapped
 * IPv6 maps to the IPv4 form. PeerTables holds active and known peers, heartbeat stats,
 * capabilities and certificates under caps. Reads such as PeerCount run a cleanup against the
 * injected clock that drops entries older than 80 seconds.
 */
#include <gtest/gtest.h>
#include <algorithm>

#include <tuple>

#include <limits>

#include "mesh/peers.hpp"

using namespace vg;
using namespace std::chrono_literals;

TEST(PeerKeys, NormalizeTables) {
    const std::pair<const char*, const char*> peer[] = {
        {"10.0.0.5:7000", "10.0.0.5:9000"}, {"10.0.0.5", "10.0.0.5:9000"}, {" 10.0.0.5:9000\n", "10.0.0.5:9000"},
        {"", ":9000"}, {":7000", ":9000"}, {"node.example:443", "node.example:9000"}, {"[2001:db8::1]:7000", "2001:db8::1"},
        {"2001:db8::1", "2001:db8::1"}, {"[2001:db8::1]", "2001:db8::1"}, {"host:", "host:9000"},
        {"[2001:DB8:0::1]:9000", "2001:db8::1"}, {"::ffff:10.0.0.5", "10.0.0.5:9000"}, {"[::ffff:10.0.0.5]:7000", "10.0.0.5:9000"},
    };
    // Every IPv4 or host entry here ends in :9000 whatever port it came with, including an empty
    // input or a trailing colon.
    for (auto [in, want] : peer) EXPECT_EQ(normalizePeer(in), want) << in;

    const std::pair<const char*, const char*> host[] = {
        {"[2001:db8::1]:9000", "2001:db8::1"}, {"[2001:db8::1]", "2001:db8::1"}, {" 2001:db8::1 ", "2001:db8::1"},
        {"2001:0db8::0001", "2001:db8::1"},    {"10.0.0.5:9000", "10.0.0.5"},    {"10.0.0.5", "10.0.0.5"},
        {"node.example:9000", "node.example"}, {"[::ffff:10.0.0.5]:9000", "10.0.0.5"}, {"", ""},
    };
    // peerHost strips spaces, brackets and the port, and writes IPv6 in its compressed form.
    for (auto [in, want] : host) EXPECT_EQ(peerHost(in), want) << in;

    struct Req {
        const char *addr, *remote, *want;
    };
    const Req req[] = {
        {"0.0.0.0:9000", "198.51.100.7:51234", "198.51.100.7:9000"},
        {"[::]:9000", "198.51.100.7:51234", "198.51.100.7:9000"},
        {":7000", "198.51.100.7:51234", "198.51.100.7:9000"},
        {"0.0.0.0:9000", "garbage", "0.0.0.0:9000"},
        {"198.51.100.8:7443", "198.51.100.7:1", "198.51.100.8:9000"},
        {"198.51.100.8", "198.51.100.7:1", "198.51.100.8:9000"},
        {"  ", "198.51.100.7:1", ""},
        {"0.0.0.0:9000", "[2001:db8::7]:4000", "2001:db8::7"},
        {"[2001:db8::8]:9000", "198.51.100.7:1", "2001:db8::8"},
        {"0.0.0.0:9000", "[::ffff:198.51.100.7]:4000", "198.51.100.7:9000"},
        {"", "[::ffff:198.51.100.7]:4000", ""},
    };
    // A wildcard or missing host takes the request's remote host, and an unparseable remote keeps
    // the address as sent. A blank address gives an empty string, and a named host keeps itself
    // with port 9000.
    for (const auto& r : req) EXPECT_EQ(normalizeAddrFromReq(r.addr, r.remote), r.want) << r.addr << " from " << r.remote;

    // The connection's remote address, as a dual-stack listener reports it.
    const std::tuple<const char*, const char*, const char*> remote[] = {
        {"[::ffff:198.51.100.7]:4000", "198.51.100.7", "198.51.100.7:9000"},
        {"198.51.100.7:4000", "198.51.100.7", "198.51.100.7:9000"},
        {"[2001:db8:0::7]:4000", "2001:db8::7", "2001:db8::7"},
        {"garbage", "", ":9000"},
    };
    // An unparseable remote gives an empty host, yet its key is still :9000.
    for (auto [in, host, key] : remote) {
        EXPECT_EQ(remotePeerHost(in), host) << in;
        EXPECT_EQ(remotePeerKey(in), key) << in;
    }

    // The first argument wins unless it is a wildcard, in which case the second is used. IPv4
    // results end in :9000 whatever port is passed.
    EXPECT_EQ(selfAddr("198.51.100.2", "0.0.0.0", 9443), "198.51.100.2:9000");
    EXPECT_EQ(selfAddr("0.0.0.0", "203.0.113.4", 9000), "203.0.113.4:9000");
    EXPECT_EQ(selfAddr("::", "203.0.113.4", 9000), "203.0.113.4:9000");
    EXPECT_EQ(selfAddr("", "", 9000), ":9000");
    // An IPv6 host is bracketed before the port is added, not read as a longer address.
    EXPECT_EQ(selfAddr("2001:db8::1", "::", 9000), "2001:db8::1");
    EXPECT_EQ(selfAddr("::", "2001:db8::2", 9443), "2001:db8::2");
}

class Tables : public ::testing::Test {
protected:
    ManualClock clock;
    std::vector<std::string> observed;
    // observed is declared before tables, so it already exists when the hook first runs.
    PeerTables tables{clock, [this](const std::string& key, const PeerCapability&) {
                          observed.push_back(key);
                          tables.KnownPeerCount();  // the hook runs with the mutex released
                      }};
};

TEST_F(Tables, ActiveAndKnownAgeOutAfter80Seconds) {
    const TimePoint t0 = clock.now();
    tables.addKnownPeer("198.51.100.3:7000", t0);
    tables.setPeer("198.51.100.4", t0);
    tables.recordHeartbeat("198.51.100.5:9000", {}, HeartbeatStats{3, 2, 0, {}});
    // setPeer and recordHeartbeat make a peer active, while addKnownPeer makes it only known. This
    // gives 2 active and 3 known peers.
    EXPECT_EQ(tables.PeerCount(), 2u);
    EXPECT_EQ(tables.KnownPeers(), (std::vector<std::string>{"198.51.100.3:9000", "198.51.100.4:9000", "198.51.100.5:9000"}));
    // Only recordHeartbeat fires the hook, with the normalized key.
    EXPECT_EQ(observed, std::vector<std::string>{"198.51.100.5:9000"});

    clock.advance(60s);
    tables.addKnownPeer("198.51.100.3", clock.now());  // first-recorded time kept
    tables.setPeer("198.51.100.4", clock.now());        // refreshed
    EXPECT_EQ(tables.KnownPeerStats().at("198.51.100.3:9000"), t0);

    clock.advance(21s);  // 81 s after t0: .3 (known only) and .5 (silent) age out, .4 stays
    EXPECT_EQ(tables.PeerCount(), 1u);
    EXPECT_EQ(tables.PeerStats().count("198.51.100.4:9000"), 1u);
    EXPECT_TRUE(tables.PeerStatsDetailed().empty());  // .5's statistics went with it
    // .5 was active until this cleanup; its known entry is older than 80 s too, so it goes now.
    EXPECT_EQ(tables.KnownPeers(), (std::vector<std::string>{"198.51.100.4:9000"}));

    clock.advance(59s);  // .4 was last seen at t0+60
    EXPECT_EQ(tables.PeerCount(), 1u);  // exactly 80 s is not "more than"
    clock.advance(1s);
    EXPECT_EQ(tables.PeerCount(), 0u);
}

TEST_F(Tables, BroadcastKeysDoNotCleanUp) {
    tables.setPeer("198.51.100.4", clock.now());
    clock.advance(81s);
    // ActivePeerKeys still returns the stale entry because it does no cleanup. PeerCount does
    // clean up, after which the key is gone.
    EXPECT_EQ(tables.ActivePeerKeys().size(), 1u);
    EXPECT_EQ(tables.PeerCount(), 0u);
    EXPECT_TRUE(tables.ActivePeerKeys().empty());
}

TEST_F(Tables, SurfaceRuleAndTotal) {
    tables.recordHeartbeat("198.51.100.5", {}, HeartbeatStats{3, 2, 0, {"198.51.100.5"}});
    tables.recordHeartbeat("198.51.100.6", {}, HeartbeatStats{4, 1, 10, {}});  // sender's surface kept
    tables.recordHeartbeat("198.51.100.7", {}, HeartbeatStats{0, 5, 0, {}});
    tables.recordHeartbeat("198.51.100.8", {}, std::nullopt);
    auto detailed = tables.PeerStatsDetailed();
    // A sent surface of 0 stores the product 3 * 2 = 6, a nonzero surface of 10 is kept, and 0 * 5
    // = 0. With no stats the total is 6 + 10 + 0 + 0 = 16.
    EXPECT_EQ(detailed.at("198.51.100.5:9000").Stats.surface, 6);
    EXPECT_EQ(detailed.at("198.51.100.5:9000").Stats.ips, std::vector<std::string>{"198.51.100.5"});
    EXPECT_EQ(detailed.at("198.51.100.7:9000").Stats.surface, 0);
    EXPECT_EQ(tables.SurfaceTotal(), 16);
    // setPeer refreshes LastSeen but keeps the statistics.
    clock.advance(5s);
    tables.setPeer("198.51.100.5:9000", clock.now());
    EXPECT_EQ(tables.PeerStatsDetailed().at("198.51.100.5:9000").LastSeen, clock.now());
    EXPECT_EQ(tables.PeerStatsDetailed().at("198.51.100.5:9000").Stats.surface, 6);
}

// Heartbeat figures are whatever a peer sends: products and sums saturate, never wrap, and
// the total is never negative.
TEST_F(Tables, PeerFiguresSaturateInsteadOfWrapping) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        const char* what;
        std::vector<HeartbeatStats> beats;  // one peer each
        std::vector<int64_t> stored;        // surface kept per peer
        int64_t total;
    };
    // 3037000500 squared exceeds 2^63 - 1, and products and sums clamp at kMax. A negative factor
    // stores 0, and a negative sent surface is stored but adds nothing.
    const Case cases[] = {
        {"product past 2^63", {{3'037'000'500, 3'037'000'500, 0, {}}}, {kMax}, kMax},
        {"product of 2^32 and 2^32", {{int64_t{1} << 32, int64_t{1} << 32, 0, {}}}, {kMax}, kMax},
        {"largest traps once", {{kMax, 1, 0, {}}}, {kMax}, kMax},
        {"sum past 2^63",
         {{1, 1, kMax / 2 + 1, {}}, {1, 1, kMax / 2 + 1, {}}},
         {kMax / 2 + 1, kMax / 2 + 1},
         kMax},
        {"saturated product plus more", {{kMax, 2, 0, {}}, {2, 3, 0, {}}}, {kMax, 6}, kMax},
        {"negative figures count nothing", {{-5, 3, 0, {}}, {4, -1, 0, {}}, {0, 1, -7, {}}}, {0, 0, -7}, 0},
    };
    for (const auto& c : cases) {
        // A fresh table with no hook for each case, sharing the fixture clock.
        PeerTables t(clock);
        for (size_t i = 0; i < c.beats.size(); ++i)
            t.recordHeartbeat("198.51.100." + std::to_string(10 + i), {}, c.beats[i]);
        auto detailed = t.PeerStatsDetailed();
        for (size_t i = 0; i < c.stored.size(); ++i)
            EXPECT_EQ(detailed.at("198.51.100." + std::to_string(10 + i) + ":9000").Stats.surface,
                      c.stored[i])
                << c.what << " peer " << i;
        EXPECT_EQ(t.SurfaceTotal(), c.total) << c.what;
    }
}

TEST_F(Tables, RemoveKeepsStatsAndCapsClearDropsAll) {
    PeerCapability cap;
    cap.node_id = "node_x";
    tables.recordHeartbeat("198.51.100.5", cap, HeartbeatStats{1, 1, 1, {}});
    tables.RemovePeer("198.51.100.5:4444");
    EXPECT_EQ(tables.PeerCount(), 0u);
    EXPECT_EQ(tables.KnownPeerCount(), 0u);
    EXPECT_EQ(tables.SurfaceTotal(), 1);
    ASSERT_TRUE(tables.capabilityOf("198.51.100.5").has_value());
    tables.ClearPeerState();
    EXPECT_EQ(tables.SurfaceTotal(), 0);
    EXPECT_FALSE(tables.capabilityOf("198.51.100.5").has_value());
}

TEST_F(Tables, KeysAreCappedAndCapabilitiesGoWithTheirPeer) {
    // A sender cycling through addresses cannot grow the tables past the cap.
    for (size_t i = 0; i < kMaxPeerKeys + 10; ++i) {
        PeerCapability cap;
        cap.node_id = "node_" + std::to_string(i);
        tables.recordHeartbeat("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                                   std::to_string(i % 256),
                               cap, std::nullopt);
    }
    EXPECT_EQ(tables.KnownPeerCount(), kMaxPeerKeys);
    EXPECT_EQ(tables.PeerCount(), kMaxPeerKeys);
    EXPECT_FALSE(tables.capabilityOf("10.0.16.5").has_value());  // beyond the cap: not recorded

    clock.advance(81s);  // all age out: room again, and their capabilities are gone
    tables.recordHeartbeat("198.51.100.5", {}, std::nullopt);
    // The cleanup removed every aged entry, so the new peer is the only known one.
    EXPECT_EQ(tables.KnownPeerCount(), 1u);
    EXPECT_FALSE(tables.capabilityOf("10.0.0.1").has_value());
}

TEST_F(Tables, CertificatesPerPeerAreCappedAndAge) {
    for (int i = 0; i < 10; ++i) {
        // Ten certificates one second apart. Only the newest kMaxCertsPerPeer remain, with the
        // oldest dropped first.
        tables.recordCertificate("198.51.100.5", "cert" + std::to_string(i));
        clock.advance(1s);
    }
    auto certs = tables.certificatesOf("198.51.100.5:9000");
    EXPECT_EQ(certs.size(), kMaxCertsPerPeer);
    EXPECT_EQ(std::count(certs.begin(), certs.end(), "cert0"), 0);  // the oldest went first
    EXPECT_EQ(std::count(certs.begin(), certs.end(), "cert9"), 1);
    tables.recordCertificate("198.51.100.5", "");  // no certificate, nothing to remember
    // Lookups by host and by host:9000 reach the same list.
    EXPECT_EQ(tables.certificatesOf("198.51.100.5").size(), kMaxCertsPerPeer);
    // Past kPeerCertMaxAge even the newest certificate is too old, so the next cleanup removes
    // them all.
    clock.advance(kPeerCertMaxAge + 1s);
    tables.PeerCount();  // a cleanup
    EXPECT_TRUE(tables.certificatesOf("198.51.100.5").empty());
}
