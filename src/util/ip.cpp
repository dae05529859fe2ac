/*
 * Parses, formats and normalizes IPv4 and IPv6 addresses, held in a 16-byte array with a v6 flag
 * and IPv4 using the first four bytes, and CIDR blocks over them. unmapped() turns an IPv4-mapped
 * IPv6 address into plain IPv4; normalizeIPKey and Cidr::contains apply it, and parseCIDR does so
 * for prefixes of 96 or more. parseCIDR clears host bits with maskBytes, and contains masks the
 * probe the same way before comparing.
 */
#include "util/ip.hpp"

#include <charconv>

#include "util/text.hpp"

namespace vg {

namespace {

// The ::ffff:0:0/96 prefix that marks an IPv4-mapped IPv6 address.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Dotted quad into out[0..4]: exactly four decimal fields 0..255, no leading zeros.
bool parseV4(std::string_view s, uint8_t* out) {
    int field = 0;
    int val = 0;
    int digits = 0;
    // i == s.size() acts as a final '.', closing the last field; the field > 3 test stops a fifth
    // field before it is written, so "1.2.3.4.5", "1.2.3" and "1..2.3" all fail.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            if (digits == 0 || field > 3) return false;
            out[field++] = static_cast<uint8_t>(val);
            val = 0;
            digits = 0;
            continue;
        }
        char c = s[i];
        if (c < '0' || c > '9') return false;
        if (digits == 1 && val == 0) return false;  // leading zero
        val = val * 10 + (c - '0');
        ++digits;
        if (val > 255) return false;
    }
    return field == 4;
}

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseV6(std::string_view s, std::array<uint8_t, 16>& ip) {
    int ellipsis = -1;  // byte index where "::" stands
    size_t i = 0;       // bytes filled
    // A leading "::" sets the ellipsis at byte 0; "::" alone returns with no bytes written.
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        ellipsis = 0;
        s.remove_prefix(2);
        if (s.empty()) return true;
    }
    while (i < 16) {
        size_t off = 0;
        uint32_t acc = 0;
        for (; off < s.size(); ++off) {
            int h = hexVal(s[off]);
            if (h < 0) break;
            if (off >= 4) return false;  // at most four hex digits per group
            acc = (acc << 4) | static_cast<uint32_t>(h);
        }
        if (off == 0) return false;
        // A '.' after the digits means this group began a dotted quad, so the quad is reparsed
        // from the group's start.
        if (off < s.size() && s[off] == '.') {
            // Embedded IPv4 tail: it must fill exactly the last four bytes unless "::" pads.
            if (ellipsis < 0 && i != 12) return false;
            if (i + 4 > 16) return false;
            if (!parseV4(s, ip.data() + i)) return false;
            i += 4;
            s = {};
            break;
        }
        ip[i] = static_cast<uint8_t>(acc >> 8);
        ip[i + 1] = static_cast<uint8_t>(acc);
        i += 2;
        s.remove_prefix(off);
        if (s.empty()) break;
        // Only ':' may follow a group, and not as the last character, so "1:" fails; a second ':'
        // marks the ellipsis at the number of bytes filled so far.
        if (s[0] != ':' || s.size() == 1) return false;
        s.remove_prefix(1);
        if (s[0] == ':') {
            if (ellipsis >= 0) return false;  // a second "::"
            ellipsis = static_cast<int>(i);
            s.remove_prefix(1);
            if (s.empty()) break;
        }
    }
    if (!s.empty()) return false;
    // Moves the bytes after the ellipsis to the end and zeroes the gap: "1::2" fills four bytes
    // with ellipsis 2, so n = 12, bytes 2..3 move to 14..15 and bytes 2..13 become 0.
    if (i < 16) {
        if (ellipsis < 0) return false;
        size_t n = 16 - i;
        for (int j = static_cast<int>(i) - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
        for (size_t j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
    } else if (ellipsis >= 0) {
        return false;  // "::" must stand for at least one group
    }
    return true;
}

void appendV4(std::string& out, const uint8_t* b) {
    for (int k = 0; k < 4; ++k) {
        if (k) out += '.';
        out += std::to_string(b[k]);
    }
}

void maskBytes(std::array<uint8_t, 16>& b, int prefix, int total) {
    // Clears every bit from prefix up to total, bit 0 being the top bit of byte 0: prefix 20 of 32
    // keeps the top four bits of byte 2 and zeroes byte 3.
    for (int bit = prefix; bit < total; ++bit) b[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
}

}  // namespace

bool IPAddr::isV4Mapped() const {
    return v6 && std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes.begin());
}

IPAddr IPAddr::unmapped() const {
    // The last four bytes become the first four of a default-constructed IPAddr.
    if (!isV4Mapped()) return *this;
    IPAddr a;
    std::copy(bytes.begin() + 12, bytes.end(), a.bytes.begin());
    return a;
}

std::string IPAddr::toString() const {
    std::string out;
    if (!v6) {
        appendV4(out, bytes.data());
        return out;
    }
    if (isV4Mapped()) {
        out = "::ffff:";
        appendV4(out, bytes.data() + 12);
        return out;
    }
    uint16_t g[8];
    for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(bytes[2 * k] << 8 | bytes[2 * k + 1]);
    // RFC 5952: the longest run of two or more zero groups becomes "::", the first on ties.
    int bestStart = -1, bestLen = 1;
    for (int k = 0; k < 8;) {
        if (g[k] != 0) {
            ++k;
            continue;
        }
        int start = k;
        while (k < 8 && g[k] == 0) ++k;
        if (k - start > bestLen) {
            bestStart = start;
            bestLen = k - start;
        }
    }
    char buf[8];
    for (int k = 0; k < 8; ++k) {
        // Writes "::" for the run and skips it; out then ends in ':', so the next group gets no
        // extra separator: 2001:db8:0:0:0:0:0:1 gives "2001:db8::1".
        if (k == bestStart) {
            out += "::";
            k += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        auto r = std::to_chars(buf, buf + sizeof buf, g[k], 16);
        out.append(buf, r.ptr);
    }
    return out;
}

std::optional<IPAddr> parseIP(std::string_view s) {
    // The first separator decides the family, as Go's parser does.
    for (char c : s) {
        if (c == '.') {
            IPAddr a;
            if (!parseV4(s, a.bytes.data())) return std::nullopt;
            return a;
        }
        if (c == ':') {
            IPAddr a;
            a.v6 = true;
            if (!parseV6(s, a.bytes)) return std::nullopt;
            return a;
        }
        // A '%' before any '.' or ':' fails at once, and a string with neither separator fails
        // too.
        if (c == '%') return std::nullopt;
    }
    return std::nullopt;
}

std::string sanitizeIPStr(std::string_view s) {
    // Trims, drops every backslash, trims again, strips runs of double quotes from both ends and
    // trims once more, so an escaped, quoted address comes out bare.
    std::string t = trimSpace(s);
    std::string noBackslash;
    noBackslash.reserve(t.size());
    for (char c : t) {
        if (c != '\\') noBackslash += c;
    }
    t = trimSpace(noBackslash);
    std::string_view v = t;
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return trimSpace(v);
}

std::string normalizeIPKey(std::string_view s) {
    std::string t = sanitizeIPStr(s);
    if (t.empty()) return t;
    if (auto a = parseIP(t)) return a->unmapped().toString();
    return t;
}

bool Cidr::contains(const IPAddr& addr) const {
    IPAddr a = addr.unmapped();
    if (a.v6 != network.v6) return false;
    int total = network.v6 ? 128 : 32;
    std::array<uint8_t, 16> b = a.bytes;
    maskBytes(b, prefix, total);
    return b == network.bytes;
}

std::string Cidr::toString() const { return network.toString() + "/" + std::to_string(prefix); }

Result<Cidr> parseCIDR(std::string_view s) {
    Error bad{"invalid CIDR address: " + std::string(s)};
    size_t slash = s.find('/');
    if (slash == std::string_view::npos) return bad;
    auto addr = parseIP(s.substr(0, slash));
    if (!addr) return bad;
    std::string_view ps = s.substr(slash + 1);
    int prefix = 0;
    auto r = std::from_chars(ps.data(), ps.data() + ps.size(), prefix);
    // from_chars accepts a leading '-', so signs are rejected by hand, as are empty text and
    // trailing characters.
    if (ps.empty() || r.ec != std::errc() || r.ptr != ps.data() + ps.size() || ps[0] == '-' ||
        ps[0] == '+') {
        return bad;
    }
    int total = addr->v6 ? 128 : 32;
    if (prefix < 0 || prefix > total) return bad;
    Cidr c;
    c.network = *addr;
    c.prefix = prefix;
    if (c.network.isV4Mapped() && prefix >= 96) {
        c.network = c.network.unmapped();
        c.prefix = prefix - 96;
        total = 32;
    }
    maskBytes(c.network.bytes, c.prefix, total);
    return c;
}

}  // namespace vg
