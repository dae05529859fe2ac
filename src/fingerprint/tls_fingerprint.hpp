// JA3 and JA4 client fingerprints of a TLS ClientHello, their text forms, and the JA3 port set.
// Everything here is a pure function, safe to call from any thread without locks.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fingerprint/client_hello.hpp"

namespace vg {

struct Config;

// What a trap event carries about the client's TLS stack. All empty with Confidence 0 when
// no ClientHello could be analysed.
struct tlsFingerprints {
    std::string JA4;      // 36 characters, "t13d1516h2_<12 hex>_<12 hex>"
    std::string JA3;      // 32 lower-case hex digits (the MD5, not the JA3 text)
    std::string Family;   // "ja4" when analysed
    std::string Version;  // "ja4" when analysed
    int Confidence = 0;   // 100 when analysed
    bool operator==(const tlsFingerprints&) const = default;
};

// Both fingerprints of one complete TLS record; never fails, never logs.
tlsFingerprints computeTLSFingerprintsFromClientHello(std::string_view record);
inline tlsFingerprints computeTLSFingerprintsFromClientHello(std::span<const uint8_t> record) {
    return computeTLSFingerprintsFromClientHello(
        std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
}

// JA3: "version,ciphers,extensions,groups,points" with decimal values joined by "-", and
// its MD5 in lower-case hex.
std::string buildJA3String(std::string_view version, const std::vector<std::string>& ciphers,
                           const std::vector<std::string>& extensions,
                           const std::vector<std::string>& groups,
                           const std::vector<std::string>& points);
std::string ja3HashFromString(std::string_view ja3Text);
std::string buildJA3FromParsed(const parsedClientHello& ch);  // the hash

// JA4 (TCP): always 36 characters.
std::string buildJA4FromParsed(const parsedClientHello& ch);
std::string ja4ALPNCode(std::string_view firstALPN);  // 2 characters, "00" when empty
std::string hash12(std::string_view text);             // first 12 hex digits of SHA-256

// Trimmed and lower-cased, the form in which fingerprints are stored and compared.
std::string normalizeJA4(std::string_view v);
// A JA4 that came from elsewhere (a peer, the exchange): normalised, and "" unless it is at
// most 64 characters of a-z, 0-9 and "_" (what a JA4 is made of).
std::string receivedJA4(std::string_view v);
std::string normalizeJA3(std::string_view v);

// A configured JA3 value (the JA3 text or its hash, any case, surrounding blanks allowed)
// as a JA3 key: 32 lower-case hex digits, or empty for a blank value.
std::string parseJA3ConfigValue(std::string_view v);
// Any JA3 text or hash as a JA3 key; a text and its hash give the same key.
std::string normalizeJA3Key(std::string_view v);

// Trap ports (decimal texts) on which a ClientHello is read: the configured ja3_ports,
// trimmed, blanks dropped, or the standard TLS ports when none are configured. Built from the
// snapshot passed in, so a changed configuration applies from the next call.
std::set<std::string> getJA3PortSet(const Config& cfg);

}  // namespace vg
