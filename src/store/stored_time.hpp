// Time columns of the database: whole seconds since 1970 UTC.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/ban_time.hpp"

namespace vg::store_detail {

// The in-memory permanent ban is stored as kPermanentBanUnixSeconds; any stored expiry beyond
// TimePoint's range loads back as the permanent ban.
inline int64_t toStoredSeconds(TimePoint t) {
    if (isPermanent(t)) return kPermanentBanUnixSeconds;
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Stored values beyond TimePoint's range saturate: max() above (the permanent expiry among
// them), min() below.
inline TimePoint fromStoredSeconds(int64_t s) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    if (s >= duration_cast<seconds>(TimePoint::duration::max()).count()) return TimePoint::max();
    if (s <= duration_cast<seconds>(TimePoint::duration::min()).count()) return TimePoint::min();
    return TimePoint(seconds(s));
}

}  // namespace vg::store_detail
