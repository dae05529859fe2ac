/*
 * Implements the console's authentication checks: the admin-token header compare, the two Origin
 * tests, and session values made of an expiry, a random nonce and an HMAC keyed with the admin
 * token. apiSession issues a value through makeSessionValue, and the WebSocket precheck reads it
 * back through requestCookie and validWSSession, so both sides must sign the same
 * "expiry.nonceHex" text with the same token. A change of admin token therefore makes every issued
 * session fail.
 */
#include "console/auth.hpp"

#include <charconv>

#include "net/url.hpp"
#include "util/text.hpp"

namespace vg::console {

bool adminTokenOK(const net::HttpRequest& req, std::string_view adminToken) {
    // Refusing an empty token first stops a missing header, read as "", from matching an empty
    // configured token.
    if (adminToken.empty()) return false;
    return constantTimeEquals(req.header(kTokenHeader), adminToken);
}

bool sameOriginHTTPS(const net::HttpRequest& req) {
    const std::string origin = req.header("Origin");
    if (origin.empty()) return false;
    if (origin.find('\\') != std::string::npos) return false;
    auto u = net::parseUrl(origin);
    if (!u) return false;
    return u->scheme == "https" && !u->hasUserInfo && !u->host.empty() && u->host == req.header("Host");
}

bool isOriginAllowed(const net::HttpRequest& req, std::string_view bindIp) {
    const std::string origin = req.header("Origin");
    if (origin.empty()) return true;
    // Browsers read a backslash as a path separator and this parser as part of the user
    // info: "https://evil.example\\@node" would name different hosts to each. Neither form
    // has any business in an Origin.
    if (origin.find('\\') != std::string::npos) return false;
    auto u = net::parseUrl(origin);
    if (!u || u->hasUserInfo) return false;
    const std::string originHost = u->hostname();
    std::string host = req.header("Host");
    if (auto hp = net::splitHostPort(host)) host = hp->first;
    return originHost == host || originHost == bindIp || originHost == "localhost" || originHost == "127.0.0.1";
}

std::string sessionMac(std::string_view adminToken, std::string_view expiry, std::string_view nonceHex) {
    std::string signedText(expiry);
    signedText += '.';
    signedText += nonceHex;
    return hmacSha256Hex(adminToken, signedText);
}

std::string makeSessionValue(std::string_view adminToken, int64_t expiryUnix, const Bytes& nonce) {
    const std::string expiry = std::to_string(expiryUnix);
    const std::string nonceHex = hexEncode(nonce);
    return expiry + "." + nonceHex + "." + sessionMac(adminToken, expiry, nonceHex);
}

namespace {

// Base-10 signed 64-bit integer with an optional sign, nothing else.
std::optional<int64_t> parseInt64(std::string_view s) {
    // from_chars rejects a leading '+', so it is removed here; "+-5" is refused so that two signs
    // never pass, while "-5" is left to from_chars.
    bool plus = !s.empty() && s[0] == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Trailing characters fail: for "12x", from_chars stops before 'x', so p is not at the end.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

bool validWSSession(std::string_view value, std::string_view adminToken, int64_t nowUnix) {
    auto fields = splitString(value, '.');
    // Exactly three dot-separated fields are required, so a value with an extra dot fails before
    // any parsing.
    if (fields.size() != 3 || adminToken.empty()) return false;
    auto expiry = parseInt64(fields[0]);
    if (!expiry) return false;
    // The expiry must lie in the future and at most 900 seconds ahead. With now 1000, an expiry of
    // 1900 passes, while 1901 and 1000 fail.
    if (*expiry <= nowUnix) return false;
    if (*expiry - nowUnix > kSessionLifetimeSeconds) return false;
    auto nonce = hexDecode(fields[1]);
    // The nonce must decode to exactly 16 bytes, which means 32 hex characters.
    if (!nonce || nonce->size() != 16) return false;
    auto mac = hexDecode(fields[2]);
    if (!mac) return false;
    // The MAC is recomputed over the received field text. An expiry written "+1900" parses to the
    // same number but signs different text, so it fails the compare.
    auto expected = hmacSha256(adminToken, fields[0] + "." + fields[1]);
    // A MAC of the wrong length is refused before the constant-time compare runs.
    if (mac->size() != expected.size()) return false;
    return constantTimeEquals(
        std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()),
        std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()));
}

std::string sessionCookieHeader(std::string_view value) {
    std::string c(kSessionCookie);
    c += "=";
    c += value;
    // Max-Age matches kSessionLifetimeSeconds, and Path=/ws makes the browser send the cookie only
    // to the WebSocket endpoint.
    c += "; Path=/ws; Max-Age=900; HttpOnly; Secure; SameSite=Strict";
    return c;
}

std::optional<std::string> requestCookie(const net::HttpRequest& req, std::string_view name) {
    for (const auto& line : req.headerValues("Cookie")) {
        for (auto& part : splitString(line, ';')) {
            std::string p = trimSpace(part);
            auto eq = p.find('=');
            if (eq == std::string::npos || p.substr(0, eq) != name) continue;
            std::string v = p.substr(eq + 1);
            // Only one pair of surrounding quotes is removed. The first cookie with a matching
            // name wins, even when its value is empty.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return std::nullopt;
}

}  // namespace vg::console
