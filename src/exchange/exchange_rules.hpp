// The exchange client's decision rules: pure functions of their inputs, so the sync loop and
// the publisher stay thin and every table here is tested directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "core/config.hpp"

namespace vg {

// Delay before the next sync round: base (300 s when not positive) ± a jitter of base/5 held
// within 5..30 s, drawn uniformly at nanosecond resolution; never below 15 s.
std::chrono::nanoseconds exchangePollDelay(std::chrono::seconds base, std::mt19937_64& rng);

// How long a feed record's ban lasts: its ttl when 1..300 s, otherwise the mode default.
std::chrono::seconds exchangeRecordTTL(int64_t ttlSeconds, std::chrono::seconds modeDefault);

// The ttl published with a local ban: the duration, 300 s when not positive or above 300 s,
// whole seconds, at least 60 s.
int64_t exchangePublishTTL(std::chrono::nanoseconds duration);

// Score of a published ban by category, +8 for bans of an hour or more scoring below 90.
double exchangeConfidence(std::string_view category, std::chrono::nanoseconds duration);

// A published ban is "high confidence" when it lasts an hour or more or comes from a watchdog
// trap or a JA4 match.
bool exchangeHighConfidence(std::string_view category, std::chrono::nanoseconds duration);

// The port of a ban target: 0..65535 as given, 0 for "multi-port", blanks and anything else.
int parseExchangePort(std::string_view target);

// Records of every cluster are trusted while no valid cluster is configured; otherwise only
// the configured ones (an empty ID then never is).
bool exchangeTrustedCluster(const ExchangeConfig& ex, std::string_view clusterID);

// Loopback or the node's own bind address.
bool isExchangeLocalIP(std::string_view ip, std::string_view bindIP);

// Records asked for per feed page; a page that brings more has the rest ignored.
inline constexpr size_t kExchangeFeedPageSize = 64;

// The feed path with its query: names ascending, values URL-encoded.
std::string exchangeFeedPath(std::string_view cursor, int64_t trustThreshold);

// The longest record ID and feed cursor the node keeps; longer ones are refused, not cut,
// since a cut ID or cursor would name something else.
inline constexpr size_t kMaxExchangeRecordID = 128;
inline constexpr size_t kMaxExchangeCursor = 256;
// A record ID or cursor the node keeps: non-empty after trimming, within its length, printable
// ASCII without blanks.
bool exchangeTokenOK(std::string_view trimmed, size_t maxLen);

// A feed record's JA4 as the node keeps it: lower case, at most 64 characters of letters,
// digits and "_"; anything else gives "" (no fingerprint).
std::string exchangeRecordJA4(std::string_view ja4);

// Percent-encodes as a query value (blank as "+", unreserved characters kept).
std::string queryEscape(std::string_view s);

}  // namespace vg
