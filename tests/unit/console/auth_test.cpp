// Session values, the admin-token check and both origin tests, as tables.
#include <gtest/gtest.h>

#include "console/auth.hpp"
#include "util/crypto.hpp"

namespace vg::console {
namespace {

// A fixed current Unix second. Every expiry in the session table is an offset from it, so the
// verdicts never depend on the wall clock.
constexpr int64_t kNow = 1'700'000'000;
// A 32-character admin token. The session MAC is keyed with it, so a value issued under it must
// fail against any other token, including the empty one.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Returns n bytes of 0xab. The 15- and 17-byte cases below use it to show that only a 16-byte
// nonce is accepted.
Bytes nonceOf(size_t n) { return Bytes(n, 0xab); }

// Headers are appended in the given order and duplicates are kept, so a test can see which
// occurrence a lookup takes.
net::HttpRequest withHeaders(std::initializer_list<std::pair<std::string, std::string>> h) {
    net::HttpRequest r;
    for (auto& [k, v] : h) r.headers.emplace_back(k, v);
    return r;
}

TEST(SessionTest, ValuesAreAcceptedOnlyInsideTheirLifeAndUnderTheSameToken) {
    // Issued with 900 s of life. It is valid through kNow+899 and refused at kNow+900, so the
    // expiry second itself is already outside the session.
    const std::string issued = makeSessionValue(kToken, kNow + 900, nonceOf(16));
    // A hand-made value with a correct mac for any fields.
    auto signedValue = [](const std::string& expiry, const std::string& nonceHex) {
        // Joins expiry, nonce and a correct MAC over exactly those fields. A case built this way
        // fails only on the rule it targets, never on the signature.
        return expiry + "." + nonceHex + "." + sessionMac(kToken, expiry, nonceHex);
    };
    const std::string nonce16 = hexEncode(nonceOf(16));
    // Each case carries a label that is streamed on failure, the value, the token it is checked
    // against, the current second and the expected verdict.
    struct Case {
        const char* what;
        std::string value;
        std::string token;
        int64_t now;
        bool valid;
    } cases[] = {
        {"fresh", issued, kToken, kNow, true},
        {"last second before expiry", issued, kToken, kNow + 899, true},
        {"at the expiry second", issued, kToken, kNow + 900, false},
        {"after expiry", issued, kToken, kNow + 5000, false},
        {"more than 900 s ahead", signedValue(std::to_string(kNow + 901), nonce16), kToken, kNow, false},
        {"exactly 900 s ahead", signedValue(std::to_string(kNow + 900), nonce16), kToken, kNow, true},
        {"15-byte nonce", signedValue(std::to_string(kNow + 60), hexEncode(nonceOf(15))), kToken, kNow, false},
        {"17-byte nonce", signedValue(std::to_string(kNow + 60), hexEncode(nonceOf(17))), kToken, kNow, false},
        {"another admin token", issued, "ffffffffffffffffffffffffffffffff", kNow, false},
        {"empty admin token", issued, "", kNow, false},
        {"sign accepted as parsed", signedValue("+" + std::to_string(kNow + 60), nonce16), kToken, kNow, true},
        {"expiry not a number", signedValue("12x", nonce16), kToken, kNow, false},
        {"two fields", std::to_string(kNow + 60) + "." + nonce16, kToken, kNow, false},
        {"four fields", issued + ".00", kToken, kNow, false},
        {"mac not hex", issued.substr(0, issued.size() - 2) + "zz", kToken, kNow, false},
        {"mac one byte short", issued.substr(0, issued.size() - 2), kToken, kNow, false},
        {"mac of other fields", std::to_string(kNow + 61) + issued.substr(issued.find('.')), kToken, kNow, false},
        {"nonce not hex", signedValue(std::to_string(kNow + 60), std::string(32, 'g')), kToken, kNow, false},
    };
    // The expiry may lie at most 900 s ahead of now, so a value cannot outlive one session's span.
    // The "+" case shows that a leading sign on the expiry is accepted as it parses.
    for (const auto& c : cases) EXPECT_EQ(validWSSession(c.value, c.token, c.now), c.valid) << c.what;
}

TEST(SessionTest, CookieCarriesTheDocumentedAttributes) {
    // Path and Max-Age tie the cookie to the /ws feed and to the same 900 s life the validator
    // enforces.
    EXPECT_EQ(sessionCookieHeader("v"), "vg_ws_session=v; Path=/ws; Max-Age=900; HttpOnly; Secure; SameSite=Strict");
    auto req = withHeaders({{"Cookie", "a=1; vg_ws_session=first"}, {"Cookie", "vg_ws_session=second"}});
    // Two Cookie headers both carry the name, and the value from the first header wins.
    EXPECT_EQ(requestCookie(req, "vg_ws_session"), "first");
    // A cookie whose name only begins with the wanted name does not match.
    EXPECT_FALSE(requestCookie(withHeaders({{"Cookie", "vg_ws_sessionx=1"}}), "vg_ws_session"));
}

TEST(AdminTokenTest, HeaderMustEqualTheTokenExactly) {
    // Only an exact match in the token header passes. The header name ignores case, but one extra
    // or one missing character in the value fails.
    EXPECT_TRUE(adminTokenOK(withHeaders({{"X-Vellgrid-Token", kToken}}), kToken));
    EXPECT_TRUE(adminTokenOK(withHeaders({{"x-vellgrid-token", kToken}}), kToken)) << "header names ignore case";
    EXPECT_FALSE(adminTokenOK(withHeaders({{"X-Vellgrid-Token", kToken + "0"}}), kToken));
    EXPECT_FALSE(adminTokenOK(withHeaders({{"X-Vellgrid-Token", kToken.substr(1)}}), kToken));
    // The token placed in any other header does not count.
    EXPECT_FALSE(adminTokenOK(withHeaders({{"Authorization", kToken}}), kToken));
    // A missing header fails even when the configured token is empty, so an empty token does not
    // open the check.
    EXPECT_FALSE(adminTokenOK(withHeaders({}), "")) << "missing header against an empty token";
}

// The Origin must use https (scheme case ignored) and its authority must equal Host exactly. No
// default port is filled in, userinfo and backslash-@ forms are refused, and a trailing slash is
// tolerated.
TEST(OriginTest, SameOriginHttpsNeedsHttpsAndTheExactHost) {
    struct Case {
        const char* origin;
        const char* host;
        bool same;
    } cases[] = {
        {"https://node.example:8443", "node.example:8443", true},
        {"HTTPS://node.example:8443", "node.example:8443", true},
        {"https://[::1]:8443", "[::1]:8443", true},
        {"https://node.example", "node.example", true},
        {"http://node.example:8443", "node.example:8443", false},
        {"https://node.example:9443", "node.example:8443", false},
        {"https://other.example:8443", "node.example:8443", false},
        {"https://node.example", "node.example:8443", false},
        {"https://user@node.example:8443", "node.example:8443", false},
        {"https://evil.example\\@node.example:8443", "node.example:8443", false},
        {"", "node.example:8443", false},
        {"null", "", false},
        {"https://node.example:8443/", "node.example:8443", true},
        {"https://node .example:8443", "node .example:8443", false},
    };
    for (const auto& c : cases) {
        auto req = withHeaders({{"Host", c.host}});
        // An empty origin string means no Origin header is sent at all, which counts as not
        // same-origin.
        if (*c.origin) req.headers.emplace_back("Origin", c.origin);
        EXPECT_EQ(sameOriginHTTPS(req), c.same) << c.origin << " / " << c.host;
    }
}

// Here a missing or empty Origin is allowed, and loopback origins pass whatever Host says.
// Otherwise the origin's host name must equal the Host name or the bind IP, with ports ignored.
// Unparsable ports, bad escapes, spaces and "null" are refused.
TEST(OriginTest, LooseTestComparesHostNamesOnly) {
    struct Case {
        const char* origin;  // nullptr: no Origin header
        const char* host;
        const char* bindIp;
        bool allowed;
    } cases[] = {
        {nullptr, "node:8443", "0.0.0.0", true},
        {"", "node:8443", "0.0.0.0", true},
        {"http://localhost:1234", "10.0.0.1:8443", "0.0.0.0", true},
        {"https://127.0.0.1", "10.0.0.1:8443", "0.0.0.0", true},
        {"http://node:9999", "node:8443", "0.0.0.0", true},
        {"https://10.0.0.5", "other:8443", "10.0.0.5", true},
        {"https://[::1]:8443", "[::1]:8443", "0.0.0.0", true},
        {"https://node:1", "node", "0.0.0.0", true},
        {"https://evil.example", "node:8443", "0.0.0.0", false},
        {"https://node.evil.example", "node:8443", "0.0.0.0", false},
        {"https://exa mple", "exa mple:8443", "0.0.0.0", false},
        {"https://node:abc", "node:8443", "0.0.0.0", false},
        {"https://%zz", "node:8443", "0.0.0.0", false},
        {"null", "node:8443", "0.0.0.0", false},
        // a browser sends these for evil.example; the host after them must not count
        {"https://evil.example\\@198.51.100.1", "node:8443", "198.51.100.1", false},
        {"https://evil.example\\@node:8443", "node:8443", "0.0.0.0", false},
        {"https://user@node:8443", "node:8443", "0.0.0.0", false},
        {"https://node\\x", "node:8443", "0.0.0.0", false},
    };
    for (const auto& c : cases) {
        auto req = withHeaders({{"Host", c.host}});
        // nullptr sends no Origin header, while "" sends an empty one; the table shows both are
        // allowed.
        if (c.origin) req.headers.emplace_back("Origin", c.origin);
        EXPECT_EQ(isOriginAllowed(req, c.bindIp), c.allowed) << (c.origin ? c.origin : "(none)") << " / " << c.host;
    }
}

}  // namespace
}  // namespace vg::console
