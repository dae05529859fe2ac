// Types shared by the ban engine and its callers: expiry instants, the facts kept with a ban,
// and the facts a detection hands over.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>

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

// The single-address rule of every path into the ban tables: the key (normalizeIPKey) of one
// IPv4 or IPv6 address, or "" for anything else (networks, text, the unspecified 0.0.0.0 and
// ::, which no packet is ever banned by).
std::string singleAddressKey(std::string_view text);

// Where a ban that this node did not decide itself came from.
enum class RemoteBanOrigin { Mesh, Exchange };

// A ban reported by a mesh peer (after the trust decision) or the threat exchange.
struct RemoteBanRequest {
    std::string ip;
    std::chrono::seconds ttl{0};     // <= 0: the enforcement mode's default duration
    std::set<std::string> sources;   // peer keys; empty keeps the sources already known
    BanMeta meta;                    // fingerprints already in key form
    RemoteBanOrigin origin = RemoteBanOrigin::Mesh;
};

enum class RemoteBanOutcome {
    Applied,       // in the tables; see the engine for whether it reached the kernel
    NotAnAddress,  // not a single address (singleAddressKey)
    Protected,     // allowlisted, trusted, under an allow override, or one of our own
    QuotaFull,     // remote bans already hold their share of the kernel ban map
};
const char* remoteBanOutcomeName(RemoteBanOutcome o);

}  // namespace vg
