// URL pieces the servers need: percent decoding, host:port splitting and joining, query
// parameters, and an absolute-URL parser strict enough to judge Origin headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace vg::net {

// Decodes %XX escapes (and '+' as a blank when plusAsSpace). nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace = false);

// "host:port", "[v6]:port". Errors: "missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address", "unexpected ']' in address",
// each followed by nothing else.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// Puts an IPv6 literal (any host holding ':') in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// Query parameters in order; keys and values decoded. Malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);
// First value of key, nullopt when absent.
std::optional<std::string> queryValue(std::string_view rawQuery, std::string_view key);

struct ParsedUrl {
    std::string scheme;   // lower case
    bool hasUserInfo = false;
    std::string host;     // authority without user info: "host", "host:port", "[v6]:port"
    std::string path;

    // Host without port and without the brackets of an IPv6 literal.
    std::string hostname() const;
};

// Parses a URL the way browsers' Origin values are read: optional "scheme:", then
// "//authority" when present. Refuses control characters, a bad scheme, characters not
// allowed in a host, bad escapes and a non-numeric port.
Result<ParsedUrl> parseUrl(std::string_view s);

}  // namespace vg::net
