// Builds Ethernet frames for feeding the filter program: every header is assembled from its
// fields, so a test case reads as the packet it describes.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace vg::test {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline uint32_t v4(const char* s) {  // network byte order
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

inline Bytes v6(const char* s) {
    Bytes b(16);
    inet_pton(AF_INET6, s, b.data());
    return b;
}

inline void put16(Bytes& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v >> 8);
    b[off + 1] = static_cast<uint8_t>(v);
}

inline Bytes eth(uint16_t ethertype) {
    Bytes b{0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0, 0};
    put16(b, 12, ethertype);
    return b;
}

inline Bytes tcp(uint16_t dport, uint8_t flags = 0x02 /* SYN */) {
    Bytes b(20, 0);
    put16(b, 0, 40000);
    put16(b, 2, dport);
    b[12] = 5 << 4;
    b[13] = flags;
    return b;
}

inline Bytes udp(uint16_t dport) {
    Bytes b(8, 0);
    put16(b, 0, 40001);
    put16(b, 2, dport);
    put16(b, 4, 8);
    return b;
}

// IPv4 header with `ihl` in its length field; the bytes written are max(ihl, 5) * 4, so a
// header claiming fewer than 20 bytes still carries a full fixed header behind it.
inline Bytes ipv4(const char* src, const char* dst, uint8_t proto, const Bytes& payload, uint8_t ihl = 5) {
    size_t hlen = (ihl < 5 ? 5 : ihl) * 4u;
    Bytes b(hlen, 0);
    b[0] = static_cast<uint8_t>(0x40 | ihl);
    put16(b, 2, static_cast<uint16_t>(hlen + payload.size()));
    b[8] = 64;
    b[9] = proto;
    uint32_t s = v4(src), d = v4(dst);
    std::memcpy(&b[12], &s, 4);
    std::memcpy(&b[16], &d, 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline Bytes ipv6(const char* src, const char* dst, uint8_t nexthdr, const Bytes& payload) {
    Bytes b(40, 0);
    b[0] = 0x60;
    put16(b, 4, static_cast<uint16_t>(payload.size()));
    b[6] = nexthdr;
    b[7] = 64;
    Bytes s = v6(src), d = v6(dst);
    std::copy(s.begin(), s.end(), b.begin() + 8);
    std::copy(d.begin(), d.end(), b.begin() + 24);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// An IPv6 extension header of `total` bytes: next header, the length byte, then zeros.
inline Bytes ext6(uint8_t next, uint8_t lenByte, size_t total) {
    Bytes b(total, 0);
    b[0] = next;
    if (total > 1) b[1] = lenByte;
    return b;
}

inline Bytes v4Frame(const char* src, const char* dst, uint8_t proto, const Bytes& l4, uint8_t ihl = 5) {
    return cat({eth(0x0800), ipv4(src, dst, proto, l4, ihl)});
}

inline Bytes v6Frame(const char* src, const char* dst, uint8_t nexthdr, const Bytes& payload) {
    return cat({eth(0x86DD), ipv6(src, dst, nexthdr, payload)});
}

inline Bytes arpFrame() {
    Bytes arp(28, 0);
    put16(arp, 0, 1);
    put16(arp, 2, 0x0800);
    arp[4] = 6;
    arp[5] = 4;
    put16(arp, 6, 1);
    return cat({eth(0x0806), arp});
}

// An 802.1Q-tagged frame whose inner EtherType is IPv4.
inline Bytes vlanFrame(const Bytes& ipPacket) {
    Bytes tag{0x00, 0x05, 0x08, 0x00};
    return cat({eth(0x8100), tag, ipPacket});
}

inline Bytes truncated(const Bytes& b, size_t len) { return Bytes(b.begin(), b.begin() + static_cast<long>(len)); }

}  // namespace vg::test
