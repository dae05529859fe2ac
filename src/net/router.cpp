/*
 * Keeps routes in registration order and answers match with the longest pattern that fits the
 * path. A pattern with a trailing "/" matches by prefix, and any other pattern matches only when
 * it equals the path.
 */
#include "net/router.hpp"

namespace vg::net {

void Router::handle(std::string pattern, HttpHandler handler, size_t bodyLimit, HandlerThread runs) {
    Route r;
    r.pattern = std::move(pattern);
    r.handler = std::move(handler);
    r.bodyLimit = bodyLimit;
    r.runs = runs;
    routes_.push_back(std::move(r));
}

void Router::handleWebSocket(std::string pattern, WebSocketRoute route) {
    Route r;
    r.pattern = std::move(pattern);
    r.websocket = std::make_shared<WebSocketRoute>(std::move(route));
    r.bodyLimit = 0;
    routes_.push_back(std::move(r));
}

const Route* Router::match(std::string_view path) const {
    const Route* best = nullptr;
    for (const auto& r : routes_) {
        const std::string& p = r.pattern;
        // With "/api/" registered, "/api/x" and "/api/" hit but "/api" does not. A duplicate
        // pattern keeps the route registered first, since only a strictly longer pattern replaces
        // best.
        bool hit = p.ends_with('/') ? path.starts_with(p) : path == p;
        // Exact patterns beat a subtree of the same length ("/a/" exact vs subtree cannot tie).
        if (hit && (!best || p.size() > best->pattern.size())) best = &r;
    }
    return best;
}

}  // namespace vg::net
