// Parsing of one TLS ClientHello record into the fields the fingerprints are made of.
// Pure functions on bytes already read: no I/O, no shared state, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vg {

// The fields taken from one ClientHello. GREASE values are dropped from every list except
// signatureAlgs, which keeps the client's list exactly as sent.
struct parsedClientHello {
    uint16_t legacyVersion = 0;
    std::vector<uint16_t> supportedVersions;  // extension 43
    bool hasSNI = false;                      // extension 0 present
    std::vector<uint16_t> ciphers;
    std::vector<uint16_t> extensions;         // types, in the order sent
    std::vector<uint16_t> signatureAlgs;      // extension 13
    std::string firstALPN;                    // raw bytes of the first ALPN name (extension 16)
    std::vector<uint16_t> groups;             // extension 10
    std::vector<uint8_t> ecPoints;            // extension 11
    bool operator==(const parsedClientHello&) const = default;
};

// RFC 8701 reserved values 0x0A0A, 0x1A1A, ..., 0xFAFA.
constexpr bool isGrease(uint16_t v) {
    return (v & 0x0F0F) == 0x0A0A && (v >> 8) == (v & 0xFF);
}

// Parses a whole TLS record (5-byte record header included) holding a ClientHello. The error
// message is one of a fixed set of short texts naming the first check that failed
// ("not a tls handshake record", "truncated tls record", ...); they are for tests and
// diagnostics, never for logs. Bytes after the record are ignored.
Result<parsedClientHello> parseClientHello(std::string_view record);
inline Result<parsedClientHello> parseClientHello(std::span<const uint8_t> record) {
    return parseClientHello(std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
}

}  // namespace vg
