// The XDP program on crafted frames: verdicts, ring-buffer records and scan tracking.
#include <functional>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "filter_harness.hpp"

namespace vg::test {
namespace {

// Sources as SetUp leaves them: kBanned and kBanned6 are only banned, kBannedAllowed and kAllowed6
// are banned and also covered by the allowlist (the /32 and 2001:db8:a::/48), and the clean ones
// are in neither.
constexpr const char* kBanned = "192.0.2.66";
constexpr const char* kBannedAllowed = "192.0.2.77";
constexpr const char* kClean = "198.51.100.5";
constexpr const char* kDst = "203.0.113.1";
constexpr const char* kBanned6 = "2001:db8::66";
constexpr const char* kAllowed6 = "2001:db8:a::1";
constexpr const char* kClean6 = "2001:db8:1::5";
constexpr const char* kDst6 = "2001:db8:ffff::1";

// Expected record contents. action and reason are compared as plain numbers: the cases use 1, 1
// for a banned drop and 0, 0 for a reported pass.
struct Expect {
    uint8_t proto, action, reason;
    uint16_t port;
};

// verdict is the XDP code the run must return; a nullopt event means the run must yield no record
// at all.
struct Case {
    std::string name;
    Bytes frame;
    int verdict;
    std::optional<Expect> event;  // nullopt: no record at all
};

class ProgramTest : public ::testing::Test {
protected:
    // Logging is captured into a no-op only while the allowlist syncs, then the capture is cleared
    // again. Every address banned here stays banned for the whole test.
    void SetUp() override {
        VG_REQUIRE_ROOT();
        ASSERT_TRUE(h.setUp());
        EXPECT_TRUE(h.filter.banIP(kBanned).isOk());
        EXPECT_TRUE(h.filter.banIP(kBannedAllowed).isOk());
        EXPECT_TRUE(h.filter.banIP(kBanned6).isOk());
        EXPECT_TRUE(h.filter.banIP(kAllowed6).isOk());
        Logger::setCapture([](const std::string&) {});
        h.filter.syncWhitelist({std::string(kBannedAllowed) + "/32", "2001:db8:a::/48"});
        Logger::setCapture({});
    }

    // Checks every field of a record against the frame's addresses and the expectation.
    static void checkEvent(const FilterEvent& e, const Expect& x, const Bytes& frame, const RunResult& r) {
        // The record's timestamp must fall between the harness's readings taken before and after
        // the run.
        EXPECT_GE(e.ts, r.before);
        EXPECT_LE(e.ts, r.after);
        // None of the cases expects a source port in a record, so it must always be 0.
        EXPECT_EQ(e.src_port, 0);
        EXPECT_EQ(e.dst_port, x.port);
        EXPECT_EQ(e.proto, x.proto);
        EXPECT_EQ(e.action, x.action);
        EXPECT_EQ(e.reason, x.reason);
        Bytes zero16(16, 0);
        // The EtherType sits at bytes 12–13 of the Ethernet header; 0x0800 selects the IPv4 layout
        // and anything else is read as IPv6.
        uint16_t ethertype = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
        if (ethertype == 0x0800) {
            uint32_t s, d;
            // IPv4 source and destination sit at offsets 12 and 16 of the IP header behind the
            // 14-byte Ethernet header. They are copied raw, so they are compared in network byte
            // order.
            std::memcpy(&s, &frame[14 + 12], 4);
            std::memcpy(&d, &frame[14 + 16], 4);
            EXPECT_EQ(e.src_ip, s);
            EXPECT_EQ(e.dst_ip, d);
            EXPECT_EQ(Bytes(e.src_ip6, e.src_ip6 + 16), zero16);
            EXPECT_EQ(Bytes(e.dst_ip6, e.dst_ip6 + 16), zero16);
        } else {
            EXPECT_EQ(e.src_ip, 0u);
            EXPECT_EQ(e.dst_ip, 0u);
            EXPECT_EQ(Bytes(e.src_ip6, e.src_ip6 + 16), Bytes(&frame[14 + 8], &frame[14 + 24]));
            EXPECT_EQ(Bytes(e.dst_ip6, e.dst_ip6 + 16), Bytes(&frame[14 + 24], &frame[14 + 40]));
        }
    }

    // A non-zero err means the harness could not run the program, which stops this case. Otherwise
    // the verdict is checked and then exactly zero or one record, as the case expects.
    void runCase(const Case& c) {
        SCOPED_TRACE(c.name);
        RunResult r = h.run(c.frame);
        ASSERT_EQ(r.err, 0);
        EXPECT_EQ(r.verdict, c.verdict);
        if (!c.event) {
            EXPECT_TRUE(r.events.empty());
            return;
        }
        ASSERT_EQ(r.events.size(), 1u);
        checkEvent(r.events[0], *c.event, c.frame, r);
    }

    FilterHarness h;
};

TEST_F(ProgramTest, VerdictsAndRecords) {
    h.resetSampling(1);  // report every passing packet
    // A banned TCP drop is reported with port 0, never with the real destination port.
    const Expect drop6{6, 1, 1, 0};
    // Frames the program does not parse as plain IPv4 or IPv6 pass with no record, even from a
    // banned source: ARP, VLAN-tagged frames, and too-short or invalid headers. Clean traffic is
    // reported with its port only when the whole transport header is present. IHL 7 puts UDP at 14
    // + 28. A length byte of 1 means (1+2)*4 = 12 bytes for AH and (1+1)*8 = 16 for Destination
    // Options. Seven extension headers still reach the port; an eighth leaves only the protocol.
    const std::vector<Case> cases = {
        {"ARP passes unreported", arpFrame(), XDP_PASS_CODE, std::nullopt},
        {"VLAN-tagged IPv4 from a banned source passes unreported",
         vlanFrame(ipv4(kBanned, kDst, 6, tcp(22))), XDP_PASS_CODE, std::nullopt},
        {"IPv4 shorter than its fixed header", truncated(v4Frame(kBanned, kDst, 6, {}), 14 + 19), XDP_PASS_CODE,
         std::nullopt},
        {"IHL 4 from a banned source passes unchecked", v4Frame(kBanned, kDst, 6, tcp(22), 4), XDP_PASS_CODE,
         std::nullopt},
        {"IHL 15 with the header cut short", truncated(v4Frame(kBanned, kDst, 6, {}, 15), 14 + 40), XDP_PASS_CODE, std::nullopt},
        {"banned and allowlisted: allowlist wins", v4Frame(kBannedAllowed, kDst, 6, tcp(22)), XDP_PASS_CODE,
         std::nullopt},
        {"banned TCP SYN dropped, reported without port", v4Frame(kBanned, kDst, 6, tcp(22)), XDP_DROP_CODE, drop6},
        {"banned UDP dropped with its protocol", v4Frame(kBanned, kDst, 17, udp(53)), XDP_DROP_CODE,
         Expect{17, 1, 1, 0}},
        {"clean TCP reported with its port", v4Frame(kClean, kDst, 6, tcp(443)), XDP_PASS_CODE,
         Expect{6, 0, 0, 443}},
        {"clean UDP reported with its port", v4Frame(kClean, kDst, 17, udp(53)), XDP_PASS_CODE,
         Expect{17, 0, 0, 53}},
        {"IPv4 options: port read behind the longer header", v4Frame(kClean, kDst, 17, udp(5060), 7),
         XDP_PASS_CODE, Expect{17, 0, 0, 5060}},
        {"TCP header cut short: protocol kept, port 0", v4Frame(kClean, kDst, 6, Bytes(10, 0)), XDP_PASS_CODE,
         Expect{6, 0, 0, 0}},
        {"ICMP has no port", v4Frame(kClean, kDst, 1, Bytes(8, 0)), XDP_PASS_CODE, Expect{1, 0, 0, 0}},
        {"IPv6 banned source dropped", v6Frame(kBanned6, kDst6, 17, udp(53)), XDP_DROP_CODE, Expect{17, 1, 1, 0}},
        {"IPv6 banned and allowlisted passes unreported", v6Frame(kAllowed6, kDst6, 17, udp(53)), XDP_PASS_CODE,
         std::nullopt},
        {"IPv6 Hop-by-Hop then UDP 53", v6Frame(kClean6, kDst6, 0, cat({ext6(17, 0, 8), udp(53)})), XDP_PASS_CODE,
         Expect{17, 0, 0, 53}},
        {"ICMPv6 echo", v6Frame(kClean6, kDst6, 58, Bytes{128, 0, 0, 0, 0, 1, 0, 1}), XDP_PASS_CODE,
         Expect{58, 0, 0, 0}},
        {"Routing header running past the frame end", v6Frame(kClean6, kDst6, 43, ext6(6, 4, 16)), XDP_PASS_CODE,
         Expect{43, 0, 0, 0}},
        {"Authentication Header counts 4-byte units plus 2",
         v6Frame(kClean6, kDst6, 51, cat({ext6(6, 1, 12), tcp(80)})), XDP_PASS_CODE, Expect{6, 0, 0, 80}},
        {"Fragment header is 8 bytes whatever its second byte",
         v6Frame(kClean6, kDst6, 44, cat({ext6(17, 0xff, 8), udp(123)})), XDP_PASS_CODE, Expect{17, 0, 0, 123}},
        {"Destination Options of 16 bytes then TCP",
         v6Frame(kClean6, kDst6, 60, cat({ext6(6, 1, 16), tcp(8443)})), XDP_PASS_CODE, Expect{6, 0, 0, 8443}},
        {"No Next Header", v6Frame(kClean6, kDst6, 59, {}), XDP_PASS_CODE, Expect{59, 0, 0, 0}},
        {"seven extension headers then TCP: port found",
         v6Frame(kClean6, kDst6, 60,
                 cat({ext6(60, 0, 8), ext6(60, 0, 8), ext6(60, 0, 8), ext6(60, 0, 8), ext6(60, 0, 8),
                      ext6(60, 0, 8), ext6(6, 0, 8), tcp(25)})),
         XDP_PASS_CODE, Expect{6, 0, 0, 25}},
        {"eight extension headers then TCP: protocol only",
         v6Frame(kClean6, kDst6, 60,
                 cat({ext6(60, 0, 8), ext6(60, 0, 8), ext6(60, 0, 8), ext6(60, 0, 8), ext6(60, 0, 8),
                      ext6(60, 0, 8), ext6(60, 0, 8), ext6(6, 0, 8), tcp(25)})),
         XDP_PASS_CODE, Expect{6, 0, 0, 0}},
    };
    // Every case runs against the same loaded program and maps. Sampling is 1, so every passing
    // packet with a record is reported.
    for (const auto& c : cases) runCase(c);
}

// Every cut of a frame: short of the network header the frame passes silently; beyond it a
// banned source is dropped and any other reported with the right protocol, and the port is
// only ever the real one, when the whole transport header is present.
TEST_F(ProgramTest, TruncationNeverYieldsWrongPort) {
    // Rate 1 makes every clean pass produce a record, so a missing record at any cut is a failure.
    h.resetSampling(1);
    // clean and banned are the same frame except for the source address.
    struct Shape {
        std::string name;
        Bytes clean, banned;
        // 34 = 14 Ethernet + 20 IPv4 header; 54 = 14 + 40 for the fixed IPv6 header.
        size_t l3End;  // where the network header ends
        // protocol reported for a frame cut at len (len >= l3End)
        std::function<uint8_t(size_t)> protoAt;
        // The port a record must carry only when the frame is not cut at all.
        uint16_t port;
    };
    // Hop-by-Hop occupies bytes 54–61, Destination Options 62–77 and TCP starts at 78. This gives
    // the protoAt steps: 0 below 62, 60 below 78, then 6.
    const Bytes v6Chain = cat({ext6(60, 0, 8), ext6(6, 1, 16), tcp(2222)});
    const std::vector<Shape> shapes = {
        {"IPv4 TCP", v4Frame(kClean, kDst, 6, tcp(8080)), v4Frame(kBanned, kDst, 6, tcp(8080)), 34,
         [](size_t) { return uint8_t{6}; }, 8080},
        {"IPv4 UDP", v4Frame(kClean, kDst, 17, udp(5353)), v4Frame(kBanned, kDst, 17, udp(5353)), 34,
         [](size_t) { return uint8_t{17}; }, 5353},
        {"IPv6 Hop-by-Hop, Destination Options, TCP", v6Frame(kClean6, kDst6, 0, v6Chain),
         v6Frame(kBanned6, kDst6, 0, v6Chain), 54,
         [](size_t len) { return uint8_t(len < 62 ? 0 : len < 78 ? 60 : 6); }, 2222},
    };
    for (const auto& s : shapes) {
        // Every length from a bare Ethernet header up to the full frame is tried.
        for (size_t len = 14; len <= s.clean.size(); ++len) {
            SCOPED_TRACE(s.name + " cut at " + std::to_string(len));
            RunResult clean = h.run(truncated(s.clean, len));
            RunResult banned = h.run(truncated(s.banned, len));
            ASSERT_EQ(clean.err, 0);
            ASSERT_EQ(banned.err, 0);
            EXPECT_EQ(clean.verdict, XDP_PASS_CODE);
            // Until the network header is complete, even the banned source passes and neither
            // frame is reported.
            if (len < s.l3End) {
                EXPECT_EQ(banned.verdict, XDP_PASS_CODE);
                EXPECT_TRUE(clean.events.empty());
                EXPECT_TRUE(banned.events.empty());
                continue;
            }
            // Once the network header is whole, the ban applies. The drop record carries port 0 at
            // every length.
            EXPECT_EQ(banned.verdict, XDP_DROP_CODE);
            ASSERT_EQ(banned.events.size(), 1u);
            EXPECT_EQ(banned.events[0].dst_port, 0);
            ASSERT_EQ(clean.events.size(), 1u);
            EXPECT_EQ(clean.events[0].proto, s.protoAt(len));
            // Any cut short of the full frame must report port 0, never a port read from partial
            // bytes.
            EXPECT_EQ(clean.events[0].dst_port, len == s.clean.size() ? s.port : 0);
        }
    }
}

TEST_F(ProgramTest, SamplingEveryNthPassPerCpu) {
    struct Rate {
        uint32_t configured;
        std::vector<uint16_t> reportedOf20;  // which of ports 1..20 produce a record
    };
    // Rate 4 reports every fourth pass starting with the first. Configured 0 reports ports 1 and
    // 17, one in sixteen starting from the first. Rate 1 reports all twenty.
    for (const Rate& r : {Rate{4, {1, 5, 9, 13, 17}}, Rate{0, {1, 17}}, Rate{1, {}}}) {
        SCOPED_TRACE("rate " + std::to_string(r.configured));
        h.resetSampling(r.configured);
        std::vector<uint16_t> reported;
        // The ports are distinct, so the sequence of reported ports shows exactly which passes
        // were sampled.
        for (uint16_t port = 1; port <= 20; ++port) {
            RunResult res = h.run(v4Frame(kClean, kDst, 17, udp(port)));
            for (const auto& e : res.events) reported.push_back(e.dst_port);
        }
        std::vector<uint16_t> want = r.reportedOf20;
        // The list for rate 1 is built here instead of written out in the table.
        if (r.configured == 1)
            for (uint16_t p = 1; p <= 20; ++p) want.push_back(p);
        EXPECT_EQ(reported, want);
    }
}

TEST_F(ProgramTest, ScanTrackingKeepsFirst32DistinctPorts) {
    // Scan state is read straight from the harness, not from records, so the sampling rate does
    // not affect what is checked.
    h.resetSampling(1000);
    const char* src = "198.51.100.40";
    // The ports are 1000..1039, each followed by a repeat of 1000. On the first pass both packets
    // are port 1000. Only 1000..1031 fit in the 32 slots, and 1032..1039 are dropped from
    // tracking.
    for (uint16_t i = 0; i < 40; ++i) {
        h.run(v4Frame(src, kDst, 6, tcp(static_cast<uint16_t>(1000 + i))));
        h.run(v4Frame(src, kDst, 6, tcp(1000)));  // repeats take no slot
    }
    // scanState returns false when the source has no entry, so each ASSERT here also checks that
    // an entry exists.
    ScanState st{};
    ASSERT_TRUE(h.scanState(src, st));
    EXPECT_EQ(st.count, 32);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(st.ports[i], 1000 + i) << "slot " << i;

    // Port 0 (no full transport header) matches an empty slot, so it never takes one, while a
    // new source starts with the port of its first packet.
    const char* fresh = "198.51.100.41";
    h.run(v4Frame(fresh, kDst, 17, udp(161)));
    // A 4-byte TCP payload is shorter than a TCP header, so this packet's port is 0 and it adds no
    // slot. That keeps the count at 2.
    h.run(v4Frame(fresh, kDst, 6, Bytes(4, 0)));
    h.run(v4Frame(fresh, kDst, 17, udp(162)));
    ASSERT_TRUE(h.scanState(fresh, st));
    EXPECT_EQ(st.count, 2);
    EXPECT_EQ(st.ports[0], 161);
    EXPECT_EQ(st.ports[1], 162);

    // Banned and allowlisted sources are never tracked.
    h.run(v4Frame(kBanned, kDst, 6, tcp(22)));
    h.run(v4Frame(kBannedAllowed, kDst, 6, tcp(22)));
    EXPECT_FALSE(h.scanState(kBanned, st));
    EXPECT_FALSE(h.scanState(kBannedAllowed, st));
}

}  // namespace
}  // namespace vg::test
