/*
 * Signs exchange requests and checks signed answers with HMAC-SHA256 under the shared secret, and
 * vets base URLs. A request signature covers method, path, timestamp, nonce and body.
 * verifyExchangeResponse accepts an answer only when all three response headers are present, the
 * timestamp is within 300 s of now, the body hash matches the received bytes and the signature
 * recomputed over status, timestamp and that hash matches. trimExchangeBaseURL and
 * checkExchangeBaseScheme normalize and vet an address before any token goes to it.
 */
#include "exchange/exchange_signing.hpp"

#include <chrono>
#include <string>

#include "util/crypto.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg {

std::string exchangeBodyHash(std::string_view body) { return sha256Hex(body); }

std::string exchangeNonce() {
    // When randomBytes yields nothing, the nonce is the clock in decimal instead of hex, so its
    // length differs from the usual 32 characters.
    if (auto rnd = randomBytes(16)) return hexEncode(*rnd);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(ns.count());
}

std::string exchangeSignature(std::string_view secret, std::string_view method, std::string_view path,
                              std::string_view timestamp, std::string_view nonce, std::string_view body) {
    std::string msg;
    // Room for the five parts and the four line feeds, so large bodies are copied without
    // regrowth.
    msg.reserve(method.size() + path.size() + timestamp.size() + nonce.size() + body.size() + 4);
    msg.append(method).push_back('\n');
    msg.append(path).push_back('\n');
    msg.append(timestamp).push_back('\n');
    msg.append(nonce).push_back('\n');
    msg.append(body);
    return hmacSha256Hex(secret, msg);
}

std::string exchangeResponseSignature(std::string_view secret, int status, std::string_view timestamp,
                                      std::string_view bodyHash) {
    // The leading "response" line sets answer signatures apart from request ones, whose first line
    // is the method.
    std::string msg = "response\n" + std::to_string(status) + "\n";
    msg.append(timestamp).push_back('\n');
    msg.append(bodyHash);
    return hmacSha256Hex(secret, msg);
}

namespace {

std::string headerValue(const ExchangeHeaders& h, const char* name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
}

}  // namespace

Status verifyExchangeResponse(std::string_view secret, int status, const ExchangeHeaders& headers,
                              std::string_view body, TimePoint now) {
    const std::string ts = headerValue(headers, kRespTimestamp);
    const std::string hash = headerValue(headers, kRespBodySHA256);
    const std::string sig = headerValue(headers, kRespSignature);
    // A missing header and an empty one are treated alike.
    if (ts.empty() || hash.empty() || sig.empty()) return Error{"unsigned_exchange_response"};

    auto when = parseRFC3339(ts);
    if (!when) return Error{"invalid_exchange_response_timestamp"};
    // Compared at full resolution: 300 s exactly is accepted, 300 s and a nanosecond is not.
    const auto skew = now > *when ? now - *when : *when - now;
    if (skew > std::chrono::seconds(300)) return Error{"stale_exchange_response"};

    // The signature covers the header's hash, so this comparison is what ties it to the bytes
    // received; it is case-sensitive, so a hash in upper case fails.
    if (exchangeBodyHash(body) != hash) return Error{"exchange_response_body_mismatch"};

    const std::string want = exchangeResponseSignature(secret, status, ts, hash);
    // A constant-time comparison, so the time taken does not depend on how many leading characters
    // match.
    if (!constantTimeEquals(want, sig)) return Error{"invalid_exchange_response_signature"};
    return {};
}

std::string trimExchangeBaseURL(std::string_view base) {
    std::string b = trimSpace(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
}

Status checkExchangeBaseScheme(std::string_view base) {
    const Error refused{"exchange base URL must use https"};
    const auto sep = base.find("://");
    // sep == 0 refuses a bare "://host".
    if (sep == std::string_view::npos || sep == 0) return refused;  // no scheme: never https
    const std::string scheme = toLower(base.substr(0, sep));
    if (scheme == "https") return {};

    std::string_view authority = base.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority.substr(0, authority.find(':'));
    const std::string h = toLower(host);
    if (h == "localhost" || h == "127.0.0.1") return {};
    return refused;
}

}  // namespace vg
