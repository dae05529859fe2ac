/*
 * Checks how JA3 and JA4 fingerprint texts are normalised and which ports JA3 applies to.
 * Surrounding whitespace is trimmed and letters are lower-cased. A JA3 value that is already a
 * 32-character hex digest is kept, lower-cased, and any other non-blank text is replaced by its
 * MD5 hex. Blank input gives an empty string. With no ports configured, the port set is a fixed
 * list of TLS ports.
 */
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "fingerprint/tls_fingerprint.hpp"
#include "util/crypto.hpp"

namespace vg {
namespace {

TEST(FingerprintText, Ja4AndJa3AreTrimmedAndLowerCased) {
    EXPECT_EQ(normalizeJA4(" \tT13D1516H2_8DAAF6152771_E5627EFA2AB1\r\n"),
              "t13d1516h2_8daaf6152771_e5627efa2ab1");
    EXPECT_EQ(normalizeJA3("  ABCdef  "), "abcdef");
    EXPECT_EQ(normalizeJA4("   "), "");
}

TEST(FingerprintText, Ja3ConfigValueAcceptsTextOrHash) {
    const std::string text = "771,4865-4866,0-10-11,29-23,0";
    // The expected digest is computed here with md5Hex rather than written out, so each row
    // compares against the same hashing the parser uses.
    const std::string hash = md5Hex(text);
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"", ""},
        {" \t ", ""},
        {"  " + text + "\t", hash},
        {hash, hash},
        {" " + std::string("0123456789ABCDEF0123456789ABCDEF") + " ", "0123456789abcdef0123456789abcdef"},
        // Not a hash: wrong length or a non-hex character, so hashed as a text.
        {hash.substr(0, 31), md5Hex(hash.substr(0, 31))},
        {"g" + hash.substr(1), md5Hex("g" + hash.substr(1))},
        {"771,,,,", md5Hex("771,,,,")},
    };
    // The input is quoted in the failure message so that a blank or whitespace-only case can be
    // told apart from an empty one.
    for (const auto& c : cases) EXPECT_EQ(parseJA3ConfigValue(c.in), c.want) << "'" << c.in << "'";
}

TEST(FingerprintText, Ja3KeyIsTheSameForTextAndHash) {
    const std::string text = "771,49195-49199,0-23-65281,29,0";
    const std::string key = md5Hex(text);
    EXPECT_EQ(normalizeJA3Key(text), key);
    EXPECT_EQ(normalizeJA3Key(" " + key + " "), key);
    std::string upper = key;
    // Upper-casing every character of the digest checks that a hash in capitals is still
    // recognised as a hash and only lower-cased, not hashed a second time.
    for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(normalizeJA3Key(upper), key);
    // Blank means "no fingerprint", not the hash of an empty text.
    EXPECT_EQ(normalizeJA3Key(""), "");
    EXPECT_EQ(normalizeJA3Key("  \n"), "");
}

TEST(JA3PortSet, ConfiguredPortsOrTheStandardTlsPorts) {
    Config cfg;
    EXPECT_EQ(getJA3PortSet(cfg), (std::set<std::string>{"443", "465", "636", "853", "990", "993",
                                                         "995", "8443", "9443"}));
    // Entries are trimmed, blank ones dropped and the repeated 443 merged by the set, so five
    // entries give two ports. A non-empty list replaces the defaults rather than adding to them.
    cfg.security.ja3_ports = {" 443 ", "", "\t", "10443", "443"};
    EXPECT_EQ(getJA3PortSet(cfg), (std::set<std::string>{"443", "10443"}));
}

}  // namespace
}  // namespace vg
