// Ban and blocklist expiry instants, shared by the ban engine, the database and the consoles.
// The fixed permanent expiry, 9999-12-31 23:59:59 UTC, lies beyond what a nanosecond time
// point can hold, so TimePoint::max() stands for it in memory; the database stores it as
// kPermanentBanUnixSeconds and views print it as kPermanentBanText.
#pragma once

#include <cstdint>

#include "util/clock.hpp"

namespace vg {

using BanTime = TimePoint;

inline constexpr int64_t kPermanentBanUnixSeconds = 253402300799;
inline constexpr const char* kPermanentBanText = "9999-12-31T23:59:59Z";
inline constexpr BanTime permanentBanExpiry() { return TimePoint::max(); }
inline bool isPermanent(BanTime t) { return t == permanentBanExpiry(); }

}  // namespace vg
