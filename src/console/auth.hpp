// The console's three authentication rules: the admin-token header for REST calls, the signed
// session cookie for the WebSocket feed, and the two origin tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "net/http_types.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

namespace vg::console {

inline constexpr std::string_view kTokenHeader = "X-Vellgrid-Token";
inline constexpr std::string_view kSessionCookie = "vg_ws_session";
inline constexpr int64_t kSessionLifetimeSeconds = 900;

// True when the X-Vellgrid-Token header (missing counts as "") equals the admin token, compared
// in constant time. An empty admin token authorises nothing.
bool adminTokenOK(const net::HttpRequest& req, std::string_view adminToken);

// Origin is a non-empty https URL without user info whose host[:port] is byte-equal to Host.
bool sameOriginHTTPS(const net::HttpRequest& req);

// No Origin, or an Origin whose host name equals the request's host name, bindIp, "localhost"
// or "127.0.0.1" (scheme and port not compared). An Origin that does not parse, or that holds
// user info or a backslash, is refused.
bool isOriginAllowed(const net::HttpRequest& req, std::string_view bindIp);

// Session values: "<expiry unix seconds>.<32 hex nonce>.<64 hex HMAC-SHA256(token, expiry.nonce)>".
std::string sessionMac(std::string_view adminToken, std::string_view expiry, std::string_view nonceHex);
std::string makeSessionValue(std::string_view adminToken, int64_t expiryUnix, const Bytes& nonce);
bool validWSSession(std::string_view value, std::string_view adminToken, int64_t nowUnix);

// The Set-Cookie value for a session value.
std::string sessionCookieHeader(std::string_view value);

// First cookie of this name across the request's Cookie headers; nullopt when none.
std::optional<std::string> requestCookie(const net::HttpRequest& req, std::string_view name);

}  // namespace vg::console
