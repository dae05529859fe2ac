// The feed-answer decoder on arbitrary service bytes: it must never crash, and whatever it
// accepts must stay harmless downstream: a record's ban lasts 1..300 s or the mode default,
// and a cursor, however odd, cannot add or change a query parameter of the next feed call.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exchange/exchange_rules.hpp"
#include "exchange/exchange_wire.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace std::chrono_literals;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto feed = vg::decodeExchangeFeedResponse(text);
    if (!feed) {
        check(!feed.message().empty());
        return 0;
    }
    for (const auto& rec : feed->mergedFeed) {
        const auto ttl = vg::exchangeRecordTTL(rec.ttl, 5h);
        check(ttl == 5h || (ttl >= 1s && ttl <= 300s));
    }
    const std::string path = vg::exchangeFeedPath(feed->cursor, 50);
    const std::string_view prefix = "/api/vg/attack-feed?";
    check(path.compare(0, prefix.size(), prefix) == 0);
    const auto amps = std::count(path.begin(), path.end(), '&');
    const auto eqs = std::count(path.begin(), path.end(), '=');
    const bool hasAfter = path.compare(prefix.size(), 6, "after=") == 0;
    check(amps == (hasAfter ? 2 : 1) && eqs == amps + 1);
    check(path.find_first_of(" #\r\n") == std::string::npos);
    return 0;
}
