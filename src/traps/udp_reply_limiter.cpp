#include "traps/udp_reply_limiter.hpp"

#include <algorithm>

namespace vg {

// Sweeps expired entries, then schedules the next sweep for when the oldest entry expires,
// but not sooner than a second from now: under a flood a sweep costs one pass a second.
void UDPReplyLimiter::purgeExpired(TimePoint now) {
    TimePoint oldest = now;
    std::erase_if(lastReply_, [&](const auto& kv) {
        // An entry from the future (the clock went back) is as good as expired.
        if (now - kv.second >= window_ || kv.second > now) return true;
        oldest = std::min(oldest, kv.second);
        return false;
    });
    nextPurge_ = std::max(oldest + window_, now + std::chrono::seconds(1));
}

bool UDPReplyLimiter::allow(const std::string& source) {
    const TimePoint now = clock_.now();
    if (now >= nextPurge_) purgeExpired(now);
    auto it = lastReply_.find(source);
    if (it != lastReply_.end()) {
        if (now - it->second < window_ && it->second <= now) return false;
        it->second = now;
        return true;
    }
    if (lastReply_.size() >= maxSources_) return false;
    lastReply_.emplace(source, now);
    return true;
}

std::string_view boundedBannerReply(std::string_view banner) { return banner.substr(0, kMaxUDPReply); }

bool protocolReplyFits(std::string_view reply) { return reply.size() <= kMaxUDPReply; }

}  // namespace vg
