// libFuzzer target: any byte string given to the ClientHello parser and the fingerprint
// builders. Besides memory errors it aborts on broken invariants, so a wrong bound that stays
// inside the buffer still shows up.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fingerprint/tls_fingerprint.hpp"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

bool noGrease(const std::vector<uint16_t>& v) {
    for (uint16_t x : v)
        if (vg::isGrease(x)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto parsed = vg::parseClientHello(in);
    const auto fp = vg::computeTLSFingerprintsFromClientHello(in);
    if (!parsed) {
        require(fp == vg::tlsFingerprints{});
        return 0;
    }
    const auto& ch = *parsed;
    require(noGrease(ch.ciphers) && noGrease(ch.extensions) && noGrease(ch.groups) &&
            noGrease(ch.supportedVersions));
    // Every gathered value came from inside the record.
    require(2 * (ch.ciphers.size() + ch.groups.size() + ch.signatureAlgs.size() +
                 ch.supportedVersions.size()) +
                4 * ch.extensions.size() + ch.ecPoints.size() + ch.firstALPN.size() <=
            size);
    require(fp.Confidence == 100 && fp.Family == "ja4" && fp.Version == "ja4");
    require(fp.JA3.size() == 32 && fp.JA4.size() == 36);
    require(fp.JA4[10] == '_' && fp.JA4[23] == '_');
    require(vg::normalizeJA3Key(fp.JA3) == fp.JA3);
    require(vg::parseJA3ConfigValue(fp.JA3) == fp.JA3);
    return 0;
}
