// A real ClientHello sent by `openssl s_client -servername vellgrid.test -alpn h2,http/1.1`
// on loopback (tests/fixtures/fingerprint/capture-openssl-hello.sh). The expected lists below
// were read off openssl's own decoding of the same handshake (the .trace.txt beside the
// capture), not from our parser.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fingerprint/tls_fingerprint.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vg {
namespace {

std::string fixtureRecord() {
    std::ifstream in(std::string(VG_SOURCE_DIR) + "/tests/fixtures/fingerprint/openssl_client_hello.hex");
    std::stringstream ss;
    ss << in.rdbuf();
    auto bytes = hexDecode(trimSpace(ss.str()));
    if (!bytes) return "";
    return std::string(bytes->begin(), bytes->end());
}

TEST(OpenSSLClientHello, FingerprintsMatchTheOfferedLists) {
    const std::string record = fixtureRecord();
    ASSERT_GT(record.size(), 300u) << "fixture missing or not hex";

    const std::string ja3Text =
        "771,"
        "4866-4867-4865-49196-49200-159-52393-52392-52394-49195-49199-158-49188-49192-107-49187-"
        "49191-103-49162-49172-57-49161-49171-51-157-156-61-60-53-47-255,"
        "0-11-10-35-16-22-23-13-43-45-51,"
        "29-23-30-25-24-256-257-258-259-260,"
        "0-1-2";
    const std::string ciphers =
        "002f,0033,0035,0039,003c,003d,0067,006b,009c,009d,009e,009f,00ff,1301,1302,1303,"
        "c009,c00a,c013,c014,c023,c024,c027,c028,c02b,c02c,c02f,c030,cca8,cca9,ccaa";
    const std::string extensions =
        "000a,000b,000d,0016,0017,0023,002b,002d,0033_"
        "0403,0503,0603,0807,0808,0809,080a,080b,0804,0805,0806,0401,0501,0601,0303,0301,0302,"
        "0402,0502,0602";

    const auto fp = computeTLSFingerprintsFromClientHello(record);
    EXPECT_EQ(fp.JA3, md5Hex(ja3Text));
    EXPECT_EQ(fp.JA4, "t13d3111h2_" + sha256Hex(ciphers).substr(0, 12) + "_" +
                          sha256Hex(extensions).substr(0, 12));
    EXPECT_EQ(fp.Confidence, 100);

    // The same record delivered with the next one glued on (as a stream read would) and a
    // record cut anywhere short of its end.
    EXPECT_EQ(computeTLSFingerprintsFromClientHello(record + "\x15\x03\x03"), fp);
    for (size_t cut : {size_t(5), size_t(100), record.size() - 1})
        EXPECT_EQ(computeTLSFingerprintsFromClientHello(record.substr(0, cut)), tlsFingerprints{}) << cut;
}

}  // namespace
}  // namespace vg
