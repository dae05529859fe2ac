// The console's response conventions: JSON answers and plain-text errors.
#pragma once

#include <string>
#include <string_view>

#include "net/http_types.hpp"
#include "util/json.hpp"

namespace vg::console {

// 200, application/json, the encoded value and one line feed.
void writeJSON(net::HttpResponse& res, std::string_view encodedJson);
inline void writeJSON(net::HttpResponse& res, const JsonWriter& w) { writeJSON(res, w.str()); }

// The message and a line feed as text/plain; charset=utf-8 with X-Content-Type-Options nosniff.
void writeError(net::HttpResponse& res, int status, std::string_view message);

}  // namespace vg::console
