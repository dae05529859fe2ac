/*
 * Checks the wire_formats reply builders byte for byte against packets spelled out in each test:
 * buildMySQLHandshake and buildMySQLError, buildPostgresError, the fixed RDP, HTTP 401 and SMTP
 * replies, and buildDNSRefused. The bytes helper turns integer lists into strings so expected
 * packets can be written inline. The DNS cases also check that the answer keeps only the id and
 * question, rewrites the flags, and is an empty string for any query the builder cannot parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "traps/wire_formats.hpp"

namespace vg {
namespace {

// Each int is cast to char, so each value from 0 to 255 gives one byte.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

TEST(MySQLHandshake, LayoutByteForByte) {
    std::array<uint8_t, 20> ch{};
    // A known challenge from 0xA0 to 0xB3. Its first 8 bytes and its last 12 can then be found in
    // place in the expected packet.
    for (int i = 0; i < 20; ++i) ch[i] = static_cast<uint8_t>(0xA0 + i);
    const std::string p = buildMySQLHandshake(ch);
    std::string want = bytes({0x4E, 0, 0, 0, 0x0A}) + std::string("5.7.38-log", 10) + bytes({0, 1, 0, 0, 0});
    want += bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0x00});
    want += bytes({0xFF, 0xFF, 33, 0x02, 0x00, 0xFF, 0xFF, 21});
    want += std::string(10, '\0');
    want += bytes({0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0x00});
    want += std::string("mysql_native_password", 21) + bytes({0});
    ASSERT_EQ(p.size(), 82u);
    EXPECT_EQ(p, want);
}

TEST(MySQLHandshake, FreshChallengeEachTime) {
    // Without an argument, each call draws its own challenge, so two calls may differ only inside
    // the two challenge ranges.
    const std::string a = buildMySQLHandshake();
    const std::string b = buildMySQLHandshake();
    ASSERT_EQ(a.size(), 82u);
    ASSERT_EQ(b.size(), 82u);
    // Only the two challenge ranges (8 bytes at 20, 12 bytes at 47) may differ.
    auto masked = [](std::string s) {
        for (size_t i = 20; i < 28; ++i) s[i] = 0;
        for (size_t i = 47; i < 59; ++i) s[i] = 0;
        return s;
    };
    EXPECT_EQ(masked(a), masked(b));
    EXPECT_NE(a, b);
}

TEST(MySQLError, AccessDenied) {
    const std::string p = buildMySQLError(1045, "28000", "Access denied for user");
    // 1045 is 0x0415, written low byte first. The SQL state follows a '#', then the message. The
    // size is the 4 header bytes plus the 31 given in the first byte.
    EXPECT_EQ(p, bytes({31, 0, 0, 2, 0xFF, 0x15, 0x04}) + "#28000Access denied for user");
    EXPECT_EQ(p.size(), 35u);
}

TEST(PostgresError, NoHbaEntry) {
    const std::string p = buildPostgresError("FATAL", "3D000", "no pg_hba.conf entry");
    // After the 'E', the length 0x29 (41) counts its own 4 bytes and the 37 body bytes but not the
    // type byte, so the message is 1 + 41 = 42 bytes.
    const std::string want = bytes({'E', 0, 0, 0, 0x29}) + std::string("SFATAL\0C3D000\0Mno pg_hba.conf entry\0\0", 37);
    EXPECT_EQ(p, want);
    EXPECT_EQ(p.size(), 42u);
}

TEST(FixedReplies, RDPAndElastic) {
    EXPECT_EQ(std::string(kRDPConnectionConfirm), bytes({0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0, 0x00, 0x00, 0x12, 0x34, 0x00}));
    const std::string e = elasticUnauthorized();
    const auto split = e.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(e.substr(0, split + 4),
              "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 59\r\n\r\n");
    // The body after the blank line is exactly the 59 bytes the header announces.
    EXPECT_EQ(e.size() - split - 4, 59u);
    EXPECT_EQ(smtpGreeting(), "220 " + std::string(kMailHostName) + " ESMTP Postfix\r\n");
}

// A query for "abcde" type A class IN, id 0xBEEF, RD set.
std::string query(int flagsHi = 0x01, int flagsLo = 0x00) {
    // 12 header bytes, then the name as one 5-byte label and a terminating zero, then type and
    // class: 23 bytes in all.
    return bytes({0xBE, 0xEF, flagsHi, flagsLo, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 1, 0, 1});
}

TEST(DNSRefused, AnswersWithQueryIdAndQuestion) {
    const std::string q = query();
    const std::string r = buildDNSRefused(q);
    ASSERT_EQ(r.size(), 23u);
    EXPECT_EQ(r.substr(0, 2), q.substr(0, 2));
    EXPECT_EQ(r.substr(2, 2), bytes({0x81, 0x85}));  // QR, RD kept, RA, RCODE 5
    EXPECT_EQ(r.substr(4, 8), bytes({0, 1, 0, 0, 0, 0, 0, 0}));
    // From offset 12, the question is copied exactly as it was sent.
    EXPECT_EQ(r.substr(12), q.substr(12));
}

TEST(DNSRefused, FlagsKeepOpcodeAndReplaceRcode) {
    // opcode 2, AA, TC, RD set; Z bits and an RCODE of 3 in the request.
    const std::string r = buildDNSRefused(query(0x17, 0x73));
    ASSERT_EQ(r.size(), 23u);
    // 0x17 gains the response bit 0x80 to give 0x97. In 0x73, the Z bits 0x70 stay, RA 0x80 is set
    // and RCODE 3 becomes 5, giving 0xF5.
    EXPECT_EQ(r.substr(2, 2), bytes({0x97, 0xF5}));
}

TEST(DNSRefused, TrailingRecordsAreNotCopied) {
    std::string q = query();
    q[11] = 1;  // ARCOUNT 1 (an EDNS OPT record follows)
    q += bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
    const std::string r = buildDNSRefused(q);
    ASSERT_EQ(r.size(), 23u);
    // The OPT record is dropped and ARCOUNT zeroed, so the answer is the same 23 bytes as for a
    // plain query.
    EXPECT_EQ(r.substr(10, 2), bytes({0, 0}));  // no additional records in the answer
}

TEST(DNSRefused, UnusableRequestsGiveNothing) {
    const std::string q = query();
    struct Case {
        const char* name;
        std::string req;
    } cases[] = {
        {"empty", ""},
        {"eleven bytes", q.substr(0, 11)},
        {"header only", q.substr(0, 12)},
        {"name without end", q.substr(0, 18)},
        {"type and class cut", q.substr(0, 22)},
        {"label runs past the end", q.substr(0, 12) + bytes({40, 'a', 'b', 0, 0, 1, 0, 1})},
    };
    // Eleven bytes is not a whole header, and 12 bytes has no question. 18 bytes stops before the
    // name's zero, 22 bytes cuts the class, and a label of 40 runs past the end. The root name
    // below needs 12 + 1 + 4 = 17 bytes.
    for (const auto& c : cases) EXPECT_EQ(buildDNSRefused(c.req), "") << c.name;
    // The root name (zero right at offset 12) is a usable question.
    EXPECT_EQ(buildDNSRefused(q.substr(0, 12) + bytes({0, 0, 2, 0, 1})).size(), 17u);
}

}  // namespace
}  // namespace vg
