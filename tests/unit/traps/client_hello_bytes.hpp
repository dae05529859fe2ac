// A small but complete TLS 1.2 ClientHello record (two ciphers, SNI, supported groups), built
// field by field so the tests can cut and resize it.
#pragma once

#include <cstdint>
#include <string>

namespace vg::testing {

inline void put16(std::string& s, size_t v) {
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
    s.push_back(static_cast<char>(v & 0xFF));
}

// padTo > 0 appends a padding extension so that the record holds about that many bytes.
inline std::string clientHelloRecord(size_t padTo = 0) {
    std::string ext;
    // server_name "trap.test"
    put16(ext, 0);
    put16(ext, 14);
    put16(ext, 12);
    ext.push_back(0);
    put16(ext, 9);
    ext += "trap.test";
    // supported_groups x25519, secp256r1
    put16(ext, 10);
    put16(ext, 6);
    put16(ext, 4);
    put16(ext, 0x001d);
    put16(ext, 0x0017);
    if (padTo > 0) {
        put16(ext, 21);
        put16(ext, padTo);
        ext.append(padTo, '\0');
    }

    std::string body;
    put16(body, 0x0303);
    body.append(32, '\x11');  // random
    body.push_back(0);        // no session id
    put16(body, 4);
    put16(body, 0xc02f);
    put16(body, 0x009c);
    body.push_back(1);
    body.push_back(0);  // null compression
    put16(body, ext.size());
    body += ext;

    std::string hs;
    hs.push_back(1);  // ClientHello
    hs.push_back(static_cast<char>((body.size() >> 16) & 0xFF));
    put16(hs, body.size());
    hs += body;

    std::string rec;
    rec.push_back(22);
    put16(rec, 0x0301);
    put16(rec, hs.size());
    rec += hs;
    return rec;
}

}  // namespace vg::testing
