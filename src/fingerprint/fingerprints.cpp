/*
 * Parses the record once and derives both fingerprints from that parse; any parse failure yields
 * the all-empty default with Confidence 0.
 */
#include "fingerprint/tls_fingerprint.hpp"

namespace vg {

tlsFingerprints computeTLSFingerprintsFromClientHello(std::string_view record) {
    auto parsed = parseClientHello(record);
    if (!parsed) return {};
    return tlsFingerprints{
        .JA4 = buildJA4FromParsed(*parsed),
        .JA3 = buildJA3FromParsed(*parsed),
        .Family = "ja4",
        .Version = "ja4",
        .Confidence = 100,
    };
}

}  // namespace vg
