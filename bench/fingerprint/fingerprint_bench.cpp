// ClientHellos fingerprinted per second on one core, for a captured openssl ClientHello and a
// browser-sized one with GREASE and padding. The reference is the digest work alone (MD5 of
// the JA3 text and SHA-256 of the two JA4 hash inputs, texts prepared in advance): the ratio
// says how much the parsing and text building add on top of the hashing that cannot be avoided.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "fingerprint/tls_fingerprint.hpp"
#include "support/client_hello_builder.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace {

using namespace vg::test;

std::string opensslHello() {
    std::ifstream in(std::string(VG_SOURCE_DIR) + "/tests/fixtures/fingerprint/openssl_client_hello.hex");
    std::stringstream ss;
    ss << in.rdbuf();
    auto bytes = vg::hexDecode(vg::trimSpace(ss.str()));
    if (!bytes) return {};
    return {bytes->begin(), bytes->end()};
}

std::string browserHello() {
    ClientHello h;
    h.ciphers = {0x8A8A, 0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F, 0xC02C, 0xC030,
                 0xCCA9, 0xCCA8, 0xC013, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035};
    h.extensions = {
        rawExt(0x3A3A, ""), sniExt("www.example.test"), rawExt(23, ""), rawExt(0xFF01, std::string(1, '\0')),
        groupsExt({0x3A3A, 29, 23, 24}), ecPointsExt({0}), rawExt(35, ""),
        alpnExt({"h2", "http/1.1"}), rawExt(5, std::string("\x01\x00\x00\x00\x00", 5)),
        sigAlgsExt({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}),
        rawExt(18, ""), rawExt(51, std::string(43, '\x11')), rawExt(45, std::string("\x01\x01", 2)),
        supportedVersionsExt({0x0A0A, 0x0304, 0x0303}), rawExt(27, std::string("\x02\x00\x02", 3)),
        rawExt(17513, std::string("\x00\x03\x02h2", 6)), rawExt(0x1A1A, std::string(1, '\0')),
        rawExt(21, std::string(380, '\0')),
    };
    return h.record();
}

void fingerprint(benchmark::State& state, const std::string& record) {
    if (vg::computeTLSFingerprintsFromClientHello(record).Confidence != 100) {
        state.SkipWithError("input is not a ClientHello");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(vg::computeTLSFingerprintsFromClientHello(record));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * int64_t(record.size()));
}

void BM_FingerprintOpenSSLHello(benchmark::State& s) { fingerprint(s, opensslHello()); }
void BM_FingerprintBrowserHello(benchmark::State& s) { fingerprint(s, browserHello()); }

void BM_ParseOnlyBrowserHello(benchmark::State& state) {
    const std::string record = browserHello();
    for (auto _ : state) benchmark::DoNotOptimize(vg::parseClientHello(record));
    state.SetItemsProcessed(state.iterations());
}

// Reference: the three digests over texts of the browser hello's size.
void BM_ReferenceDigestsOnly(benchmark::State& state) {
    const std::string ja3 =
        "771,4865-4866-4867-49195-49199-49196-49200-52393-52392-49171-49172-156-157-47-53,"
        "0-23-65281-10-11-35-16-5-13-18-51-45-43-27-17513-21,29-23-24,0";
    const std::string ciphers = "002f,0035,009c,009d,1301,1302,1303,c013,c014,c02b,c02c,c02f,c030,cca8,cca9";
    const std::string exts =
        "0005,000a,000b,000d,0012,0015,0017,001b,0023,002b,002d,0033,4469,ff01_"
        "0403,0804,0401,0503,0805,0501,0806,0601";
    for (auto _ : state) {
        benchmark::DoNotOptimize(vg::md5Hex(ja3));
        benchmark::DoNotOptimize(vg::sha256Hex(ciphers));
        benchmark::DoNotOptimize(vg::sha256Hex(exts));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ReferenceDigestsOnly);
BENCHMARK(BM_FingerprintOpenSSLHello);
BENCHMARK(BM_FingerprintBrowserHello);
BENCHMARK(BM_ParseOnlyBrowserHello);

}  // namespace

BENCHMARK_MAIN();
