#include "detect/ban_types.hpp"

namespace vg {

BanTime permanentBanExpiry() {
    using namespace std::chrono;
    return BanTime(sys_days{year{9999} / December / 31}.time_since_epoch() + hours(23) + minutes(59) +
                   seconds(59));
}

BanTime addClamped(BanTime t, std::chrono::seconds d) {
    const BanTime cap = permanentBanExpiry();
    if (t >= cap) return cap;
    if (d >= std::chrono::duration_cast<std::chrono::seconds>(cap - t)) return cap;
    return t + d;
}

}  // namespace vg
