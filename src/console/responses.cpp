/*
 * Writes a console HTTP answer in place: either a JSON body with status 200, or a plain-text error
 * with the caller's status.
 */
#include "console/responses.hpp"

namespace vg::console {

void writeJSON(net::HttpResponse& res, std::string_view encodedJson) {
    res.status = 200;
    res.setHeader("Content-Type", "application/json");
    res.body.assign(encodedJson);
    res.body += '\n';
}

void writeError(net::HttpResponse& res, int status, std::string_view message) {
    res.status = status;
    // Drops headers a handler set before failing, so only the error's own remain.
    res.headers.clear();
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.body.assign(message);
    res.body += '\n';
}

}  // namespace vg::console
