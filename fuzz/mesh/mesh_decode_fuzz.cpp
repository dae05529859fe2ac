// The mesh request decoders and the signal decoder on arbitrary peer bytes. The first byte
// picks the decoder. Whatever decodes must survive the round trip exactly: encoding the
// record again and decoding that gives the same record, and the canonical signed form of a
// signal parses back to the same fields (capability normalised, no signature).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mesh/signals.hpp"
#include "mesh/wire.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void signalRoundTrip(const vg::BanSignal& s) {
    auto again = vg::decodeBanSignal(vg::encodeBanSignal(s));
    check(again.isOk() && *again == s);
    auto canonical = vg::decodeBanSignal(vg::canonicalBanSignal(s));
    check(canonical.isOk());
    vg::BanSignal want = s;
    want.signature.clear();
    want.capability = vg::normalizeCapability(s.capability);
    check(*canonical == want);
    // The canonical form does not depend on the signature or the capability list's order.
    vg::BanSignal reordered = s;
    reordered.signature.assign(1, 'x');  // assign(): g++ 12 warns falsely (-Wrestrict) on = "x"
    std::reverse(reordered.capability.capabilities.begin(), reordered.capability.capabilities.end());
    check(vg::canonicalBanSignal(reordered) == vg::canonicalBanSignal(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const vg::TimePoint t{std::chrono::seconds(1'700'000'000)};
    switch (data[0] % 6) {
        case 0:
            if (auto r = vg::decodeBanSignal(body)) signalRoundTrip(*r);
            break;
        case 1:
            if (auto r = vg::decodeBanRequest(body)) {
                signalRoundTrip(r->signal);
                auto again = vg::decodeBanRequest(vg::encodeBanRequest(r->signal, t));
                check(again.isOk() && again->signal == r->signal && again->observedAt == t);
            }
            break;
        case 2:
            if (auto r = vg::decodeJoinRequest(body)) {
                auto again = vg::decodeJoinRequest(vg::encodeJoinRequest(r->token, r->addr, r->capability));
                check(again.isOk() && again->token == r->token && again->addr == r->addr && again->capability == r->capability);
            }
            break;
        case 3:
            if (auto r = vg::decodeHeartbeatRequest(body)) {
                auto again = vg::decodeHeartbeatRequest(vg::encodeHeartbeatRequest(r->addr, r->capability, r->stats));
                check(again.isOk() && again->addr == r->addr && again->capability == r->capability &&
                      again->stats == r->stats);
            }
            break;
        case 4:
            if (auto r = vg::decodeAllowRequest(body)) {
                auto again = vg::decodeAllowRequest(vg::encodeAllowRequest(r->ip, t, r->reason, r->ttlSeconds));
                check(again.isOk() && again->ip == r->ip && again->reason == r->reason && again->ttlSeconds == r->ttlSeconds);
            }
            break;
        default:
            if (auto r = vg::decodePeerList(body)) {
                auto again = vg::decodePeerList(vg::encodePeerList(*r));
                check(again.isOk() && *again == *r);
            }
            break;
    }
    return 0;
}
