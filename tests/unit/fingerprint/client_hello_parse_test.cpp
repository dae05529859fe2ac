/*
 * Tests parseClientHello on TLS records assembled by the test builder. Cutting the handshake body
 * at each field boundary must give the error of the first missing field. A body that ends after
 * the cipher list, or that lacks a full extension block length, still parses. Record and handshake
 * header faults each get their own message. GREASE values are dropped from ciphers, extension
 * types, groups and supported versions but kept in signature algorithms, and a malformed known
 * extension is listed by type with its data ignored.
 */
#include <gtest/gtest.h>

#include "fingerprint/client_hello.hpp"
#include "support/client_hello_builder.hpp"

namespace vg {
namespace {

using namespace vg::test;
using namespace std::string_literals;

// Maps success to "<ok>" so that every case below compares a single string.
std::string parseError(const std::string& record) {
    auto r = parseClientHello(record);
    return r ? std::string("<ok>") : r.message();
}

// A session id of 32 bytes and two ciphers put the fields at fixed body offsets:
// session id length 34, cipher length 67, ciphers 69..72, compression length 73, compression
// 74, extension block length 75..76, first extension 77.
ClientHello layoutHello() {
    ClientHello h;
    // These two ciphers and two extensions fix the body offsets listed above; changing them shifts
    // every cut and patch position in the next two tests.
    h.ciphers = {0x1301, 0x1302};
    h.extensions = {sniExt("a.test"), groupsExt({29})};
    return h;
}

// A cut at 76 leaves one byte of the extension block length and still parses, so a partial length
// counts as no block. At 77 the full length promises data that is absent.
TEST(ParseClientHello, HandshakeCutShortFailsAtTheFirstMissingField) {
    const std::string body = layoutHello().body();
    struct Case {
        size_t cut;
        const char* want;
    } cases[] = {
        {0, "clienthello too short"},
        {33, "clienthello too short"},
        {34, "missing session id"},
        {35, "bad session id"},
        {66, "bad session id"},
        {67, "missing cipher suites"},
        {68, "missing cipher suites"},
        {69, "bad cipher suite list"},
        {72, "bad cipher suite list"},
        {73, "<ok>"},  // nothing after the cipher list
        {74, "bad compression methods"},
        {75, "<ok>"},  // no extension block
        {76, "<ok>"},  // half an extension block length
        {77, "bad extension list"},
        {body.size() - 1, "bad extension list"},
        {body.size(), "<ok>"},
    };
    // handshakeRecord wraps the cut body with lengths that match it, so each error comes from the
    // body fields rather than from the headers.
    for (const auto& c : cases)
        EXPECT_EQ(parseError(handshakeRecord(body.substr(0, c.cut))), c.want) << "cut at " << c.cut;
}

TEST(ParseClientHello, RecordAndHandshakeHeaderErrors) {
    const std::string good = layoutHello().record();
    auto patched = [&](size_t at, std::string bytes) {
        std::string r = good;
        r.replace(at, bytes.size(), bytes);
        return r;
    };
    // c is the handshake body length: the record minus its 5-byte header and the 4-byte handshake
    // header. The patches use the same layout: offset 0 is the content type, 5 the handshake type,
    // 6 the handshake length and 9 the start of the body.
    const uint32_t c = uint32_t(good.size() - 9);
    struct Case {
        const char* name;
        std::string record;
        const char* want;
    } cases[] = {
        {"empty", "", "not a tls handshake record"},
        {"four bytes", good.substr(0, 4), "not a tls handshake record"},
        {"application data record", patched(0, "\x17"s), "not a tls handshake record"},
        {"record shorter than its length", good.substr(0, good.size() - 1), "truncated tls record"},
        {"header only, length says more", good.substr(0, 5), "truncated tls record"},
        {"record too short for a handshake header", "\x16\x03\x01"s + be16(3) + "\x01\x00\x00"s,
         "not a clienthello"},
        {"server hello", patched(5, "\x02"s), "not a clienthello"},
        {"handshake longer than the record", patched(6, be24(c + 1)), "truncated clienthello"},
        {"odd cipher suite length", patched(9 + 67, be16(3)), "bad cipher suite list"},
        {"extension length past the block", patched(9 + 77 + 2, be16(0x100)), "bad extension payload"},
        {"handshake length cuts the extension block",
         patched(6, be24(c - 1)), "bad extension list"},
    };
    // The untouched record must parse, so each failure below is caused by its patch alone.
    ASSERT_EQ(parseError(good), "<ok>");
    for (const auto& cs : cases) EXPECT_EQ(parseError(cs.record), cs.want) << cs.name;
}

TEST(ParseClientHello, GathersEveryFieldDroppingGreaseExceptInSignatureAlgorithms) {
    ClientHello h;
    h.version = 0x0303;
    h.ciphers = {0x2A2A, 0x1301, 0xC02B, 0xFAFA, 0x00FF};
    h.extensions = {
        rawExt(0x3A3A, ""),
        sniExt("example.test"),
        alpnExt({"spdy/3", "x"}),
        groupsExt({0x4A4A, 29, 23}),
        ecPointsExt({0, 1}),
        sigAlgsExt({0x5A5A, 0x0403, 0x0804}),
        supportedVersionsExt({0x6A6A, 0x0304, 0x0303}),
        rawExt(0xFF01, std::string(1, '\0')),
        alpnExt({"h2", "http/1.1"}),  // a later ALPN extension replaces the first
    };
    h.blockTail = "\x00\x15\x00"s;  // three bytes too few for another extension header

    parsedClientHello want;
    want.legacyVersion = 0x0303;
    want.ciphers = {0x1301, 0xC02B, 0x00FF};
    // Extension types keep their order and their duplicates, so both ALPN entries appear, while
    // the GREASE type is left out.
    want.extensions = {0, 16, 10, 11, 13, 43, 0xFF01, 16};
    want.hasSNI = true;
    want.firstALPN = "h2";
    want.groups = {29, 23};
    want.ecPoints = {0, 1};
    want.signatureAlgs = {0x5A5A, 0x0403, 0x0804};
    want.supportedVersions = {0x0304, 0x0303};

    auto got = parseClientHello(h.record());
    ASSERT_TRUE(got) << got.message();
    EXPECT_EQ(*got, want);

    // Bytes after the record (the next record of the stream) change nothing.
    auto withTrailer = parseClientHello(h.record() + "\x14\x03\x03\x00\x01\x01"s);
    // Parsing stops at the record's own length, so the bytes of the next record are never read.
    ASSERT_TRUE(withTrailer);
    EXPECT_EQ(*withTrailer, want);
}

TEST(ParseClientHello, MalformedKnownExtensionIsCountedButItsDataIgnored) {
    struct Case {
        const char* name;
        Extension ext;
    } cases[] = {
        {"groups without list length", rawExt(10, "\x00"s)},
        {"groups odd list length", rawExt(10, be16(3) + "\x00\x1d\x00"s)},
        {"groups list past the data", rawExt(10, be16(4) + "\x00\x1d"s)},
        {"point formats empty", rawExt(11, "")},
        {"point formats list past the data", rawExt(11, "\x02\x00"s)},
        {"signature algorithms odd length", rawExt(13, be16(1) + "\x04"s)},
        {"alpn empty list", rawExt(16, be16(0))},
        {"alpn empty first name", rawExt(16, be16(1) + std::string(1, '\0'))},
        {"alpn first name past the list", rawExt(16, be16(2) + "\x05h2"s)},
        {"alpn list past the data", rawExt(16, be16(4) + "\x02h2"s)},
        {"supported versions odd length", rawExt(43, "\x03\x03\x04\x03"s)},
        {"supported versions past the data", rawExt(43, "\x04\x03\x04"s)},
    };
    // Each case must parse. The expectation holds only the builder's default version and ciphers
    // plus the extension type, so any field filled in from the bad data makes it fail.
    for (const auto& c : cases) {
        ClientHello h;
        h.extensions = {c.ext};
        parsedClientHello want;
        want.legacyVersion = h.version;
        want.ciphers = h.ciphers;
        want.extensions = {c.ext.type};
        auto got = parseClientHello(h.record());
        ASSERT_TRUE(got) << c.name << ": " << got.message();
        EXPECT_EQ(*got, want) << c.name;
    }
}

// The extension's presence alone sets hasSNI, even with no server name inside.
TEST(ParseClientHello, EmptyServerNameStillMarksSni) {
    ClientHello h;
    h.extensions = {rawExt(0, "")};
    auto got = parseClientHello(h.record());
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->hasSNI);
}

}  // namespace
}  // namespace vg
