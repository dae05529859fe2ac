/*
 * Scans URLs and host:port text by hand over string_view. hostCharOK, validOptionalPort and
 * checkHost vet an authority before parseUrl decodes it, so a bad host gets its own message rather
 * than a generic escape error. percentDecode serves the host, the path and each query key and
 * value.
 */
#include "net/url.hpp"

#include <cctype>

namespace vg::net {
namespace {

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Characters that may stand unescaped in the host part of an authority.
bool hostCharOK(char c) {
    // Bytes from 0x80 up pass untested, so UTF-8 host names go through as raw bytes. ':' and the
    // brackets pass because the checked text still holds the port and IPv6 brackets, and checkHost
    // tests '%' further.
    if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
        case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
        case '[': case ']': case '<': case '>': case '"': case '%':
            return true;
        default:
            return false;
    }
}

bool validOptionalPort(std::string_view p) {
    // Empty means no port. ":" alone also passes because the digit loop runs zero times; ":8443"
    // passes while ":84a" fails.
    if (p.empty()) return true;
    if (p[0] != ':') return false;
    for (char c : p.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

Status checkHost(std::string_view host) {
    std::string_view rest = host;
    if (!host.empty() && host[0] == '[') {
        auto end = host.find(']');
        if (end == std::string_view::npos) return Error{"missing ']' in host"};
        if (!validOptionalPort(host.substr(end + 1))) return Error{"invalid port after host"};
        rest = host.substr(1, end - 1);
    } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
        if (!validOptionalPort(host.substr(i))) return Error{"invalid port after host"};
    }
    for (size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (!hostCharOK(c)) return Error{"invalid character in host name"};
        // An escape needs two hex digits after '%'. In "a%4", i is 1 and i + 2 equals the size 3,
        // so it fails; percentDecode applies the same test.
        if (c == '%' && (i + 2 >= rest.size() || hexVal(rest[i + 1]) < 0 || hexVal(rest[i + 2]) < 0))
            return Error{"invalid URL escape in host"};
    }
    return {};
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexVal(s[i + 1]);
            int lo = hexVal(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
    std::string_view host, port;
    size_t portStart;
    if (!hp.empty() && hp[0] == '[') {
        auto end = hp.find(']');
        if (end == std::string_view::npos) return Error{"missing ']' in address"};
        // For "[::1]:443", end is 4, the host is "::1" and the port starts at 6. "[::1]" alone has
        // nothing after ']' and is refused.
        if (end + 1 == hp.size()) return Error{"missing port in address"};
        if (hp[end + 1] != ':') {
            return Error{hp.find(':', end + 1) == std::string_view::npos ? "missing port in address"
                                                                          : "too many colons in address"};
        }
        host = hp.substr(1, end - 1);
        portStart = end + 2;
        // The stray-bracket tests run after the host is taken. The port is not checked for digits,
        // so "[::1]:" yields an empty port.
        if (hp.substr(1).find('[') != std::string_view::npos) return Error{"unexpected '[' in address"};
        if (hp.substr(end + 1).find(']') != std::string_view::npos) return Error{"unexpected ']' in address"};
    } else {
        // Without brackets, the last colon splits: "a:b:1" leaves host "a:b", which is then
        // refused for its colon.
        auto i = hp.rfind(':');
        if (i == std::string_view::npos) return Error{"missing port in address"};
        host = hp.substr(0, i);
        if (host.find(':') != std::string_view::npos) return Error{"too many colons in address"};
        if (host.find('[') != std::string_view::npos) return Error{"unexpected '[' in address"};
        if (host.find(']') != std::string_view::npos) return Error{"unexpected ']' in address"};
        portStart = i + 1;
    }
    port = hp.substr(portStart);
    return std::pair{std::string(host), std::string(port)};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    // Any colon counts as IPv6, so ("::1", "443") becomes "[::1]:443".
    if (host.find(':') != std::string_view::npos) {
        out = "[";
        out += host;
        out += "]";
    } else {
        out = host;
    }
    out += ":";
    out += port;
    return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        // Empty parts and any part holding ';' are dropped whole: "a=1&&b&c;d=2" yields ("a","1")
        // and ("b","").
        if (part.empty() || part.find(';') != std::string_view::npos) continue;
        auto eq = part.find('=');
        auto k = percentDecode(part.substr(0, eq), true);
        auto v = percentDecode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
        if (!k || !v) continue;
        out.emplace_back(std::move(*k), std::move(*v));
    }
    return out;
}

std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key) {
    for (auto& [k, v] : parseQuery(rawQuery))
        if (k == key) return v;
    return std::nullopt;
}

std::string ParsedUrl::hostname() const {
    std::string_view h = host;
    if (!h.empty() && h[0] == '[') {
        auto end = h.find(']');
        return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
    }
    auto i = h.rfind(':');
    // The suffix is cut only when it is a numeric port, so "example.com:443" gives "example.com"
    // while "a:b" stays whole.
    if (i != std::string_view::npos && validOptionalPort(h.substr(i))) h = h.substr(0, i);
    return std::string(h);
}

Result<ParsedUrl> parseUrl(std::string_view s) {
    // Control bytes are tested in the raw text, before any escape is decoded.
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error{"invalid control character in URL"};
    ParsedUrl u;
    std::string_view rest = s;
    // Scheme: a letter, then letters, digits, '+', '-', '.', ended by ':'.
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (std::isalpha(static_cast<unsigned char>(c))) continue;
        if ((std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') && i > 0) continue;
        if (c == ':') {
            if (i == 0) return Error{"missing protocol scheme"};
            for (char sc : s.substr(0, i))
                u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(sc))));
            rest = s.substr(i + 1);
        }
        break;
    }
    // The fragment is cut before the query, so a '?' inside it is never seen. Both are dropped
    // rather than stored.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
    if (u.scheme.empty()) {
        auto colon = rest.find(':');
        auto slash = rest.find('/');
        if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
            return Error{"first path segment in URL cannot contain colon"};
    }
    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        auto end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // The last '@' ends the user info, so "u@v@h" leaves host "h"; only the presence of user
        // info is kept.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            u.hasUserInfo = true;
            authority = authority.substr(at + 1);
        }
        if (auto st = checkHost(authority); !st) return st.error();
        auto decoded = percentDecode(authority);
        if (!decoded) return Error{"invalid URL escape in host"};
        u.host = std::move(*decoded);
    }
    // The path is decoded without plus-as-space and is empty when only an authority was given.
    auto path = percentDecode(rest);
    if (!path) return Error{"invalid URL escape"};
    u.path = std::move(*path);
    return u;
}

}  // namespace vg::net
