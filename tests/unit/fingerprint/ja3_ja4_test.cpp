// Expected fingerprints are computed here from hand-written JA3 texts and JA4 hash inputs, so
// a fault in the builders' joining, sorting or formatting shows up as a mismatch.
#include <gtest/gtest.h>

#include <cstdio>

#include "fingerprint/tls_fingerprint.hpp"
#include "support/client_hello_builder.hpp"
#include "util/crypto.hpp"

namespace vg {
namespace {

using namespace vg::test;
using namespace std::string_literals;

std::string first12(std::string_view text) { return sha256Hex(text).substr(0, 12); }

std::string fmtHex4(uint16_t v) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

tlsFingerprints fingerprintsOf(const ClientHello& h) {
    return computeTLSFingerprintsFromClientHello(h.record());
}

TEST(TLSFingerprints, ModernHelloGivesTheExpectedJA3AndJA4) {
    ClientHello h;
    h.ciphers = {0x1302, 0x1301, 0xC02C};
    h.extensions = {sniExt("a.test"), alpnExt({"h2", "http/1.1"}), groupsExt({29, 23}),
                    ecPointsExt({0}), sigAlgsExt({0x0804, 0x0403}),
                    supportedVersionsExt({0x0304, 0x0303})};

    const auto fp = fingerprintsOf(h);
    EXPECT_EQ(fp.JA3, md5Hex("771,4866-4865-49196,0-16-10-11-13-43,29-23,0"));
    EXPECT_EQ(fp.JA4, "t13d0306h2_" + first12("1301,1302,c02c") + "_" +
                          first12("000a,000b,000d,002b_0804,0403"));
    EXPECT_EQ(fp.JA4.size(), 36u);
    EXPECT_EQ(fp.Family, "ja4");
    EXPECT_EQ(fp.Version, "ja4");
    EXPECT_EQ(fp.Confidence, 100);
}

TEST(TLSFingerprints, GreaseIsInvisibleExceptInSignatureAlgorithms) {
    ClientHello plain;
    plain.ciphers = {0x1301, 0xC02F};
    plain.extensions = {sniExt("a.test"), groupsExt({29}), sigAlgsExt({0x0403}),
                        supportedVersionsExt({0x0304})};
    ClientHello greased;
    greased.ciphers = {0x0A0A, 0x1301, 0xC02F, 0xBABA};
    greased.extensions = {rawExt(0x1A1A, ""), sniExt("a.test"), groupsExt({0x2A2A, 29}),
                          sigAlgsExt({0x0403}), supportedVersionsExt({0x3A3A, 0x0304}),
                          rawExt(0xEAEA, "\x00"s)};
    EXPECT_EQ(fingerprintsOf(greased), fingerprintsOf(plain));
    EXPECT_EQ(fingerprintsOf(plain).JA3, md5Hex("771,4865-49199,0-10-13-43,29,"));

    // A GREASE signature algorithm is part of the client's identity and changes JA4.
    ClientHello greasedSig = plain;
    greasedSig.extensions[2] = sigAlgsExt({0x4A4A, 0x0403});
    EXPECT_EQ(fingerprintsOf(greasedSig).JA3, fingerprintsOf(plain).JA3);
    EXPECT_EQ(fingerprintsOf(greasedSig).JA4,
              "t13d020400_" + first12("1301,c02f") + "_" + first12("000a,000d,002b_4a4a,0403"));
}

TEST(TLSFingerprints, SparseHellosUseEmptyFieldsAndZeroHashes) {
    ClientHello noExtensions;
    noExtensions.ciphers = {0x1301, 0x1302};
    noExtensions.withExtensionBlock = false;
    EXPECT_EQ(fingerprintsOf(noExtensions).JA3, md5Hex("771,4865-4866,,,"));
    EXPECT_EQ(fingerprintsOf(noExtensions).JA4,
              "t12i020000_" + first12("1301,1302") + "_000000000000");

    ClientHello nothing;
    nothing.ciphers = {};
    nothing.withExtensionBlock = false;
    EXPECT_EQ(fingerprintsOf(nothing).JA3, md5Hex("771,,,,"));
    EXPECT_EQ(fingerprintsOf(nothing).JA4, "t12i000000_000000000000_000000000000");

    // SNI and ALPN are counted but are not part of the extension hash.
    ClientHello onlySniAlpn;
    onlySniAlpn.ciphers = {};
    onlySniAlpn.extensions = {sniExt("a.test"), alpnExt({"h2"})};
    EXPECT_EQ(fingerprintsOf(onlySniAlpn).JA4, "t12d0002h2_000000000000_000000000000");

    // signature_algorithms as the only other extension still makes an extension hash.
    ClientHello sigOnly = onlySniAlpn;
    sigOnly.extensions.push_back(sigAlgsExt({0x0403, 0x0804}));
    EXPECT_EQ(fingerprintsOf(sigOnly).JA4,
              "t12d0003h2_000000000000_" + first12("000d_0403,0804"));
}

TEST(TLSFingerprints, CountsStopAtNinetyNineButHashesCoverEverything) {
    ClientHello h;
    h.ciphers.clear();
    std::string cipherText;
    for (uint16_t c = 0x0100; c < 0x0100 + 120; ++c) {
        h.ciphers.push_back(c);
        cipherText += (cipherText.empty() ? "" : ",") + fmtHex4(c);
    }
    std::string extText;
    for (uint16_t t = 0x1000; t < 0x1000 + 100; ++t) {
        h.extensions.push_back(rawExt(t, ""));
        extText += (extText.empty() ? "" : ",") + fmtHex4(t);
    }
    EXPECT_EQ(fingerprintsOf(h).JA4, "t12i999900_" + first12(cipherText) + "_" + first12(extText));
}

TEST(TLSFingerprints, VersionIsTheHighestOffered) {
    struct Case {
        uint16_t legacy;
        std::vector<uint16_t> supported;
        const char* code;
    } cases[] = {
        {0x0002, {}, "s2"},
        {0x0300, {}, "s3"},
        {0x0301, {}, "10"},
        {0x0302, {}, "11"},
        {0x0303, {}, "12"},
        {0x0303, {0x0302}, "12"},          // legacy above everything listed
        {0x0303, {0x0303, 0x0304}, "13"},  // order of the list does not matter
        {0x0303, {0x7F1C}, "00"},          // a draft version is the highest, and unknown
        {0xFEFF, {}, "d1"},
        {0xFEFD, {}, "d2"},
        {0xFEFC, {}, "d3"},
        {0x0305, {}, "00"},
    };
    for (const auto& c : cases) {
        ClientHello h;
        h.version = c.legacy;
        if (!c.supported.empty()) h.extensions = {supportedVersionsExt(c.supported)};
        EXPECT_EQ(fingerprintsOf(h).JA4.substr(1, 2), c.code) << std::hex << c.legacy;
    }
}

TEST(TLSFingerprints, AlpnCode) {
    struct Case {
        std::string alpn;
        const char* code;
    } cases[] = {
        {"", "00"},
        {"h2", "h2"},
        {"http/1.1", "h1"},
        {"x", "xx"},
        {"H3", "H3"},
        {"a/b", "ab"},             // only the two ends decide
        {"\xab\xcd"s, "ad"},       // hex "abcd"
        {"\xab"s, "ab"},           // one non-alphanumeric byte: its own two hex digits
        {"h2-"s, "6d"},            // hex "68322d": the first end is a letter, the last is not
        {"\x01h"s, "08"},          // hex "0168"
        {"\xffz"s, "fa"},          // hex "ff7a"
    };
    for (const auto& c : cases) EXPECT_EQ(ja4ALPNCode(c.alpn), c.code) << c.alpn;

    ClientHello h;
    h.extensions = {alpnExt({"http/1.1"})};
    EXPECT_EQ(fingerprintsOf(h).JA4.substr(8, 2), "h1");
}

TEST(TLSFingerprints, UnparsableRecordGivesNoFingerprints) {
    ClientHello h;
    h.extensions = {sniExt("a.test")};
    const std::string body = h.body();
    // The extension block now declares one byte more than the handshake holds.
    const std::string r = handshakeRecord(body.substr(0, body.size() - 1));
    ASSERT_EQ(parseClientHello(r).message(), "bad extension list");
    EXPECT_EQ(computeTLSFingerprintsFromClientHello(r), tlsFingerprints{});
}

TEST(TLSFingerprints, Ja3TextFromFieldTexts) {
    EXPECT_EQ(buildJA3String("771", {"4865", "4866"}, {}, {"29"}, {}), "771,4865-4866,,29,");
    EXPECT_EQ(buildJA3String("769", {}, {"0"}, {}, {"0", "1"}), "769,,0,,0-1");
    EXPECT_EQ(ja3HashFromString("771,,,,"), md5Hex("771,,,,"));
}

TEST(TLSFingerprints, Hash12IsTheSha256Prefix) {
    // Published SHA-256 test vector of "abc".
    EXPECT_EQ(hash12("abc"), "ba7816bf8f01");
    // Published JA4 cipher hash of a common browser's fifteen cipher suites.
    EXPECT_EQ(hash12("002f,0035,009c,009d,1301,1302,1303,c013,c014,c02b,c02c,c02f,c030,cca8,cca9"),
              "8daaf6152771");
}

}  // namespace
}  // namespace vg
