/*
 * Builds the JA4 text of a parsed ClientHello. A prefix holds the protocol, the highest version,
 * the SNI flag, the cipher and extension counts and the ALPN code. Two 12-digit SHA-256 prefixes
 * follow: one of the sorted ciphers, and one of the sorted extensions plus the signature
 * algorithms. Each list is hashed as comma-joined, 4-digit lower-case hex.
 */
#include <algorithm>
#include <cstdio>

#include "fingerprint/tls_fingerprint.hpp"
#include "util/crypto.hpp"

namespace vg {
namespace {

// Written in place of a hash when its list is empty.
constexpr const char* kNoHash = "000000000000";

const char* versionCode(uint16_t v) {
    switch (v) {
    case 0x0002: return "s2";
    case 0x0300: return "s3";
    case 0x0301: return "10";
    case 0x0302: return "11";
    case 0x0303: return "12";
    case 0x0304: return "13";
    case 0xFEFF: return "d1";
    case 0xFEFD: return "d2";
    case 0xFEFC: return "d3";
    // Any unlisted version, zero included, gives "00".
    default: return "00";
    }
}

std::string twoDigitCount(size_t n) {
    // Counts above 99 are capped, so 120 ciphers are written as "99".
    if (n > 99) n = 99;
    char buf[3] = {char('0' + n / 10), char('0' + n % 10), 0};
    return buf;
}

void appendHex4(std::string& out, uint16_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    out += digits[v >> 12];
    out += digits[(v >> 8) & 0xF];
    out += digits[(v >> 4) & 0xF];
    out += digits[v & 0xF];
}

bool isAsciiAlnum(unsigned char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

void appendHexList(std::string& out, const std::vector<uint16_t>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        appendHex4(out, values[i]);
    }
}

// Fixed-width lower-case hex texts sort like the numbers they write, so sorting the values
// gives the order of the sorted texts without building them first.
std::string sortedHexList(std::vector<uint16_t> values) {
    std::sort(values.begin(), values.end());
    std::string out;
    out.reserve(values.size() * 5);
    appendHexList(out, values);
    return out;
}

}  // namespace

std::string hash12(std::string_view text) { return sha256Hex(text).substr(0, 12); }

std::string ja4ALPNCode(std::string_view alpn) {
    if (alpn.empty()) return "00";
    const auto first = static_cast<unsigned char>(alpn.front());
    const auto last = static_cast<unsigned char>(alpn.back());
    // For example, "h2" gives "h2". A first byte 0xC3 with a last byte 0x1F gives "cf".
    if (isAsciiAlnum(first) && isAsciiAlnum(last)) return {char(first), char(last)};
    // Only the first and last hex digits of the whole value are used: the high nibble of the
    // first byte and the low nibble of the last.
    static constexpr char digits[] = "0123456789abcdef";
    return {digits[first >> 4], digits[last & 0xF]};
}

std::string buildJA4FromParsed(const parsedClientHello& ch) {
    uint16_t version = ch.legacyVersion;
    // The highest of the legacy version and the supported_versions entries wins. For example,
    // 0x0303 with 0x0304 listed gives "13".
    for (uint16_t v : ch.supportedVersions) version = std::max(version, v);

    std::vector<uint16_t> exts;
    exts.reserve(ch.extensions.size());
    for (uint16_t t : ch.extensions)
        if (t != 0x0000 && t != 0x0010) exts.push_back(t);

    std::string out = "t";
    out += versionCode(version);
    out += ch.hasSNI ? 'd' : 'i';
    out += twoDigitCount(ch.ciphers.size());
    out += twoDigitCount(ch.extensions.size());
    out += ja4ALPNCode(ch.firstALPN);
    out += '_';
    out += ch.ciphers.empty() ? kNoHash : hash12(sortedHexList(ch.ciphers));
    out += '_';
    if (exts.empty()) {
        out += kNoHash;
    } else {
        std::string c = sortedHexList(exts);
        if (!ch.signatureAlgs.empty()) {
            c += '_';
            // Signature algorithms keep the order they were sent in, and they are appended after
            // "_" only when present.
            appendHexList(c, ch.signatureAlgs);
        }
        out += hash12(c);
    }
    return out;
}

}  // namespace vg
