// Network addresses: the canonical address key every table uses, and CIDR ranges.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vg {

// A parsed IPv4 or IPv6 address. IPv4 is held in the first 4 bytes with v6 == false.
struct IPAddr {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};

    // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as plain IPv4; anything else unchanged.
    IPAddr unmapped() const;
    bool isV4Mapped() const;
    // Dotted quad for IPv4, RFC 5952 compressed form for IPv6 (mapped form printed as
    // "::ffff:a.b.c.d" — call unmapped() first where the key form is wanted).
    std::string toString() const;
    bool operator==(const IPAddr&) const = default;
};

// Parses dotted IPv4 ("1.2.3.4", no leading zeros beyond a single 0) or any textual IPv6
// (with an optional embedded IPv4 tail). No zone, no brackets, no surrounding blanks.
std::optional<IPAddr> parseIP(std::string_view s);

// Trim, drop every backslash, trim, strip leading/trailing double quotes, trim.
std::string sanitizeIPStr(std::string_view s);

// The address key: sanitised, then canonical text when it parses (mapped IPv6 as dotted
// IPv4), otherwise the sanitised text unchanged.
std::string normalizeIPKey(std::string_view s);

// A network range "address/prefix". The address is masked to the prefix on parse
// (10.1.2.3/8 → 10.0.0.0/8). An IPv4-mapped IPv6 range with prefix >= 96 becomes the
// equivalent IPv4 range (::ffff:10.0.0.0/104 → 10.0.0.0/8).
struct Cidr {
    IPAddr network;
    int prefix = 0;

    // True when addr (IPv4-mapped forms unmapped first) lies inside the range.
    bool contains(const IPAddr& addr) const;
    std::string toString() const;
    bool operator==(const Cidr&) const = default;
};

// Errors: "invalid CIDR address: <text>" for anything that is not address/prefix with a
// prefix in range (0..32 for IPv4, 0..128 for IPv6).
Result<Cidr> parseCIDR(std::string_view s);

}  // namespace vg
