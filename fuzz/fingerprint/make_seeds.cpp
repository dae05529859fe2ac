// Writes the named seed inputs of the ClientHello fuzz target into corpus/client_hello/, built
// with the tests' ClientHello builder. Each seed steers the fuzzer to one region of the parser:
// a real client, every known extension, each malformed-extension rule and each failing check.
// Rerun after changing a seed:  <build>/fuzz/fingerprint/make_client_hello_seeds
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/client_hello_builder.hpp"

using namespace vg::test;

namespace {

// With withBlock false the hello has no extension block at all, which differs from the empty block
// that true gives with no extensions.
ClientHello hello(std::vector<uint16_t> ciphers, std::vector<Extension> extensions = {},
                  bool withBlock = true) {
    ClientHello h;
    h.ciphers = std::move(ciphers);
    h.extensions = std::move(extensions);
    h.withExtensionBlock = withBlock;
    return h;
}

// Drops the last n bytes, used to truncate a body or record.
std::string withoutLast(const std::string& s, size_t n) { return s.substr(0, s.size() - n); }

// Reads two hex digits per byte; an odd trailing digit is ignored, and std::stoi throws on a pair
// it cannot parse.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Keys become the seed file names; the map keeps them sorted.
std::map<std::string, std::string> seeds() {
    std::map<std::string, std::string> s;
    // The 0x?A?A values put GREASE entries in ciphers, an extension, groups, signature algorithms
    // and versions, reaching the GREASE filtering.
    s["tls13_grease_sni_alpn_h2"] =
        hello({0x0A0A, 0x1301, 0x1302, 0xC02B},
              {rawExt(0x1A1A, ""), sniExt("a.test"), alpnExt({"h2", "http/1.1"}), groupsExt({0x2A2A, 29, 23}),
               ecPointsExt({0}), sigAlgsExt({0x3A3A, 0x0403, 0x0804}),
               supportedVersionsExt({0x4A4A, 0x0304, 0x0303})})
            .record();
    s["tls12_no_extension_block"] = hello({0xC02F, 0x009C}, {}, false).record();
    s["no_ciphers_empty_extension_block"] = hello({}).record();
    s["alpn_non_alphanumeric"] = hello({0x1301}, {alpnExt({"\xab\xcd"}), alpnExt({"x"})}).record();
    // blockTail adds 3 bytes after the last extension, fewer than an extension header, so the
    // block has leftover bytes.
    ClientHello leftover = hello({0x1301}, {sniExt("b.test")});
    leftover.blockTail = std::string("\x00\x15\x00", 3);
    s["block_with_leftover_bytes"] = leftover.record();
    // Each raw extension gives a known type (10, 11, 13, 16, 43) a payload whose inner lengths or
    // counts do not fit its size.
    s["malformed_known_extensions"] =
        hello({0x1301},
              {rawExt(10, std::string(1, '\0')), rawExt(10, be16(3) + std::string("\x00\x1d\x00", 3)),
               rawExt(11, std::string("\x02\x00", 2)), rawExt(13, be16(1) + "\x04"), rawExt(16, be16(0)),
               rawExt(16, be16(1) + std::string(1, '\0')), rawExt(16, be16(2) + "\x05h2"),
               rawExt(43, "\x03\x03\x04\x03"), rawExt(43, "\x04\x03\x04")})
            .record();
    // 120 ciphers and 100 empty extensions exercise long lists.
    ClientHello many = hello({});
    for (uint16_t c = 0x0100; c < 0x0100 + 120; ++c) many.ciphers.push_back(c);
    for (uint16_t t = 0x1000; t < 0x1000 + 100; ++t) many.extensions.push_back(rawExt(t, ""));
    s["many_ciphers_and_extensions"] = many.record();
    ClientHello badPayload = hello({0x1301});
    // An extension header claiming 0x100 bytes followed by only 8.
    badPayload.blockTail = be16(0) + be16(0x100) + std::string(8, '\0');
    s["bad_extension_payload"] = badPayload.record();
    // With the body's last byte cut off, the extension list claims more bytes than remain.
    s["bad_extension_list"] = handshakeRecord(withoutLast(hello({0x1301}, {sniExt("c.test")}).body(), 1));
    // Cut after the session ID (2 + 32 + 1 + 32 bytes), then an odd cipher suite length.
    s["bad_cipher_suite_list_odd"] = handshakeRecord(hello({0x1301}, {}, false).body().substr(0, 67) +
                                                     be16(3) + std::string("\x13\x01\x13\x01\x00", 5));
    // 40 bytes end inside the session ID, which runs to byte 67, so its length points past the
    // handshake.
    s["session_id_past_handshake"] = handshakeRecord(hello({0x1301}, {}, false).body().substr(0, 40));
    s["truncated_record"] = withoutLast(hello({0x1301}, {sniExt("d.test")}).record(), 3);
    // The same body passed with 2 as handshakeRecord's second argument, which the seed name marks
    // as a ServerHello.
    s["server_hello"] = handshakeRecord(hello({0x1301}).body(), 2);
    ClientHello dtls = hello({0x1301});
    // Only the version differs from an otherwise valid hello.
    dtls.version = 0xFEFD;
    s["dtls_version_only"] = dtls.record();
    s["alert_record"] = std::string("\x15\x03\x03\x00\x02\x02\x28", 7);
    return s;
}

}  // namespace

// Seeds are written into the source tree at VG_SOURCE_DIR. A missing fixture reads as empty text
// and makes the run fail before anything is written.
int main() {
    const std::filesystem::path src(VG_SOURCE_DIR);
    const auto out = src / "fuzz/fingerprint/corpus/client_hello";
    std::ifstream fixture(src / "tests/fixtures/fingerprint/openssl_client_hello.hex");
    std::stringstream hex;
    hex << fixture.rdbuf();
    std::string text = hex.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) {
        std::fprintf(stderr, "cannot read the openssl fixture\n");
        return 1;
    }
    auto all = seeds();
    all["openssl_s_client"] = fromHex(text);
    std::filesystem::create_directories(out);
    // Each seed overwrites a file of the same name; files from removed seeds stay.
    for (const auto& [name, data] : all) std::ofstream(out / name, std::ios::binary) << data;
    std::printf("wrote %zu seeds to %s\n", all.size(), out.c_str());
    return 0;
}
