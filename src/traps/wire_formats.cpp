/*
 * Builds the bytes the decoy services send, from fixed texts and from caller input. Small helpers
 * append integers low byte first (16 and 24 bits) or high byte first (32 bits). Each builder
 * assembles a payload, then puts in front of it the length header its protocol expects. The MySQL
 * handshake takes its challenge from randomBytes and falls back to std::random_device. The DNS
 * builder copies the query's ID and first question only after checking that a complete question is
 * present. No function keeps state between calls.
 */
#include "traps/wire_formats.hpp"

#include <random>

#include "util/crypto.hpp"

namespace vg {

namespace {

// Low byte first: 0x1234 appends 0x34, then 0x12.
void putLE16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// Only the low 24 bits are written, so a value of 0x1000000 comes out as three zero bytes.
void putLE24(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
}

// High byte first: 300 appends 00 00 01 2C.
void putBE32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

std::string smtpGreeting() {
    std::string s = "220 ";
    s += kMailHostName;
    s += " ESMTP Postfix\r\n";
    return s;
}

// Content-Length is taken from kElasticBody itself, so the header always matches the body that
// follows.
std::string elasticUnauthorized() {
    std::string s =
        "HTTP/1.1 401 Unauthorized\r\n"
        "Content-Type: application/json\r\n"
        "Content-Length: ";
    s += std::to_string(kElasticBody.size());
    s += "\r\n\r\n";
    s += kElasticBody;
    return s;
}

// The payload is laid out field by field, 78 bytes in all. It is then framed by a 3-byte
// little-endian payload length and sequence number 0, which makes 82 bytes. The 20 challenge bytes
// are split into 8 and 12 across the two auth-data parts.
std::string buildMySQLHandshake(const std::array<uint8_t, 20>& challenge) {
    std::string p;
    p.reserve(78);
    p.push_back(10);                              // protocol version
    // The explicit count copies exactly these ten characters and no terminator; the next line
    // appends the zero.
    p.append("5.7.38-log", 10);
    p.push_back('\0');
    p.append("\x01\x00\x00\x00", 4);              // connection id 1
    p.append(reinterpret_cast<const char*>(challenge.data()), 8);
    p.push_back('\0');                            // filler
    putLE16(p, 0xFFFF);                           // capabilities, lower half
    p.push_back(33);                              // utf8_general_ci
    putLE16(p, 0x0002);                           // autocommit
    putLE16(p, 0xFFFF);                           // capabilities, upper half
    // 21 counts the 20 challenge bytes plus the zero appended after the second part.
    p.push_back(21);                              // auth data length
    p.append(10, '\0');                           // reserved
    p.append(reinterpret_cast<const char*>(challenge.data()) + 8, 12);
    p.push_back('\0');
    p.append("mysql_native_password", 21);
    p.push_back('\0');

    std::string out;
    out.reserve(4 + p.size());
    putLE24(out, static_cast<uint32_t>(p.size()));
    out.push_back(0);                             // sequence number
    out += p;
    return out;
}

std::string buildMySQLHandshake() {
    std::array<uint8_t, 20> challenge{};
    auto r = randomBytes(challenge.size());
    // A failed call or a short result discards the result entirely, and every challenge byte then
    // comes from std::random_device.
    if (r.isOk() && r->size() == challenge.size()) {
        std::copy(r->begin(), r->end(), challenge.begin());
    } else {
        // The system source failing is close to impossible; a decoy challenge still must vary.
        std::random_device rd;
        // Each rd() call yields an unsigned int, of which only the low byte is kept.
        for (auto& b : challenge) b = static_cast<uint8_t>(rd());
    }
    return buildMySQLHandshake(challenge);
}

std::string buildMySQLError(uint16_t code, std::string_view sqlState, std::string_view message) {
    std::string p;
    p.push_back(static_cast<char>(0xFF));
    putLE16(p, code);
    p.push_back('#');
    // The SQL state is cut or padded to exactly five characters: "HY" becomes "HY000" and
    // "4200012" becomes "42000". The message gets no terminator, because the packet length bounds
    // it.
    std::string state(sqlState.substr(0, 5));
    state.resize(5, '0');
    p += state;
    p += message;

    std::string out;
    putLE24(out, static_cast<uint32_t>(p.size()));
    out.push_back(2);
    out += p;
    return out;
}

// The length covers its own 4 bytes and the fields, but not the 'E' tag. With severity "FATAL",
// code "28P01" and message "x", the fields take 18 bytes and the length is 22.
std::string buildPostgresError(std::string_view severity, std::string_view code, std::string_view message) {
    std::string fields;
    auto field = [&](char tag, std::string_view v) {
        fields.push_back(tag);
        fields += v;
        fields.push_back('\0');
    };
    field('S', severity);
    field('C', code);
    field('M', message);
    fields.push_back('\0');

    std::string out = "E";
    putBE32(out, static_cast<uint32_t>(fields.size() + 4));
    out += fields;
    return out;
}

// Reads the QNAME labels from offset 12, just past the 12-byte header. Each length byte skips
// itself plus that many bytes, until a zero length ends the name. If the datagram runs out first,
// nothing is returned.
std::string buildDNSRefused(std::string_view req) {
    const size_t n = req.size();
    if (n < 12) return {};
    size_t i = 12;
    bool terminated = false;
    while (i < n) {
        const auto len = static_cast<uint8_t>(req[i]);
        if (len == 0) {
            terminated = true;
            break;
        }
        i += static_cast<size_t>(len) + 1;
    }
    if (!terminated) return {};
    // i sits on the name's zero byte, so end is one past the 4 bytes of QTYPE and QCLASS.
    const size_t end = i + 5;  // zero byte, then QTYPE and QCLASS
    if (n < end) return {};

    const auto b = [&](size_t k) { return static_cast<uint8_t>(req[k]); };
    uint16_t flags = static_cast<uint16_t>((b(2) << 8) | b(3));
    // Sets QR (0x8000) and RA (0x0080), clears the old RCODE and sets RCODE 5; the opcode and RD
    // keep the query's values. For example, query flags 0x0100 become 0x8185.
    flags = static_cast<uint16_t>((flags | 0x8000 | 0x0080) & ~0x000F) | 0x0005;

    std::string out;
    out.reserve(end);
    out.append(req.substr(0, 2));  // ID
    out.push_back(static_cast<char>(flags >> 8));
    out.push_back(static_cast<char>(flags & 0xFF));
    out.append(req.substr(4, 2));  // QDCOUNT as asked
    out.append(6, '\0');           // no answers, authority or additional records
    // Copies the first question with its QTYPE and QCLASS. Nothing after it is echoed, so the
    // reply is never longer than the request.
    out.append(req.substr(12, end - 12));
    return out;
}

}  // namespace vg
