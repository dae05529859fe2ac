#include "detect/ban_types.hpp"

namespace vg {

BanTime addClamped(BanTime t, std::chrono::seconds d) {
    using namespace std::chrono;
    if (isPermanent(t)) return t;
    const auto room = duration_cast<seconds>(permanentBanExpiry() - t);
    if (d >= room) return permanentBanExpiry();
    return t + d;
}

int64_t unixSeconds(BanTime t) {
    using namespace std::chrono;
    if (isPermanent(t)) return kPermanentBanUnixSeconds;
    return floor<seconds>(t.time_since_epoch()).count();
}

BanTime fromUnixSeconds(int64_t s) {
    using namespace std::chrono;
    // Anything past the nanosecond range (the stored permanent expiry) is permanent.
    if (s >= duration_cast<seconds>(TimePoint::duration::max()).count()) return permanentBanExpiry();
    return TimePoint(seconds(s));
}

}  // namespace vg
