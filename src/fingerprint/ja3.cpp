/*
 * Builds JA3 texts and their MD5 hashes, and normalises JA3 and JA4 values given as text.
 * buildJA3FromParsed writes the decimal text straight from a parsed ClientHello and hashes it
 * through ja3HashFromString. The config and key normalisers decide by shape alone whether a value
 * is already a 32-digit hex digest or a JA3 text that still must be hashed.
 */
#include <algorithm>
#include <string>

#include "fingerprint/tls_fingerprint.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vg {
namespace {

void appendJoined(std::string& out, const std::vector<std::string>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += '-';
        out += items[i];
    }
}

template <class T>
void appendDecimals(std::string& out, const std::vector<T>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += '-';
        // Each value is written in decimal, so points {0,1,2} give "0-1-2".
        out += std::to_string(unsigned{values[i]});
    }
}

bool isHexDigit(char ch, bool upperAllowed) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') ||
           (upperAllowed && ch >= 'A' && ch <= 'F');
}

// True when v has the shape of an MD5 hex digest rather than a JA3 text.
bool looksLikeJA3Hash(std::string_view v, bool upperAllowed) {
    if (v.size() != 32) return false;
    for (char ch : v)
        if (!isHexDigit(ch, upperAllowed)) return false;
    return true;
}

}  // namespace

std::string buildJA3String(std::string_view version, const std::vector<std::string>& ciphers,
                           const std::vector<std::string>& extensions,
                           const std::vector<std::string>& groups,
                           const std::vector<std::string>& points) {
    std::string out(version);
    out += ',';
    appendJoined(out, ciphers);
    out += ',';
    appendJoined(out, extensions);
    out += ',';
    appendJoined(out, groups);
    out += ',';
    appendJoined(out, points);
    return out;
}

std::string ja3HashFromString(std::string_view ja3Text) { return md5Hex(ja3Text); }

// Same text as buildJA3String over the decimal texts, written in one buffer: this runs for
// every TLS trap connection.
std::string buildJA3FromParsed(const parsedClientHello& ch) {
    std::string text = std::to_string(ch.legacyVersion);
    // The reserve is only an estimate: up to five digits plus a dash per value, with slack for the
    // version and commas. A low estimate only costs a regrowth.
    text.reserve(6 * (ch.ciphers.size() + ch.extensions.size() + ch.groups.size()) + 16);
    text += ',';
    appendDecimals(text, ch.ciphers);
    text += ',';
    appendDecimals(text, ch.extensions);
    text += ',';
    appendDecimals(text, ch.groups);
    text += ',';
    appendDecimals(text, ch.ecPoints);
    return ja3HashFromString(text);
}

std::string normalizeJA3(std::string_view v) { return toLower(trimSpace(v)); }
std::string normalizeJA4(std::string_view v) { return toLower(trimSpace(v)); }

std::string receivedJA4(std::string_view v) {
    std::string n = normalizeJA4(v);
    // The check runs after trimming and lower-casing, so "  T13D_AB " passes as "t13d_ab". A
    // 65-character value, or one containing "-", gives "".
    const bool ok = n.size() <= 64 && std::all_of(n.begin(), n.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                    });
    return ok ? n : std::string();
}

std::string parseJA3ConfigValue(std::string_view v) {
    std::string t = trimSpace(v);
    if (t.empty()) return "";
    // Here upper-case hex also counts as a hash and is lower-cased. Any other non-blank value,
    // such as "771,4865,0,29,0", is hashed as a JA3 text.
    if (!looksLikeJA3Hash(t, true)) return ja3HashFromString(t);
    return toLower(t);
}

std::string normalizeJA3Key(std::string_view v) {
    // A blank value is "no fingerprint", never the MD5 of an empty text.
    std::string t = normalizeJA3(v);
    if (t.empty()) return "";
    // normalizeJA3 has already lower-cased the value, so only lower-case digits need accepting. A
    // 32-digit hex value is kept as is, and anything else non-blank is hashed.
    if (!looksLikeJA3Hash(t, false)) return ja3HashFromString(t);
    return t;
}

}  // namespace vg
