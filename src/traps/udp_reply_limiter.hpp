// What a UDP trap may send back. A datagram's source address can be forged, so every reply
// is potential traffic aimed at a third party: a trap answers a source at most once per
// window, never a banned source, and never with more than kMaxUDPReply bytes, so a forged
// burst costs the victim at most one small datagram per window.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/clock.hpp"

namespace vg {

// The usual safe DNS-over-UDP payload size: fits any path's MTU without fragments.
inline constexpr size_t kMaxUDPReply = 1232;

// Per-source reply budget, as DNS response-rate limiting keeps it: one reply per source per
// window, in a table of bounded size whose entries expire with the window. When the table
// is full of live entries a new source is not answered: under a forged flood from many
// addresses the trap falls silent rather than reflect. Not thread-safe (one per receive loop).
class UDPReplyLimiter {
public:
    explicit UDPReplyLimiter(const Clock& clock, std::chrono::seconds window = std::chrono::seconds(10),
                             size_t maxSources = 16384)
        : clock_(clock), window_(window), maxSources_(maxSources) {}

    // True (and the source's window starts) when a reply to this source may leave now.
    bool allow(const std::string& source);
    size_t tracked() const { return lastReply_.size(); }

private:
    void purgeExpired(TimePoint now);

    const Clock& clock_;
    std::chrono::seconds window_;
    size_t maxSources_;
    std::unordered_map<std::string, TimePoint> lastReply_;
    TimePoint nextPurge_{};
};

// The reply payload cut to what may leave: a banner is cut at kMaxUDPReply bytes; a
// protocol answer (DNS) that would be longer is not sent at all, since a cut one is malformed.
std::string_view boundedBannerReply(std::string_view banner);
bool protocolReplyFits(std::string_view reply);

}  // namespace vg
