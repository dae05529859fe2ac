/*
 * Byte-level text helpers: cleaning untrusted bytes for display, Go-compatible UTF-8 decoding and
 * %q quoting, ASCII case and white-space handling, splitting, and strict integer parsing.
 * decodeRune is the shared UTF-8 step; goQuote here and the JSON string writer build on it.
 * sanitizePayload ends with trimSpace. Every case and space rule is ASCII only, and no locale is
 * consulted.
 */
#include "util/text.hpp"

#include <charconv>

#include <array>
#include <cmath>

namespace vg {

namespace {

bool isAsciiSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr char kLowerHex[] = "0123456789abcdef";

}  // namespace

std::string sanitizePayload(std::string_view bytes, int max) {
    if (max < 1) return "";
    // The input is cut to max bytes before mapping, e.g. "  hi\n\x00" gives "  hi ." and then "hi
    // ." after the trim.
    size_t n = std::min(bytes.size(), static_cast<size_t>(max));
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\t' || c == '\n' || c == '\r') {
            out += ' ';
        } else if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
        } else {
            out += '.';
        }
    }
    return trimSpace(out);
}

std::string remoteText(std::string_view s) { return sanitizePayload(s, kRemoteTextMax); }

// Sums -p*log2(p) over the byte frequencies, so the result lies in 0..8; e.g. "aabb" gives 1.0 and
// one repeated byte gives 0.
double calculateEntropy(std::string_view bytes) {
    if (bytes.empty()) return 0;
    std::array<size_t, 256> counts{};
    for (char c : bytes) ++counts[static_cast<unsigned char>(c)];
    const double n = static_cast<double>(bytes.size());
    double h = 0;
    for (size_t c : counts) {
        if (c == 0) continue;
        double p = static_cast<double>(c) / n;
        h -= p * std::log2(p);
    }
    return h;
}

DecodedRune decodeRune(std::string_view s) {
    if (s.empty()) return {0xFFFD, 0};
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    constexpr DecodedRune bad{0xFFFD, 1};
    size_t need;
    char32_t r;
    // The second byte's permitted range excludes overlong forms, surrogates and > U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 lead bytes (they could only start overlong forms), F5..FF and stray continuation
    // bytes 80..BF fail at once with size 1.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        r = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        r = b0 & 0x0F;
        // E0 needs a second byte >= A0 so nothing below U+0800 passes; ED stops at 9F so
        // D800..DFFF are refused.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        r = b0 & 0x07;
        // F0 needs a second byte >= 90 to refuse overlong forms; F4 stops at 8F so nothing above
        // U+10FFFF passes.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return bad;
    }
    // A truncated sequence gives size 1, so the caller moves on by one byte.
    if (s.size() < need + 1) return bad;
    for (size_t i = 1; i <= need; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return bad;
        // Each continuation adds six bits, e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        r = (r << 6) | (c & 0x3F);
    }
    return {r, need + 1};
}

std::string goQuote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    while (!s.empty()) {
        DecodedRune d = decodeRune(s);
        char32_t r = d.rune;
        // An invalid byte is shown as \x and its own two hex digits; a real U+FFFD has size 3 and
        // does not take this branch.
        if (d.size == 1 && r == 0xFFFD) {
            auto b = static_cast<unsigned char>(s[0]);
            out += "\\x";
            out += kLowerHex[b >> 4];
            out += kLowerHex[b & 0xF];
        } else if (r == '"' || r == '\\') {
            out += '\\';
            out += static_cast<char>(r);
        } else if (isPrintableRune(r)) {
            out.append(s.substr(0, d.size));
        } else {
            switch (r) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (r < ' ' || r == 0x7F) {
                        out += "\\x";
                        out += kLowerHex[(r >> 4) & 0xF];
                        out += kLowerHex[r & 0xF];
                    } else {
                        int digits = r < 0x10000 ? 4 : 8;
                        out += digits == 4 ? "\\u" : "\\U";
                        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
                            out += kLowerHex[(r >> shift) & 0xF];
                        }
                    }
            }
        }
        s.remove_prefix(d.size);
    }
    out += '"';
    return out;
}

std::string trimSpace(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isAsciiSpace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isAsciiSpace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string toUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Always returns at least one element: "" gives {""}, "a,,b" gives a, "", b, and a trailing
// separator adds a final empty piece.
std::vector<std::string> splitString(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::optional<long> parseDecimalLong(std::string_view s) {
    // from_chars accepts '-' but not '+', so one '+' is stripped first; "+-5" then still fails.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole view must be consumed, so " 5" and "5x" fail; an empty view or a value out of
    // range also fails.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace vg
