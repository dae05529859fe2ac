// Types shared by the ban engine and its callers: expiry instants, the facts kept with a ban,
// and the facts a detection hands over.
#pragma once

#include <chrono>
#include <string>

#include "core/ban_time.hpp"
#include "util/clock.hpp"

namespace vg {

inline BanTime banNow(const Clock& clock) { return clock.now(); }

// t + d; a sum beyond the representable range becomes the permanent expiry.
BanTime addClamped(BanTime t, std::chrono::seconds d);

// Whole seconds since 1970 UTC (the database's and the wire's form); the permanent expiry
// gives 253402300799.
int64_t unixSeconds(BanTime t);
BanTime fromUnixSeconds(int64_t s);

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
