// The screen's tables: exact rows, shortening, ordering and colours.
#include <gtest/gtest.h>

#include "tui/terminal_console.hpp"
#include "tui/tui_format.hpp"

namespace vg::tui {
namespace {

using console::TrapView;

// Each sample maps to one of eight block characters by sample*7/max, truncated, so the largest
// sample always gets the full block. For {2, 4} that is 14/4 = 3, the fourth block, and 28/4 = 7,
// the full block. An empty series prints a single dash, and an all-zero series prints the lowest
// block for each sample.
TEST(Sparkline, ScalesToTheLargestSample) {
    struct Case {
        std::vector<int64_t> in;
        std::string out;
    } cases[] = {
        {{}, "-"},
        {{0, 0, 0}, "\u2581\u2581\u2581"},
        {{2, 4}, "\u2584\u2588"},
        {{1, 7, 14}, "\u2581\u2584\u2588"},  // 1/14*7 truncates to 0, 7/14*7 = 3.5 to 3
    };
    // The streamed size names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(sparkline(c.in), c.out) << c.in.size();
}

// Builds a view whose status string follows the precedence the rows are checked against: watchdog
// wins over everything, then a disabled trap reads "off", then a running one reads "listening",
// and anything left is "error".
TrapView trap(bool enabled, bool watchdog, bool running, const std::string& proto = "tcp") {
    TrapView v;
    v.enabled = enabled;
    v.watchdog = watchdog;
    v.running = running;
    v.proto = proto;
    v.status = watchdog ? "watchdog" : !enabled ? "off" : running ? "listening" : "error";
    return v;
}

// The columns are the port after a colon, padded to four characters and never cut; a service
// label, with unknown ports shown as CUSTOM; the protocol; and the flags EN, WD, E+W for both, or
// - for neither. Last comes the status, coloured green for listening, red for error and 256-colour
// 208 for watchdog, while a disabled trap shows a plain uncoloured OFF.
TEST(TrapRow, FlagsStatusColoursAndServiceLabels) {
    struct Case {
        std::string port;
        TrapView view;
        std::string row;
    } cases[] = {
        {"2222", trap(true, false, true), ":2222  CUSTOM      tcp   EN         \33[32mlistening\33[0m"},
        {"8080", trap(true, false, true), ":8080  HTTP-ALT    tcp   EN         \33[32mlistening\33[0m"},
        {"23", trap(false, true, false), ":23    TELNET      tcp   WD         \33[38;5;208mwatchdog\33[0m"},
        {"22", trap(true, false, false), ":22    SSH         tcp   EN         \33[31merror\33[0m"},
        {"53", trap(true, true, true, "udp"), ":53    DNS         udp   E+W        \33[38;5;208mwatchdog\33[0m"},
        {"6379", trap(false, false, false), ":6379  REDIS       tcp   -          OFF"},
        {"65535", trap(false, false, false), ":65535  CUSTOM      tcp   -          OFF"},  // padded, never cut
    };
    // formatTrapCompact looks the port up in the map it is given, so each case passes a one-entry
    // map holding just that trap.
    for (const auto& c : cases) EXPECT_EQ(formatTrapCompact(c.port, {{c.port, c.view}}), c.row) << c.port;
}

// A std::map sorts "x1" after the digit keys, so the first check shows that trapRows reorders rows
// rather than following key order.
TEST(TrapRow, RowsInNumericPortOrderWithNonNumbersFirst) {
    std::map<std::string, TrapView> traps{{"8080", trap(true, false, true)},
                                          {"22", trap(true, false, true)},
                                          {"x1", trap(false, false, false)},
                                          {"443", trap(true, false, true)}};
    const std::string rows = trapRows(traps);
    // The trailing space keeps ":22" from matching inside a longer port such as ":2222". A port
    // missing from the output gives npos, which fails the ordering checks.
    const auto at = [&](const char* p) { return rows.find(std::string(":") + p + " "); };
    EXPECT_LT(at("x1"), at("22"));
    EXPECT_LT(at("22"), at("443"));
    EXPECT_LT(at("443"), at("8080"));
}

// The IP list is cut to 26 characters, the last three being "...", so it fits its 27-character
// column. An empty mode leaves its column blank, and a missing interface list still prints the
// header.
TEST(IfaceTable, LongAddressListsAreCut) {
    console::IfaceInfo a{"eth0", "10.0.0.1, 10.0.0.2, 10.0.0.3, 10.0.0.4", "enforce", true, true};
    console::IfaceInfo b{"veth1", "192.0.2.7", "", true, false};
    EXPECT_EQ(ifaceTable(std::vector{a, b}),
              "NAME         IP                         STATE  MODE    \n"
              "eth0         10.0.0.1, 10.0.0.2, 10.... up     enforce \n"
              "veth1        192.0.2.7                  up             \n");
    EXPECT_EQ(ifaceTable(std::nullopt), "NAME         IP                         STATE  MODE    \n");
}

TEST(BanTable, EarliestExpiryFirstAndPermanentLast) {
    // TZ is pinned to UTC so the printed times do not depend on the machine's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(banTable({}), "none\n");
    const TimePoint t0(std::chrono::seconds(1'771'545'600));  // 2026-02-20T00:00:00Z
    // Rows sort by expiry rather than by address: the expired entry comes first, the two-hour one
    // next, and the permanent ban, printed as 9999-12-31T23:59:59Z, last.
    std::map<std::string, BanTime> bans{{"198.51.100.1", permanentBanExpiry()},
                                        {"198.51.100.2", t0 + std::chrono::hours(2)},
                                        {"2001:db8::1", t0 - std::chrono::seconds(5)}};  // expired, not swept yet
    EXPECT_EQ(banTable(bans),
              "IP                 EXPIRES                  \n"
              "2001:db8::1        2026-02-19T23:59:55Z     \n"
              "198.51.100.2       2026-02-20T02:00:00Z     \n"
              "198.51.100.1       9999-12-31T23:59:59Z     \n");
}

TEST(PeerTable, MeshStateAgesAndHealth) {
    // Last-seen times are printed in the local zone: 23:59:57 UTC shows as 00:59:57 at UTC+1 and
    // is then cut to 17 characters plus "...".
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const TimePoint now(std::chrono::seconds(1'771'545'600));
    EXPECT_EQ(peerTable(std::nullopt, now), "mesh not running\n");
    EXPECT_EQ(peerTable(std::map<std::string, TimePoint>{}, now), "no peers\n");
    // Ages are truncated to whole seconds, so 31.9 s shows as 31s; 3s counts as healthy and 31s as
    // stale.
    std::map<std::string, TimePoint> peers{{"10.0.0.9:9000", now - std::chrono::milliseconds(31'900)},
                                           {"10.0.0.5:9000", now - std::chrono::seconds(3)}};
    EXPECT_EQ(peerTable(peers, now),
              "PEER                     LAST SEEN            AGE      STATUS  \n"
              "10.0.0.5:9000            2026-02-20T00:59:... 3s       \33[32mhealthy\33[0m\n"
              "10.0.0.9:9000            2026-02-20T00:59:... 31s      \33[31mstale\33[0m\n");
    // Restores UTC so later tests in the same process do not inherit the Berlin zone.
    setenv("TZ", "UTC", 1);
    tzset();
}

// Over-long cells are cut to a fixed length ending in "...": the time to 16 characters plus dots,
// the source to 15, the port to 3, JA3 to 15 and the payload to 17. The 10-character type fills
// its column exactly.
TEST(EventTable, CellsAreShortenedAndLabelled) {
    console::FingerprintLabels labels;
    // Only the JA4 callback knows a label here, so only that cell gets the bullet and label
    // suffix.
    labels.ja4 = [](std::string_view fp) { return fp == "t13d1516h2_8daaf6152771_e5627efa2ab1" ? "curl-impersonate" : ""; };
    labels.ja3 = [](std::string_view) { return std::string(); };
    Event e;
    e.timestamp = "2026-02-20T14:03:07+01:00";
    e.attacker = "2001:db8:ffff:ffff::1234";
    e.target_ip = "198.51.100.1";
    e.target = "1234567";
    e.type = "MESH_INTEL";  // exactly 10: kept
    e.interface = "trap";
    e.ja4 = "t13d1516h2_8daaf6152771_e5627efa2ab1";
    e.ja3 = "0123456789abcdef0123456789abcdef";
    e.payload = "GET /admin HTTP/1.1 Host: x";
    // The copy with an empty timestamp is left out, so the table holds only the header and the one
    // full row.
    Event skipped = e;
    skipped.timestamp = "";
    const std::string table = eventTable({skipped, e}, labels);
    EXPECT_EQ(table,
              "TIME                SRC                DST                PORT   TYPE       IFACE  JA4                "
              "JA3                PAYLOAD             \n"
              "2026-02-20T14:03... 2001:db8:ffff:f... 198.51.100.1       123... MESH_INTEL trap   t13d151...\u2022curl... "
              "0123456789abcde... GET /admin HTTP/1...\n");
    // With every event skipped, the text after the header line reads "no events".
    EXPECT_EQ(eventTable({skipped}, labels).substr(table.find('\n') + 1), "no events\n");
}

// With no label, the fingerprint is kept up to 18 bytes. With a label, the fingerprint is kept up
// to 10 bytes or else cut to 7 plus "...", and the label is kept up to 7 bytes or else cut to 4
// plus "...". Lengths count bytes, so four two-byte characters (8 bytes) are cut to two
// characters.
TEST(FingerprintCell, LabelShorteningCountsBytes) {
    EXPECT_EQ(fingerprintCell("abcdefghijklmnopqr", ""), "abcdefghijklmnopqr");  // 18: kept
    EXPECT_EQ(fingerprintCell("abcdefghij", "bot"), "abcdefghij\u2022bot");
    EXPECT_EQ(fingerprintCell("abcdefghijk", "scanner"), "abcdefg...\u2022scanner");
    EXPECT_EQ(fingerprintCell("abc", "\u00e9\u00e9\u00e9\u00e9"), "abc\u2022\u00e9\u00e9...");  // 8 bytes > 7
}

}  // namespace
}  // namespace vg::tui
