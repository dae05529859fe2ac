/*
 * Parses one TLS record by hand. parseClientHello checks the record header, the handshake header
 * and each length field of the ClientHello body in turn, reading through ByteView. It then loops
 * over the extension block, recording each non-GREASE type and passing its payload to
 * readExtensionData, which fills the list or flag of that extension. A length that would run past
 * its enclosing range ends parsing with an error. The exception is a body that stops right after
 * the cipher suites or after the compression methods, which returns what was read so far.
 */
#include "fingerprint/client_hello.hpp"

namespace vg {
namespace {

// Bounds-checked big-endian reads over one byte range. Callers check lengths against the
// handshake length before reading, so at() never sees an index past the range.
class ByteView {
public:
    explicit ByteView(std::string_view d) : d_(d) {}
    size_t size() const { return d_.size(); }
    uint8_t at(size_t i) const { return static_cast<uint8_t>(d_[i]); }
    uint16_t u16(size_t i) const { return static_cast<uint16_t>(at(i) << 8 | at(i + 1)); }
    uint32_t u24(size_t i) const { return uint32_t{at(i)} << 16 | uint32_t{at(i + 1)} << 8 | at(i + 2); }
    // substr clamps n to the bytes left, so a sub-view never extends past its parent; off must not
    // exceed size().
    ByteView sub(size_t off, size_t n) const { return ByteView(d_.substr(off, n)); }
    std::string_view view(size_t off, size_t n) const { return d_.substr(off, n); }

private:
    std::string_view d_;
};

void appendU16List(const ByteView& list, std::vector<uint16_t>& out, bool skipGrease) {
    // Only whole pairs are read, so an odd trailing byte would be skipped; callers check for even
    // lengths first.
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
        uint16_t v = list.u16(i);
        if (!(skipGrease && isGrease(v))) out.push_back(v);
    }
}

// A malformed payload of a known extension only loses its data; the extension type itself
// has already been counted by the caller.
void readExtensionData(uint16_t type, const ByteView& d, parsedClientHello& ch) {
    const size_t e = d.size();
    switch (type) {
    case 0:
        ch.hasSNI = true;
        break;
    case 10:
    case 13: {
        if (e < 2) break;
        size_t k = d.u16(0);
        // k is the inner list length after the 2-byte prefix. For example, e=6 with k=4 yields two
        // values. Groups drop GREASE; signature algorithms keep it.
        if (e < k + 2 || k % 2 != 0) break;
        if (type == 10)
            appendU16List(d.sub(2, k), ch.groups, true);
        else
            appendU16List(d.sub(2, k), ch.signatureAlgs, false);
        break;
    }
    case 11: {
        if (e < 1) break;
        size_t k = d.at(0);
        if (e < k + 1) break;
        for (size_t i = 0; i < k; ++i) ch.ecPoints.push_back(d.at(1 + i));
        break;
    }
    case 16: {
        if (e < 2) break;
        size_t k = d.u16(0);
        // For ALPN, k is the list length and f the length of the first name. Only the first name
        // is kept, and it must fit inside k.
        if (e < k + 2 || k == 0) break;
        size_t f = d.at(2);
        // For example, k=3 and f=2 fit, since f+1=3, and the name is bytes 3 and 4.
        if (f == 0 || k < f + 1) break;
        ch.firstALPN.assign(d.view(3, f));
        break;
    }
    case 43: {
        if (e < 1) break;
        size_t k = d.at(0);
        if (e < k + 1 || k % 2 != 0) break;
        appendU16List(d.sub(1, k), ch.supportedVersions, true);
        break;
    }
    default:
        break;
    }
}

Error fail(const char* msg) { return Error{msg}; }

}  // namespace

Result<parsedClientHello> parseClientHello(std::string_view record) {
    const ByteView d(record);
    // 22 is the handshake content type; the record length L is at bytes 3-4.
    if (d.size() < 5 || d.at(0) != 22) return fail("not a tls handshake record");
    const size_t L = d.u16(3);
    if (d.size() < L + 5) return fail("truncated tls record");
    // Byte 5 must be handshake type 1 (ClientHello); bytes 6-8 give its 24-bit length c.
    if (L < 4 || d.at(5) != 1) return fail("not a clienthello");
    const size_t c = d.u24(6);
    if (L < c + 4) return fail("truncated clienthello");

    // From here on every offset is relative to the handshake body and checked against c,
    // which the checks above keep within the record.
    const ByteView body = d.sub(9, c);
    parsedClientHello ch;
    // 34 bytes are the 2-byte version plus the 32-byte random; the session ID length follows at
    // offset 34.
    if (c < 34) return fail("clienthello too short");
    ch.legacyVersion = body.u16(0);
    if (c < 35) return fail("missing session id");
    const size_t s = body.at(34);
    if (c < s + 35) return fail("bad session id");
    if (c < s + 37) return fail("missing cipher suites");
    const size_t n = body.u16(35 + s);
    if (c < s + n + 37 || n % 2 != 0) return fail("bad cipher suite list");
    ch.ciphers.reserve(n / 2);
    appendU16List(body.sub(37 + s, n), ch.ciphers, true);
    // A body that ends right after the cipher suites is accepted, with no compression methods or
    // extensions.
    if (c <= s + n + 37) return ch;

    const size_t m = body.at(s + n + 37);
    if (c < s + n + m + 38) return fail("bad compression methods");
    // A body with no extension length is also accepted.
    if (c < s + n + m + 40) return ch;
    const size_t x = body.u16(s + n + m + 38);
    if (c < s + n + m + 40 + x) return fail("bad extension list");

    const ByteView block = body.sub(s + n + m + 40, x);
    size_t pos = 0;
    // Each extension takes a 4-byte header plus e payload bytes. The loop stops when fewer than 4
    // bytes remain, so 1 to 3 leftover bytes are ignored.
    while (x - pos >= 4) {
        const uint16_t t = block.u16(pos);
        const size_t e = block.u16(pos + 2);
        if (e > x - pos - 4) return fail("bad extension payload");
        // GREASE types are neither listed nor parsed.
        if (!isGrease(t)) {
            ch.extensions.push_back(t);
            readExtensionData(t, block.sub(pos + 4, e), ch);
        }
        pos += 4 + e;
    }
    return ch;
}

}  // namespace vg
