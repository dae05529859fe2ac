/*
 * Implements the exchange client's decision rules as free functions over plain values: timing of
 * sync rounds, ban lifetimes and scores, which record IDs, clusters and addresses count, and the
 * feed request path. None keeps state between calls; exchangePollDelay draws from the generator
 * passed in, exchangeFeedPath uses queryEscape for its cursor, and exchangeTrustedCluster reads
 * only the configuration it is given.
 */
#include "exchange/exchange_rules.hpp"

#include <algorithm>

#include "exchange/exchange_config.hpp"
#include "fingerprint/tls_fingerprint.hpp"
#include "util/ip.hpp"
#include "util/text.hpp"

namespace vg {

using namespace std::chrono_literals;

// Example: base 100 s gives jitter 20 s, so the delay is uniform over 80..120 s; base 10 s gives
// jitter 2 s raised to 5 s, range 5..15 s, then floored to exactly 15 s. The distribution's bounds
// are inclusive, so both base - jitter and base + jitter can occur.
std::chrono::nanoseconds exchangePollDelay(std::chrono::seconds base, std::mt19937_64& rng) {
    if (base <= 0s) base = 300s;
    std::chrono::seconds jitter = base / 5;
    jitter = std::clamp(jitter, std::chrono::seconds(5s), std::chrono::seconds(30s));
    const std::chrono::nanoseconds span = 2 * jitter;
    std::uniform_int_distribution<int64_t> pick(0, span.count());
    std::chrono::nanoseconds delay = base - jitter + std::chrono::nanoseconds(pick(rng));
    return std::max<std::chrono::nanoseconds>(delay, 15s);
}

// Out-of-range values (zero, negatives, above 300 s) fall back to the mode default rather than
// being clamped; e.g. 600 gives modeDefault, not 300.
std::chrono::seconds exchangeRecordTTL(int64_t ttlSeconds, std::chrono::seconds modeDefault) {
    if (ttlSeconds >= 1 && ttlSeconds <= 300) return std::chrono::seconds(ttlSeconds);
    return modeDefault;
}

// Example: 45 s becomes 60 s, 2 h becomes 300 s, 90.7 s becomes 90 s because duration_cast
// truncates.
int64_t exchangePublishTTL(std::chrono::nanoseconds duration) {
    if (duration <= 0ns || duration > 300s) duration = 300s;
    const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    return std::max<int64_t>(s, 60);
}

double exchangeConfidence(std::string_view category, std::chrono::nanoseconds duration) {
    // The category is compared trimmed and upper-cased; an unknown one scores 65.
    const std::string c = toUpper(trimSpace(category));
    double score = 65;
    if (c == "TRAP_HIT") score = 92;
    else if (c == "WATCHDOG") score = 96;
    else if (c == "JA3_MATCH" || c == "JA4_MATCH") score = 88;
    else if (c == "PORT_SCAN") score = 82;
    else if (c == "HIGH_ENTROPY") score = 76;
    // Only scores below 90 get the long-ban bonus: PORT_SCAN for 2 h gives 90, TRAP_HIT stays 92.
    if (duration >= 1h && score < 90) score += 8;
    return score;
}

bool exchangeHighConfidence(std::string_view category, std::chrono::nanoseconds duration) {
    // Unlike exchangeConfidence, the category is not trimmed and is matched as a substring, so
    // "ja4_match" and "WATCHDOG_X" both count.
    const std::string c = toUpper(category);
    return duration >= 1h || c.find("WATCHDOG") != std::string::npos || c.find("JA4") != std::string::npos;
}

int parseExchangePort(std::string_view target) {
    const std::string t = trimSpace(target);
    if (t.empty() || t == "multi-port") return 0;
    // Anything parseDecimalLong rejects, or a value outside 0..65535, maps to 0, the same as
    // "multi-port".
    auto v = parseDecimalLong(t);
    if (!v || *v < 0 || *v > 65535) return 0;
    return static_cast<int>(*v);
}

bool exchangeTrustedCluster(const ExchangeConfig& ex, std::string_view clusterID) {
    // Configured IDs that normalizeClusterIDs drops do not count, so a list of only invalid IDs
    // trusts every cluster.
    const auto trusted = normalizeClusterIDs(ex.trusted_clusters);
    if (trusted.empty()) return true;
    const std::string id = trimSpace(clusterID);
    return !id.empty() && std::find(trusted.begin(), trusted.end(), id) != trusted.end();
}

bool isExchangeLocalIP(std::string_view ip, std::string_view bindIP) {
    const std::string key = normalizeIPKey(ip);
    // An address that normalizes to nothing is never local, which also keeps it from matching an
    // empty bindIP.
    if (key.empty()) return false;
    return key == "127.0.0.1" || key == "::1" || key == normalizeIPKey(bindIP);
}

std::string queryEscape(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // Unreserved characters pass, blank becomes "+", and every other byte, each byte of a
        // multi-byte character included, becomes %XX in upper-case hex; e.g. "a b/" gives
        // "a+b%2F".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string exchangeFeedPath(std::string_view cursor, int64_t trustThreshold) {
    std::string q;
    const std::string after = trimSpace(cursor);
    // The after parameter comes first when present, keeping names in ascending order; a blank
    // cursor omits it.
    if (!after.empty()) q = "after=" + queryEscape(after) + "&";
    q += "limit=" + std::to_string(kExchangeFeedPageSize) +
         "&trustThreshold=" + std::to_string(trustThreshold);
    return "/api/vg/attack-feed?" + q;
}

bool exchangeTokenOK(std::string_view trimmed, size_t maxLen) {
    if (trimmed.empty() || trimmed.size() > maxLen) return false;
    // Only bytes 0x21..0x7E pass; where char is signed, bytes above 0x7F are negative and fail the
    // first test too.
    return std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string exchangeRecordJA4(std::string_view ja4) { return receivedJA4(ja4); }

}  // namespace vg
