/*
 * Builds and runs the console's HTTPS server. startSecureDashboard registers the page, static
 * files, the session endpoint, the WebSocket route and the caller's REST routes, then loads the
 * certificate, binds, and starts serving; if loading or binding fails it returns before any server
 * runs. A browser first POSTs to /api/session with the admin token from a same-origin HTTPS page
 * and receives a signed cookie. It then opens /ws, whose precheck verifies that cookie before the
 * live feed registers the connection and sends it a snapshot.
 */
#include "console/console_server.hpp"

#include "console/auth.hpp"
#include "console/dashboard_page.hpp"
#include "console/responses.hpp"
#include "console/static_files.hpp"
#include "core/log.hpp"
#include "net/url.hpp"

namespace vg::console {

std::string dashboardListenAddress(const std::string& bindIp, const std::string& port) {
    // An empty bind_ip listens on every IPv4 address.
    return net::joinHostPort(bindIp.empty() ? "0.0.0.0" : bindIp, port);
}

void serveDashboard(const net::HttpRequest&, net::HttpResponse& res) {
    res.status = 200;
    res.setHeader("Content-Type", "text/html");
    // The page holds the admin token once typed in: no other site may frame it (clickjacking).
    res.setHeader("Content-Security-Policy", "frame-ancestors 'none'");
    res.setHeader("X-Frame-Options", "DENY");
    res.body.assign(dashboardHTML());
}

void apiSession(const net::HttpRequest& req, net::HttpResponse& res, const ConsoleContext& ctx) {
    if (req.method != "POST") return writeError(res, 405, "method not allowed");
    // The token is read from the current config on each request, so a changed token applies to the
    // next session issued.
    const std::string token = ctx.config->get()->admin_token;
    // All three tests run whatever the first gives, so the answer's timing does not tell
    // which one failed.
    const bool origin = sameOriginHTTPS(req);
    const bool tokenOK = adminTokenOK(req, token);
    // Either failure gives the same 401, so the reply does not reveal which test failed.
    if (!origin || !tokenOK) return writeError(res, 401, "unauthorized");
    auto nonce = ctx.random(16);
    // A failing or short random source yields a 500, and no cookie is set.
    if (!nonce || nonce->size() != 16) return writeError(res, 500, "session unavailable");
    // With unixNow 1000 the expiry is 1900, which validWSSession accepts until the clock reaches
    // 1900.
    const int64_t expiry = ctx.clock->unixNow() + kSessionLifetimeSeconds;
    // No body: the Set-Cookie header is the whole result.
    res.status = 204;
    res.addHeader("Set-Cookie", sessionCookieHeader(makeSessionValue(token, expiry, *nonce)));
}

net::WebSocketRoute wsRoute(const ConsoleContext& ctx) {
    net::WebSocketRoute r;
    // Raw pointers are captured by value, so the config, clock and feed must outlive every lambda
    // of the route.
    ConfigStore* config = ctx.config;
    const Clock* clock = ctx.clock;
    LiveFeed* feed = ctx.feed;
    r.precheck = [config, clock](const net::HttpRequest& req) -> std::optional<net::HttpResponse> {
        auto cookie = requestCookie(req, kSessionCookie);
        const bool session = cookie && validWSSession(*cookie, config->get()->admin_token, clock->unixNow());
        // The cookie and a same-origin HTTPS Origin are both required; originAllowed below is a
        // separate, looser test based on bind_ip.
        if (session && sameOriginHTTPS(req)) return std::nullopt;
        net::HttpResponse res;
        writeError(res, 401, "unauthorized");
        return res;
    };
    r.originAllowed = [config](const net::HttpRequest& req) { return isOriginAllowed(req, config->get()->bind_ip); };
    // The client is registered with the feed before the snapshot is sent to it.
    r.onOpen = [feed](const std::shared_ptr<net::WsConnection>& c) {
        feed->registerClient(c);
        feed->sendSnapshot(c);
    };
    r.onClose = [feed](const std::shared_ptr<net::WsConnection>& c) { feed->removeClient(c); };
    // Each write to a WebSocket client may take at most one second.
    r.writeDeadline = std::chrono::seconds(1);
    return r;
}

Result<std::shared_ptr<net::TlsContext>> loadDashboardTls(const Config& cfg) {
    // The node never makes its own certificate; say which setting is missing rather than
    // reporting an attempt to open an empty path.
    if (cfg.security.cert_file.empty() || cfg.security.key_file.empty())
        return Error{"load dashboard TLS certificate: security.cert_file and security.key_file must name the "
                     "console's PEM certificate and key"};
    net::TlsSettings tls;
    tls.certFile = cfg.security.cert_file;
    tls.keyFile = cfg.security.key_file;
    // Connections offering only a TLS version older than 1.2 are not accepted.
    tls.minVersion = net::TlsMinVersion::Tls12;
    auto tlsCtx = net::makeServerTlsContext(tls);
    if (!tlsCtx) return wrapError("load dashboard TLS certificate", tlsCtx.error());
    return *tlsCtx;
}

Result<std::unique_ptr<ConsoleServer>> ConsoleServer::startSecureDashboard(ConsoleContext ctx, const std::string& port) {
    auto cfg = ctx.config->get();
    const std::string staticDir = ctx.staticDir.empty() ? chooseStaticDir() : ctx.staticDir;

    net::Router router;
    router.handle("/", serveDashboard, 0);
    auto files = std::make_shared<StaticFiles>(staticDir);
    router.handle("/static/", [files](const net::HttpRequest& q, net::HttpResponse& s) { files->serve(q, s); }, 0);
    // ctx is a by-value parameter that ends with this function, so the session handler keeps its
    // own shared copy for as long as the router holds it.
    auto shared = std::make_shared<ConsoleContext>(ctx);
    router.handle("/api/session",
                  [shared](const net::HttpRequest& q, net::HttpResponse& s) { apiSession(q, s, *shared); }, 0);
    router.handleWebSocket("/ws", wsRoute(ctx));
    // Caller routes are added after the built-in ones, with each route's own body limit and thread
    // choice.
    for (auto& r : ctx.routes) router.handle(r.pattern, r.handler, r.bodyLimit, r.runs);

    // The certificate is loaded before the bind, so a bad certificate never opens a port.
    auto tlsCtx = loadDashboardTls(*cfg);
    if (!tlsCtx) return tlsCtx.error();

    const std::string address = dashboardListenAddress(cfg->bind_ip, port);
    auto server = net::HttpsServer::listen(address, *tlsCtx, std::move(router), ctx.serverOptions);
    if (!server) return wrapError("listen on dashboard address " + address, server.error());

    std::unique_ptr<ConsoleServer> out(new ConsoleServer());
    out->server_ = std::move(*server);
    auto onFailure = ctx.onServeFailure;
    // Without a caller handler, a serving failure ends the process through fatalf.
    if (!onFailure) onFailure = [](const Error& e) { fatalf("[DASHBOARD] Failed: {}", e.msg); };
    out->server_->start(std::move(onFailure));
    return out;
}

// server_ is set in every object that exists, because the constructor is private and only
// startSecureDashboard creates one.
Status ConsoleServer::shutdown(std::chrono::milliseconds grace) { return server_->shutdown(grace); }

}  // namespace vg::console
