// Types shared by the ban engine and its callers: expiry instants, the facts kept with a ban,
// and the facts a detection hands over.
#pragma once

#include <chrono>
#include <string>

#include "util/clock.hpp"

namespace vg {

// Ban and blocklist expiries. Microsecond resolution keeps the fixed permanent expiry
// (year 9999) representable, which a nanosecond system_clock time point is not.
using BanTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

inline BanTime toBanTime(TimePoint t) { return std::chrono::time_point_cast<std::chrono::microseconds>(t); }
inline BanTime banNow(const Clock& clock) { return toBanTime(clock.now()); }

// 9999-12-31 23:59:59 UTC: the expiry of a ban that never ends.
BanTime permanentBanExpiry();

// t + d, clamped to the permanent expiry so a huge duration cannot overflow.
BanTime addClamped(BanTime t, std::chrono::seconds d);

// Whole seconds since 1970 UTC (the database's form).
inline int64_t unixSeconds(BanTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline BanTime fromUnixSeconds(int64_t s) { return BanTime(std::chrono::seconds(s)); }

// What is kept with a ban; JSON keys in this order.
struct BanMeta {
    std::string ja4;
    std::string ja3;
    std::string reason;
    std::string category;
    bool operator==(const BanMeta&) const = default;
};

// The facts of one ban decision: who, where it was seen, why, and for how long.
struct BanRequest {
    std::string ip;
    std::string target_ip;
    std::string target;
    std::string service;
    std::string category;
    std::string reason;
    std::string interface;
    std::chrono::seconds duration{0};
};

}  // namespace vg
