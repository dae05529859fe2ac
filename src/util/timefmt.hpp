// RFC 3339 time texts and Go-style duration texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/error.hpp"

namespace vg {

// Whole seconds with the local UTC offset: "2026-12-15T11:39:08+01:00", or "…Z" when the
// local offset is zero (Go's time.RFC3339 of a local time).
std::string formatRFC3339Local(TimePoint t);
// The same with up to nine fractional digits, trailing zeros removed (Go's RFC3339Nano).
std::string formatRFC3339NanoLocal(TimePoint t);
// Whole seconds in UTC: "2026-12-15T10:39:08Z".
std::string formatRFC3339UTC(TimePoint t);
// UTC with up to nine fractional digits, trailing zeros removed (Go's RFC3339Nano).
std::string formatRFC3339NanoUTC(TimePoint t);

// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" (a fraction of 1..9 digits, 'T' and 'Z'
// also lower case as Go allows). Errors quote the input. A time a TimePoint cannot hold
// (before 1677-09-21T00:12:43.145224192Z or after 2262-04-11T23:47:16.854775807Z) is the error
// "parsing time "…": time out of range".
Result<TimePoint> parseRFC3339(std::string_view s);

// Go's time.ParseDuration: "1m30s", "300ms", "1.5h", "-2s", "0"; units ns us µs ms s m h.
Result<std::chrono::nanoseconds> parseGoDuration(std::string_view s);
// Go's Duration.String(): "1m30s", "300ms", "1.5µs", "0s".
std::string formatGoDuration(std::chrono::nanoseconds d);

}  // namespace vg
