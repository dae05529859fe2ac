/*
 * Decodes the kernel filter's fixed 56-byte little-endian record into a KernelRecord and turns it
 * into an Event. The decoder reads fixed offsets only. The event builder picks either the IPv4 or
 * the IPv6 pair of addresses and maps the protocol, action and reason bytes to text.
 */
#include "detect/kernel_record.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "util/ip.hpp"

namespace vg {

namespace {

// p[0] is the low byte, so the bytes 0x50 0x00 give 80.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    // Walks from the highest byte down, so p[0] ends up in the low eight bits; the bytes 01 00 00
    // 00 00 00 00 00 give 1.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

template <size_t N>
bool allZero(const std::array<uint8_t, N>& a) {
    return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

std::string v4Text(const std::array<uint8_t, 4>& a) {
    return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string v6Text(const std::array<uint8_t, 16>& a) {
    IPAddr ip;
    ip.v6 = true;
    ip.bytes = a;
    // A mapped source is keyed as plain IPv4 everywhere else in the node.
    return ip.unmapped().toString();
}

const char* serviceName(uint8_t proto) {
    switch (proto) {
        case 1: return "icmp";
        case 6: return "tcp";
        case 17: return "udp";
        default: return "other";
    }
}

}  // namespace

Result<KernelRecord> decodeKernelRecord(std::span<const uint8_t> b) {
    if (b.empty()) return Error{"EOF"};
    // A 55-byte span fails here; an empty one fails above with the shorter "EOF" text.
    if (b.size() < kKernelRecordSize) return Error{"unexpected EOF"};
    KernelRecord r;
    const uint8_t* p = b.data();
    r.ts = le64(p);
    // Offsets: 0–7 time, 8–11 and 12–15 IPv4 source and destination, 16–31 and 32–47 IPv6 source
    // and destination, 48–51 ports, 52–54 protocol, action and reason; byte 55 is not read.
    std::memcpy(r.src_ip.data(), p + 8, 4);
    std::memcpy(r.dst_ip.data(), p + 12, 4);
    std::memcpy(r.src_ip6.data(), p + 16, 16);
    std::memcpy(r.dst_ip6.data(), p + 32, 16);
    r.src_port = le16(p + 48);
    r.dst_port = le16(p + 50);
    r.proto = p[52];
    r.action = p[53];
    r.reason = p[54];
    return r;
}

Event kernelRecordToEvent(const KernelRecord& r, const std::string& node, const std::string& timestamp) {
    // IPv6 text is used only when both IPv4 fields are zero.
    const bool v4Empty = allZero(r.src_ip) && allZero(r.dst_ip);
    Event e;
    e.timestamp = timestamp;
    e.attacker = (v4Empty && !allZero(r.src_ip6)) ? v6Text(r.src_ip6) : v4Text(r.src_ip);
    e.target_ip = (v4Empty && !allZero(r.dst_ip6)) ? v6Text(r.dst_ip6) : v4Text(r.dst_ip);
    e.target = std::to_string(r.dst_port);
    e.service = serviceName(r.proto);
    e.node = node;
    e.type = r.action == 1 ? "XDP_DROP" : "XDP";
    e.payload = fmt::format("action={}({}) reason={}({})", r.action == 1 ? "DROP" : "ALLOW", int(r.action),
                            r.reason == 1 ? "BANNED" : "PASS", int(r.reason));
    // Action 0 with reason 0 is a pass that the kernel sampled, and this marks it in the payload.
    if (r.action == 0 && r.reason == 0) e.payload += " sampled";
    e.interface = "xdp";
    return e;
}

}  // namespace vg
