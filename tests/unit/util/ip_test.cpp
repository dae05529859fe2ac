/*
 * Tests IP address parsing, printing, key normalisation and CIDR handling. parseIP returns an
 * empty optional for anything that is not a bare address. toString prints IPv4 dotted, IPv6 in
 * lowercase with leading zeros dropped and one run of zero groups compressed, and IPv4-mapped
 * addresses with a dotted tail. normalizeIPKey builds on sanitizeIPStr and parseIP, and parseCIDR
 * keeps a masked network whose contains() treats mapped addresses as IPv4.
 */
#include "util/ip.hpp"

#include <gtest/gtest.h>

namespace vg {
namespace {

TEST(ParseIP, AcceptsAndPrintsCanonically) {
    struct Case {
        const char* in;
        const char* want;  // toString() of the parsed address
    };
    // "::" replaces only a run of two or more zero groups. In "2001:0:0:1:0:0:0:1" the three-group
    // run is chosen over the earlier two-group one.
    const Case cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"10.0.0.1", "10.0.0.1"},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        // A single zero group is never compressed.
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        // Longest run wins; on a tie the first run wins.
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"0:0:1:0:0:1:0:0", "::1:0:0:1:0:0"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"fe80::abcd:ef01", "fe80::abcd:ef01"},
        {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
        {"::ffff:a01:203", "::ffff:10.1.2.3"},
        {"::10.1.2.3", "::a01:203"},  // IPv4-compatible form is plain IPv6
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
    };
    for (const auto& c : cases) {
        auto a = parseIP(c.in);
        ASSERT_TRUE(a.has_value()) << c.in;
        EXPECT_EQ(a->toString(), c.want) << c.in;
    }
}

TEST(ParseIP, RejectsMalformed) {
    // Refused inputs include leading zeros in a dotted part, surrounding blanks and more than four
    // hex digits in a group. Zone suffixes, brackets and more than one "::" are refused too, as
    // are a "::" that would stand for no groups and dotted tails with the wrong group count.
    const char* bad[] = {
        "",         "1.2.3",        "1.2.3.4.5",     "01.2.3.4",  "1.2.3.04",   "256.1.1.1",
        "1..2.3",   "1.2.3.4 ",     " 1.2.3.4",      "a.b.c.d",   "1.2.3.-1",   "1.2.3.",
        "12345::",  ":::",          "1:2:3:4:5:6:7", "1::2::3",   "1:2:3:4:5:6:7:8:9",
        "::1%eth0", "[::1]",        "fe80::1%1",     "1:2:3:4:5:6:7::8", "1:",  ":1",
        "::ffff:1.2.3.04",          "1:2:3:4:5:6:7:1.2.3.4",     "1.2.3.4::", "host.example",
        "1:2:3:4:5:6:7:8::",        "abcd",
    };
    for (const char* s : bad) EXPECT_FALSE(parseIP(s).has_value()) << s;
}

TEST(IPAddr, UnmapsOnlyMappedForms) {
    auto m = parseIP("::ffff:192.168.1.9");
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->isV4Mapped());
    // unmapped() turns a mapped address into the plain IPv4 address and leaves other addresses
    // unchanged.
    EXPECT_EQ(m->unmapped(), *parseIP("192.168.1.9"));
    auto plain = parseIP("::192.168.1.9");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->isV4Mapped());
    EXPECT_EQ(plain->unmapped(), *plain);
    EXPECT_FALSE(parseIP("1.2.3.4")->isV4Mapped());
}

TEST(SanitizeIP, StripsQuotesBackslashesAndBlanks) {
    // Quotes and backslashes are removed wherever they occur, and blanks only at the ends; an
    // input made only of these characters becomes empty.
    EXPECT_EQ(sanitizeIPStr("  \\\"10.0.0.1\"  "), "10.0.0.1");
    EXPECT_EQ(sanitizeIPStr("\"\" 1.2.3.4 \"\""), "1.2.3.4");
    EXPECT_EQ(sanitizeIPStr("\\\\"), "");
    EXPECT_EQ(sanitizeIPStr("a\\b"), "ab");
}

TEST(NormalizeIPKey, CanonicalKeys) {
    struct Case {
        const char* in;
        const char* want;
    };
    // A parsed address becomes its canonical text, with mapped forms unmapped. Text that does not
    // parse, including a leading-zero quad, is returned as sanitised text rather than rejected.
    const Case cases[] = {
        {"\\\"10.0.0.1\"", "10.0.0.1"},
        {"  ::FFFF:10.1.2.3 ", "10.1.2.3"},
        {"::ffff:a01:203", "10.1.2.3"},
        {"2001:DB8::0:1", "2001:db8::1"},
        {"  not an address  ", "not an address"},
        {"010.0.0.1", "010.0.0.1"},  // does not parse, kept as sanitised text
        {"", ""},
        {" \" \" ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeIPKey(c.in), c.want) << c.in;
}

TEST(ParseCIDR, MasksAndUnmaps) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Host bits below the prefix are cleared, and a leading zero in the prefix length is accepted.
    // A mapped network turns into IPv4 with 96 taken off the prefix, so /104 gives /8.
    const Case cases[] = {
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"192.168.1.77/32", "192.168.1.77/32"},
        {"192.168.1.77/0", "0.0.0.0/0"},
        {"172.16.5.4/12", "172.16.0.0/12"},
        {"10.0.0.0/08", "10.0.0.0/8"},
        {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
        {"::ffff:10.9.8.7/96", "0.0.0.0/0"},
        {"::ffff:10.9.8.7/128", "10.9.8.7/32"},
        {"2001:db8:abcd:12::1/48", "2001:db8:abcd::/48"},
        {"2001:db8::1/127", "2001:db8::/127"},
        {"::/0", "::/0"},
    };
    for (const auto& c : cases) {
        auto r = parseCIDR(c.in);
        ASSERT_TRUE(r.isOk()) << c.in << ": " << r.message();
        EXPECT_EQ(r->toString(), c.want) << c.in;
    }
}

TEST(ParseCIDR, Errors) {
    // Refused inputs are a missing prefix, a prefix out of range or signed, trailing text, an
    // incomplete or missing address, and a second slash. Each message repeats the whole input
    // after a fixed prefix.
    const char* bad[] = {"10.0.0.0",  "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/", "/8",
                         "10.0.0/8",  "::/129",      "10.0.0.0/8x", "10.0.0.0/+8", "x/8",
                         "10.0.0.0/8/8"};
    for (const char* s : bad) {
        auto r = parseCIDR(s);
        ASSERT_FALSE(r.isOk()) << s;
        EXPECT_EQ(r.message(), std::string("invalid CIDR address: ") + s);
    }
}

TEST(Cidr, Contains) {
    auto v4 = *parseCIDR("10.0.0.0/8");
    EXPECT_TRUE(v4.contains(*parseIP("10.255.1.2")));
    // A mapped address is matched as IPv4, while the IPv4-compatible "::a00:1" is plain IPv6 and
    // falls outside.
    EXPECT_TRUE(v4.contains(*parseIP("::ffff:10.1.1.1")));
    EXPECT_FALSE(v4.contains(*parseIP("11.0.0.0")));
    EXPECT_FALSE(v4.contains(*parseIP("::a00:1")));

    auto v6 = *parseCIDR("2001:db8::/32");
    EXPECT_TRUE(v6.contains(*parseIP("2001:db8:ffff::1")));
    EXPECT_FALSE(v6.contains(*parseIP("2001:db9::1")));

    // An IPv6 range never holds an IPv4 address, even ::/0.
    auto all6 = *parseCIDR("::/0");
    EXPECT_FALSE(all6.contains(*parseIP("1.2.3.4")));
    EXPECT_FALSE(all6.contains(*parseIP("::ffff:1.2.3.4")));
    EXPECT_TRUE(parseCIDR("0.0.0.0/0")->contains(*parseIP("::ffff:1.2.3.4")));

    auto host = *parseCIDR("192.168.0.5/32");
    EXPECT_TRUE(host.contains(*parseIP("192.168.0.5")));
    EXPECT_FALSE(host.contains(*parseIP("192.168.0.4")));
    auto odd = *parseCIDR("192.168.0.0/23");
    EXPECT_TRUE(odd.contains(*parseIP("192.168.1.255")));
    EXPECT_FALSE(odd.contains(*parseIP("192.168.2.0")));
}

}  // namespace
}  // namespace vg
