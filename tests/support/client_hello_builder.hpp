// Builds TLS ClientHello records field by field, so each test says what it sends instead of
// carrying opaque byte strings. Lengths are derived from the content; tests that need a wrong
// length cut or patch the built bytes explicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vg::test {

inline std::string be16(uint16_t v) { return {char(v >> 8), char(v & 0xFF)}; }
inline std::string be24(uint32_t v) { return {char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)}; }

struct Extension {
    uint16_t type;
    std::string data;
};

inline Extension rawExt(uint16_t type, std::string data) { return {type, std::move(data)}; }

inline Extension sniExt(std::string_view host) {
    std::string name = std::string(1, '\0') + be16(uint16_t(host.size())) + std::string(host);
    return {0, be16(uint16_t(name.size())) + name};
}

inline Extension alpnExt(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& n : names) list += char(n.size()) + n;
    return {16, be16(uint16_t(list.size())) + list};
}

// Extensions whose data is a 2-byte length followed by 2-byte entries.
inline Extension u16ListExt(uint16_t type, const std::vector<uint16_t>& values) {
    std::string list;
    for (uint16_t v : values) list += be16(v);
    return {type, be16(uint16_t(list.size())) + list};
}
inline Extension groupsExt(const std::vector<uint16_t>& v) { return u16ListExt(10, v); }
inline Extension sigAlgsExt(const std::vector<uint16_t>& v) { return u16ListExt(13, v); }

inline Extension ecPointsExt(const std::vector<uint8_t>& points) {
    std::string list(points.begin(), points.end());
    return {11, char(list.size()) + list};
}

inline Extension supportedVersionsExt(const std::vector<uint16_t>& versions) {
    std::string list;
    for (uint16_t v : versions) list += be16(v);
    return {43, char(list.size()) + list};
}

// A handshake body wrapped in its 4-byte handshake header and 5-byte record header.
inline std::string handshakeRecord(std::string_view body, uint8_t handshakeType = 1) {
    std::string hs = char(handshakeType) + be24(uint32_t(body.size())) + std::string(body);
    return "\x16\x03\x01" + be16(uint16_t(hs.size())) + hs;
}

struct ClientHello {
    uint16_t version = 0x0303;
    std::string sessionId = std::string(32, '\x5a');
    std::vector<uint16_t> ciphers = {0x1301};
    std::string compression = std::string(1, '\0');
    bool withExtensionBlock = true;
    std::vector<Extension> extensions;
    std::string blockTail;  // raw bytes after the last extension, inside the block

    std::string body() const {
        std::string b = be16(version) + std::string(32, '\x42');
        b += char(sessionId.size()) + sessionId;
        b += be16(uint16_t(ciphers.size() * 2));
        for (uint16_t c : ciphers) b += be16(c);
        b += char(compression.size()) + compression;
        if (!withExtensionBlock) return b;
        std::string block;
        for (const auto& e : extensions) block += be16(e.type) + be16(uint16_t(e.data.size())) + e.data;
        block += blockTail;
        return b + be16(uint16_t(block.size())) + block;
    }
    std::string record() const { return handshakeRecord(body()); }
};

// A small but complete TLS 1.2 ClientHello record: two ciphers, SNI "trap.test", groups x25519
// and secp256r1. padTo > 0 adds a padding extension of that many bytes, for records that must
// be long.
inline std::string clientHelloRecord(size_t padTo = 0) {
    ClientHello h;
    h.sessionId.clear();
    h.ciphers = {0xc02f, 0x009c};
    h.extensions = {sniExt("trap.test"), groupsExt({0x001d, 0x0017})};
    if (padTo > 0) h.extensions.push_back(rawExt(21, std::string(padTo, '\0')));
    return h.record();
}

}  // namespace vg::test
