// Checks and body decoding shared by the REST handlers. Each check answers the request itself
// and returns false when it fails, so handlers read as the documented order of checks.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "console/rest_backend.hpp"
#include "net/http_types.hpp"

namespace vg::console {

inline constexpr size_t kSmallBodyCap = 65536;
inline constexpr size_t kTrapBodyCap = 262144;
inline constexpr size_t kSecurityBodyCap = 1 << 20;

bool requireToken(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx);  // 401
bool requirePost(const net::HttpRequest& req, net::HttpResponse& res);                             // 405
bool requireOrigin(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx);  // 403

// The first JSON value of the body, which must be an object (null reads as an empty object);
// nullopt for an empty, oversized or malformed body, or another kind of value.
std::optional<nlohmann::json> decodeBodyObject(const net::HttpRequest& req);
// The whole body as exactly one JSON document (trailing text is an error). Error text is
// the decoder's message.
Result<nlohmann::json> decodeWholeBody(const net::HttpRequest& req);

// sanitizeIPStr then normalizeIPKey.
std::string cleanAddress(std::string_view raw);

// The default ban duration of a mode: TEST 60 s, ENFORCE 5 h, LOCKDOWN 24 h, other 5 min.
std::chrono::seconds modeBanDuration(int mode);

int currentMode(const RestContext& ctx);

}  // namespace vg::console
