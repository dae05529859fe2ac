/*
 * Tests the console's peer view. It covers display address normalization, ban counts per source
 * peer, state by age, the merging of contacted, known and reported addresses, and the JSON form.
 * peerSnapshot takes a PeerSnapshotInput holding the contacted and known tables, optional detailed
 * stats and ban counts, and returns one PeerView per displayed address.
 */
#include <gtest/gtest.h>

#include "mesh/peer_view.hpp"

using namespace vg;
using namespace std::chrono_literals;

namespace {

// A fixed instant, so every age is an exact difference.
const TimePoint kNow = TimePoint(std::chrono::seconds(1'800'000'000));

// Linear search that returns null when the address is absent, which the tests use to show that a
// peer is hidden.
const PeerView* find(const std::vector<PeerView>& v, const std::string& addr) {
    for (const auto& p : v)
        if (p.address == addr) return &p;
    return nullptr;
}

}  // namespace

TEST(PeerView, ConsoleAddressForms) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://10.0.0.5:9000/mesh", "10.0.0.5:9000"},
        {"10.0.0.5", "10.0.0.5:9000"},
        {"  10.0.0.5:7443 ", "10.0.0.5:7443"},
        {"fe80::1", "[fe80::1]:9000"},
        {"[2001:db8::1]:9443", "[2001:db8::1]:9443"},
        {"0.0.0.0:9000", ""},
        {"[::]:9000", ""},
        {":9000", ""},
        {"", ""},
        {"https://node.example/x/y", "node.example:9000"},
    };
    // A missing port becomes 9000 and IPv6 is bracketed. Wildcard or empty hosts give an empty
    // string.
    for (auto [in, want] : cases) EXPECT_EQ(normalizePeerAddrUI(in), want) << in;
}

TEST(PeerView, BanCountsSkipExpiredAndUnaddressedSources) {
    std::map<std::string, TimePoint> bans = {
        {"198.51.100.1", kNow + 1h}, {"198.51.100.2", kNow + 1s}, {"198.51.100.3", kNow},  // the last expires now
        {"198.51.100.4", kNow + 1h},                                                       // no sources recorded
    };
    std::map<std::string, std::set<std::string>> sources = {
        {"198.51.100.1", {"10.0.0.5:9000", "2001:db8::9"}},
        {"198.51.100.2", {"10.0.0.5:9000", "0.0.0.0:9000"}},
        {"198.51.100.3", {"10.0.0.5:9000"}},
    };
    auto counts = peerBanCounts(bans, sources, kNow);
    EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"10.0.0.5:9000", 2}, {"[2001:db8::9]:9000", 1}}));
}

TEST(PeerView, StatesByAge) {
    struct Case {
        std::chrono::seconds age;
        const char* state;
        bool healthy;
    };
    // Under 60 s is online and healthy, 60 to 79 s is warning, and 80 s or more is offline. Only
    // online is healthy.
    const Case cases[] = {{0s, "online", true}, {59s, "online", true}, {60s, "warning", false},
                          {79s, "warning", false}, {80s, "offline", false}, {3600s, "offline", false}};
    for (const auto& c : cases) {
        PeerSnapshotInput in;
        in.now = kNow;
        in.contacted = {{"198.51.100.9:9000", kNow - c.age}};
        in.known = in.contacted;  // every contacted peer is also known
        auto v = peerSnapshot(in);
        ASSERT_EQ(v.size(), 1u) << c.age.count();
        EXPECT_EQ(v[0].state, c.state) << c.age.count();
        EXPECT_EQ(v[0].healthy, c.healthy) << c.age.count();
        EXPECT_EQ(v[0].ageS, c.age.count());
    }
}

TEST(PeerView, KnownButNotContactedOnlyWhileRecent) {
    PeerSnapshotInput in;
    in.now = kNow;
    in.known = {{"198.51.100.10:9000", kNow - 80s}, {"198.51.100.11:9000", kNow - 61s},
                {"198.51.100.12:9000", kNow - 1500ms}};
    auto v = peerSnapshot(in);
    // The known-only entry at 80 s is dropped rather than shown as offline, while the one at 61 s
    // still shows as warning.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(find(v, "198.51.100.10:9000"), nullptr);
    EXPECT_EQ(find(v, "198.51.100.11:9000")->state, "warning");
    EXPECT_EQ(find(v, "198.51.100.12:9000")->ageS, 1);  // truncated
    EXPECT_TRUE(find(v, "198.51.100.12:9000")->healthy);
}

TEST(PeerView, ReportedAddressesReplaceThePeerKeyAndOwnAddressIsHidden) {
    PeerSnapshotInput in;
    in.now = kNow;
    in.advertiseAddr = "203.0.113.1";
    in.meshPort = 9443;
    in.contacted = {{"10.0.0.5:9000", kNow - 5s},
                    {"10.0.0.6:9000", kNow - 5s},
                    {"203.0.113.1:9443", kNow}};  // this node, as a peer relayed it
    in.known = {{"10.0.0.5:9000", kNow - 70s}, {"10.0.0.7:9000", kNow - 10s}};
    PeerStats s5;
    s5.Stats.ips = {" 198.51.100.20 ", "", "0.0.0.0", "::", "2001:db8::20", "203.0.113.1"};
    PeerStats s6;
    s6.Stats.ips = {"0.0.0.0"};  // nothing usable: the peer shows under its own key
    in.detailed = {{"10.0.0.5:9000", s5}, {"10.0.0.6:9000", s6}};
    in.banCounts = {{"198.51.100.20:9443", 3}, {"10.0.0.6:9000", 1}, {"10.0.0.5:9000", 7}};

    auto v = peerSnapshot(in);
    std::set<std::string> addrs;
    for (const auto& p : v) addrs.insert(p.address);
    EXPECT_EQ(addrs, (std::set<std::string>{"198.51.100.20:9443", "[2001:db8::20]:9443", "10.0.0.6:9000",
                                            "10.0.0.7:9000"}));
    EXPECT_EQ(v.size(), addrs.size()) << "no address twice";
    // Ban counts are looked up by displayed address, and the age comes from the contact time of
    // the peer whose key was replaced.
    EXPECT_EQ(find(v, "198.51.100.20:9443")->bans, 3);
    EXPECT_EQ(find(v, "198.51.100.20:9443")->ageS, 5);
    EXPECT_EQ(find(v, "10.0.0.6:9000")->bans, 1);
    EXPECT_EQ(find(v, "10.0.0.7:9000")->bans, 0);
}

TEST(PeerView, JsonKeysInOrderAndNullWithoutMesh) {
    PeerView p{"[2001:db8::1]:9000", TimePoint(std::chrono::seconds(0)), 79, false, 2, "warning"};
    std::string json = encodePeerViews(std::vector<PeerView>{p});
    auto pos = [&](const char* k) { return json.find(std::string("\"") + k + "\":"); };
    const char* order[] = {"address", "last_seen", "age_s", "healthy", "bans", "state"};
    for (size_t i = 1; i < std::size(order); ++i) EXPECT_LT(pos(order[i - 1]), pos(order[i])) << json;
    EXPECT_NE(json.find("\"age_s\":79,\"healthy\":false,\"bans\":2,\"state\":\"warning\""), std::string::npos) << json;
    EXPECT_EQ(json.find('.'), std::string::npos) << "no fractional seconds: " << json;
    // No mesh encodes as null, while an empty mesh encodes as an empty array.
    EXPECT_EQ(encodePeerViews(std::nullopt), "null");
    EXPECT_EQ(encodePeerViews(std::vector<PeerView>{}), "[]");
}
