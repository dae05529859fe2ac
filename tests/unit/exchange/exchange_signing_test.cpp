/*
 * Pins the exchange signing helpers to fixed vectors and checks how signed responses are verified.
 * A request signature is HMAC-SHA256 over method, path with query, timestamp, nonce and body
 * joined by line feeds, which one test confirms against the openssl command line. A response
 * signature covers the status, timestamp and body hash. verifyExchangeResponse runs its checks in
 * a fixed order (headers present, timestamp parses, within 300 seconds, body hash, signature), and
 * the cases are built so each expected message shows which check runs first.
 */
#include "exchange/exchange_signing.hpp"

#include <gtest/gtest.h>

#include "support/subprocess.hpp"
#include "util/timefmt.hpp"

namespace vg {
namespace {

using namespace std::chrono_literals;

// The secret, timestamp and nonce feed every fixed vector below, so changing any of them
// invalidates all the expected hex digests.
constexpr const char* kSecret = "s3cr3t-key";
// The openssl test writes this timestamp out literally in its shell pipeline, so the two must be
// changed together.
constexpr const char* kTs = "2025-03-01T14:03:07Z";
constexpr const char* kNonce = "00112233445566778899aabbccddeeff";

// Expected values were computed independently from the byte layout (method, path, timestamp,
// nonce and body joined by line feeds; "response", status, timestamp, hash for answers).
TEST(ExchangeSigning, RequestAndResponseSignaturesMatchFixedVectors) {
    EXPECT_EQ(exchangeSignature(kSecret, "POST", "/api/vg/heartbeat", kTs, kNonce, R"({"status":"online"})"),
              "4fb15e4f7c958455b7d62c74558cbb03389983692277ac2bfff72618481192a0");
    // A GET signs its query string and ends with the nonce and one line feed.
    EXPECT_EQ(exchangeSignature(kSecret, "GET", "/api/vg/attack-feed?after=c%2F1&limit=64&trustThreshold=50", kTs,
                                kNonce, ""),
              "5e416f27a4efa52656b175b44849528cc88130b3659c6d722125703a9639b7ed");
    // The response signature takes the body only through this hash, so the same h is reused for
    // both status codes.
    const std::string h = exchangeBodyHash("{}");
    EXPECT_EQ(h, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    EXPECT_EQ(exchangeResponseSignature(kSecret, 200, kTs, h),
              "10d5ebae0ff6c07b2b1733c4db84044cc92169c87a45b145ffeee0a62f982363");
    // Only the status differs from the line above, so the different digest shows that the status
    // is part of the signed text.
    EXPECT_EQ(exchangeResponseSignature(kSecret, 500, kTs, h),
              "949576dd90e056626e94f991d9491f8d306c1d9646faa9d6a7794115859e65bd");
    EXPECT_EQ(exchangeBodyHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The shell computes the HMAC on its own: printf puts the body after the nonce line with no
// trailing line feed, and cut keeps the digest field of openssl's -r output. The body goes inside
// single quotes, so it must not contain one.
TEST(ExchangeSigning, RequestSignatureAgreesWithOpensslCommandLine) {
    if (!vgtest::succeeds("command -v openssl")) GTEST_SKIP() << "openssl not installed";
    const std::string body = R"({"cidr":null,"reason":"a\"b"})";
    const std::string want = vgtest::capture(
        "printf 'POST\\n/api/vg/publish-ban\\n2025-03-01T14:03:07Z\\nn-1\\n%s' '" + body +
        "' | openssl dgst -sha256 -hmac 's3cr3t-key' -r | cut -d' ' -f1");
    // Requiring a 64-character digest first makes a failed pipeline stop the test with its output,
    // instead of showing up as a signature mismatch.
    ASSERT_EQ(want.size(), 64u) << want;
    EXPECT_EQ(exchangeSignature(kSecret, "POST", "/api/vg/publish-ban", kTs, "n-1", body), want);
}

TEST(ExchangeSigning, NonceIs32LowercaseHexAndFresh) {
    const std::string a = exchangeNonce(), b = exchangeNonce();
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

// Builds the three headers of a genuine reply, with the timestamp taken from when, so tests can
// move a reply in time while it stays correctly signed.
ExchangeHeaders signedHeaders(int status, const std::string& body, TimePoint when) {
    const std::string ts = formatRFC3339UTC(when);
    const std::string hash = exchangeBodyHash(body);
    return {{kRespTimestamp, ts},
            {kRespBodySHA256, hash},
            {kRespSignature, exchangeResponseSignature(kSecret, status, ts, hash)}};
}

// Several bad cases also break later checks, so each expected message pins the order of the
// checks. The upper-case hash and signature cases show that both comparisons are exact and
// case-sensitive.
TEST(ExchangeSigning, VerifyReportsTheFirstFailingCheck) {
    const TimePoint now = TimePoint(std::chrono::seconds(1'740'837'787));
    const std::string body = R"({"cursor":"c2"})";
    const ExchangeHeaders good = signedHeaders(200, body, now);
    auto with = [&](const char* name, std::string v) {
        ExchangeHeaders h = good;
        h[name] = std::move(v);
        return h;
    };
    std::string upperSig = good.at(kRespSignature);
    for (auto& c : upperSig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* what;
        ExchangeHeaders headers;
        int status;
        const char* want;  // nullptr: accepted
    } cases[] = {
        {"authentic", good, 200, nullptr},
        {"no headers", {}, 200, "unsigned_exchange_response"},
        // Checked before the timestamp, so a bad timestamp does not mask a missing header.
        {"empty signature", with(kRespSignature, ""), 200, "unsigned_exchange_response"},
        {"timestamp garbage", with(kRespTimestamp, "yesterday"), 200, "invalid_exchange_response_timestamp"},
        {"stale, wrong hash too", [&] {
             // A reply 301 seconds old that also has a wrong hash must report staleness, which
             // proves the timestamp window is checked before the body hash.
             ExchangeHeaders h = with(kRespTimestamp, formatRFC3339UTC(now - 301s));
             h[kRespBodySHA256] = exchangeBodyHash("{}");
             return h;
         }(),
         200, "stale_exchange_response"},
        {"hash of another body", with(kRespBodySHA256, exchangeBodyHash("{}")), 200,
         "exchange_response_body_mismatch"},
        {"hash in upper case", with(kRespBodySHA256, [&] {
             std::string h = good.at(kRespBodySHA256);
             for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return h;
         }()),
         200, "exchange_response_body_mismatch"},
        {"signature in upper case", with(kRespSignature, upperSig), 200, "invalid_exchange_response_signature"},
        {"signed for another status", good, 500, "invalid_exchange_response_signature"},
    };
    for (const auto& c : cases) {
        Status st = verifyExchangeResponse(kSecret, c.status, c.headers, body, now);
        if (!c.want) {
            EXPECT_TRUE(st.isOk()) << c.what << ": " << st.message();
        } else {
            // ASSERT ends the whole test on an unexpected success, so the cases after it do not
            // run until that one passes.
            ASSERT_FALSE(st.isOk()) << c.what;
            EXPECT_EQ(st.message(), c.want) << c.what;
        }
    }
    EXPECT_FALSE(verifyExchangeResponse("other-secret", 200, good, body, now).isOk());
}

// The window is inclusive and symmetric: a timestamp 300 seconds ahead of or behind the clock
// passes, and 301 either way is stale.
TEST(ExchangeSigning, SkewOfExactly300SecondsIsAcceptedEitherWay) {
    const TimePoint now = TimePoint(std::chrono::seconds(1'740'837'787));
    const std::string body = "{}";
    for (auto skew : {300s, -300s}) {
        auto h = signedHeaders(200, body, now + skew);
        EXPECT_TRUE(verifyExchangeResponse(kSecret, 200, h, body, now).isOk()) << skew.count();
    }
    for (auto skew : {301s, -301s}) {
        auto h = signedHeaders(200, body, now + skew);
        Status st = verifyExchangeResponse(kSecret, 200, h, body, now);
        ASSERT_FALSE(st.isOk());
        EXPECT_EQ(st.message(), "stale_exchange_response") << skew.count();
    }
}

TEST(ExchangeSigning, PlainHttpOnlyToThisHost) {
    struct Case {
        const char* base;
        bool ok;
    } cases[] = {
        {"https://exchange.example", true},
        {"HTTPS://exchange.example:8443/base", true},
        {"http://127.0.0.1:8750", true},
        {"http://localhost", true},
        {"http://LocalHost:9/x", true},
        {"http://exchange.example", false},
        {"http://127.0.0.2:8750", false},
        {"http://localhost.example.com", false},
        {"http://user@evil.example", false},
        {"http://[::1]:8750", false},
        {"exchange.example", false},  // no scheme: libcurl would guess plain http
        {"ftp://exchange.example", false},
    };
    for (const auto& c : cases) {
        Status st = checkExchangeBaseScheme(c.base);
        EXPECT_EQ(st.isOk(), c.ok) << c.base;
        if (!st.isOk()) {
            EXPECT_EQ(st.message(), "exchange base URL must use https");
        }
    }
    // Both the surrounding spaces and every trailing slash are removed.
    EXPECT_EQ(trimExchangeBaseURL("  https://x.example//  "), "https://x.example");
}

}  // namespace
}  // namespace vg
