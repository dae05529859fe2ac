/*
 * Converts ban expiries between clock instants and whole Unix seconds, saturating at the permanent
 * expiry, applies the single-address rule every ban path uses, and names remote-ban outcomes.
 */
#include "detect/ban_types.hpp"

#include "util/ip.hpp"

namespace vg {

BanTime addClamped(BanTime t, std::chrono::seconds d) {
    using namespace std::chrono;
    if (isPermanent(t)) return t;
    // Seconds left before the permanent expiry; a d at or past it saturates instead of overflowing
    // the time point.
    const auto room = duration_cast<seconds>(permanentBanExpiry() - t);
    if (d >= room) return permanentBanExpiry();
    return t + d;
}

int64_t unixSeconds(BanTime t) {
    using namespace std::chrono;
    if (isPermanent(t)) return kPermanentBanUnixSeconds;
    // floor, not a plain cast, so an instant half a second before 1970 gives -1 rather than 0.
    return floor<seconds>(t.time_since_epoch()).count();
}

BanTime fromUnixSeconds(int64_t s) {
    using namespace std::chrono;
    // Anything past the nanosecond range (the stored permanent expiry) is permanent.
    if (s >= duration_cast<seconds>(TimePoint::duration::max()).count()) return permanentBanExpiry();
    return TimePoint(seconds(s));
}

std::string singleAddressKey(std::string_view text) {
    std::string key = normalizeIPKey(text);
    const auto ip = parseIP(key);
    if (!ip) return "";
    const IPAddr a = ip->unmapped();
    const size_t n = a.v6 ? 16 : 4;
    bool unspecified = true;
    for (size_t i = 0; i < n; ++i) unspecified = unspecified && a.bytes[i] == 0;
    return unspecified ? "" : key;
}

const char* remoteBanOutcomeName(RemoteBanOutcome o) {
    switch (o) {
        case RemoteBanOutcome::Applied: return "applied";
        case RemoteBanOutcome::NotAnAddress: return "not_an_address";
        case RemoteBanOutcome::Protected: return "protected";
        case RemoteBanOutcome::QuotaFull: return "quota_full";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

}  // namespace vg
