// The console's HTTPS listener: route table, certificate, the page, static files, the
// session endpoint and the WebSocket feed. REST handlers of other areas are added as routes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/live_feed.hpp"
#include "core/config.hpp"
#include "net/https_server.hpp"
#include "net/router.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/error.hpp"

namespace vg::console {

// bind_ip ("0.0.0.0" when empty) and port; an IPv6 literal in brackets.
std::string dashboardListenAddress(const std::string& bindIp, const std::string& port);

// One REST route offered by another area (events, bans, mode, peers, ...).
struct ConsoleRoute {
    std::string pattern;
    net::HttpHandler handler;
    size_t bodyLimit = net::kDefaultBodyLimit;
    net::HandlerThread runs = net::HandlerThread::Pool;
};

struct ConsoleContext {
    ConfigStore* config = nullptr;   // bind_ip, admin_token, security.cert_file/key_file
    const Clock* clock = nullptr;
    LiveFeed* feed = nullptr;
    std::vector<ConsoleRoute> routes;  // REST routes; "/" "/static/" "/api/session" "/ws" are built in
    std::string staticDir;             // "" chooses as chooseStaticDir() does
    std::function<Result<Bytes>(size_t)> random = randomBytes;  // session nonces
    // Runs when serving ends other than by shutdown(); empty logs "[DASHBOARD] Failed: ..."
    // and ends the process.
    std::function<void(const Error&)> onServeFailure;
    net::ServerOptions serverOptions;  // the console's limits by default
};

// The console's TLS context from security.cert_file and key_file (also what -check-config
// tries). Error: "load dashboard TLS certificate: <cause>".
Result<std::shared_ptr<net::TlsContext>> loadDashboardTls(const Config& cfg);

class ConsoleServer {
public:
    // Loads the certificate, binds bind_ip:port and serves. Errors:
    // "load dashboard TLS certificate: <cause>", "listen on dashboard address <addr>: <cause>".
    static Result<std::unique_ptr<ConsoleServer>> startSecureDashboard(ConsoleContext ctx, const std::string& port);

    // Graceful stop: at most grace, then open connections are cut.
    Status shutdown(std::chrono::milliseconds grace);
    uint16_t port() const { return server_->port(); }

private:
    ConsoleServer() = default;
    std::unique_ptr<net::HttpsServer> server_;
};

// The handlers of this file, exposed for tests.
void serveDashboard(const net::HttpRequest& req, net::HttpResponse& res);
void apiSession(const net::HttpRequest& req, net::HttpResponse& res, const ConsoleContext& ctx);
net::WebSocketRoute wsRoute(const ConsoleContext& ctx);

}  // namespace vg::console
