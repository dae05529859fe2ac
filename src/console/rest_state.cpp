// Mode, health, traps and interfaces; the route list of the REST interface.
#include <utility>

#include "console/console_server.hpp"
#include "console/live_feed.hpp"
#include "console/responses.hpp"
#include "console/rest_common.hpp"
#include "console/rest_handlers.hpp"
#include "detect/enforcement_mode.hpp"
#include "exchange/exchange_config.hpp"
#include "kernel/kernel_filter.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace vg::console {

// Builds one view per configured trap, in port order, merging the node's runtime running flag and
// error text for that port; status entries for unconfigured ports are ignored.
std::map<std::string, TrapView> trapSnapshot(const RestContext& ctx) {
    auto cfg = ctx.config->get();
    const auto status = ctx.node->trapStatus();
    std::map<std::string, TrapView> out;
    for (const auto& [port, t] : cfg->traps) {
        TrapView v;
        v.enabled = t.enabled;
        v.watchdog = t.watchdog;
        v.proto = t.proto;
        v.banner = t.banner;
        if (auto it = status.find(port); it != status.end()) {
            v.running = it->second.first;
            v.error = it->second.second;
        }
        // Precedence is watchdog, then off, then running: an enabled trap without watchdog that is
        // not running reports "error", and a disabled trap in watchdog mode reports "watchdog".
        v.status = v.watchdog ? "watchdog" : !v.enabled ? "off" : v.running ? "listening" : "error";
        out[port] = std::move(v);
    }
    return out;
}

namespace {

bool linkLocal(const IPAddr& a) {
    IPAddr u = a.unmapped();
    if (!u.v6) return u.bytes[0] == 169 && u.bytes[1] == 254;
    return u.bytes[0] == 0xfe && (u.bytes[1] & 0xc0) == 0x80;
}

}  // namespace

// nullopt only when the node's listing fails; loopback, down and addressless interfaces are left
// out of the result.
std::optional<std::vector<IfaceInfo>> collectIfaces(const RestContext& ctx) {
    auto list = ctx.node->listInterfaces();
    if (!list) return std::nullopt;
    std::vector<IfaceInfo> out;
    for (const auto& i : *list) {
        if (i.loopback || !i.up || i.addrs.empty()) continue;
        std::string ips;
        for (const auto& a : i.addrs) {
            // Link-local addresses are left out of the text, so an interface holding only
            // link-local addresses is still listed, with empty ips.
            if (linkLocal(a)) continue;
            if (!ips.empty()) ips += ", ";
            ips += a.unmapped().toString();
        }
        IfaceInfo info;
        info.name = i.name;
        info.ips = ips;
        info.mode = ctx.node->ifaceMode(i.name);
        // Always true here, because down interfaces were skipped above.
        info.is_up = true;
        info.is_set = !info.mode.empty();
        out.push_back(std::move(info));
    }
    return out;
}

// Counts enabled traps and attached interfaces; the surface is their product, e.g. 3 enabled traps
// and 2 attached interfaces give 6. Without an interface list, interfaces and surface are 0.
LocalSurface localSurface(const Config& cfg, const std::optional<std::vector<IfaceInfo>>& ifaces) {
    LocalSurface s;
    for (const auto& [port, t] : cfg.traps) s.traps += t.enabled;
    if (ifaces)
        for (const auto& i : *ifaces) s.interfaces += modeCountsAsAttached(i.mode);
    s.surface = s.traps * s.interfaces;
    return s;
}

void apiMode(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    // Any method other than GET is a change: it needs the token and an allowed origin, but is not
    // limited to POST; a GET needs no token.
    if (req.method != "GET") {
        if (!requireToken(req, res, ctx) || !requireOrigin(req, res, ctx)) return;
        auto body = decodeBodyObject(req);
        std::string mode;
        if (!body || !getString(*body, "body", "mode", mode).isOk()) return writeError(res, 400, "bad request");
        // Only the exact names TEST, ENFORCE and LOCKDOWN set a mode; any other string leaves the
        // mode as it was, yet the feed is still notified and the answer reports the current mode.
        int code = mode == "TEST" ? kTestMode : mode == "ENFORCE" ? kEnforceMode : mode == "LOCKDOWN" ? kLockdownMode : -1;
        if (code >= 0) ctx.node->setMode(code);
        if (ctx.feed) ctx.feed->broadcastMode();
    }
    writeJSON(res, modeObjectJson(currentMode(ctx)));
}

// No token is checked and the request is not read.
void apiHealth(const net::HttpRequest&, net::HttpResponse& res, const RestContext& ctx) {
    auto cfg = ctx.config->get();
    const OperatorControl& node = *ctx.node;
    const MeshHealth m = node.mesh().health();
    const ExchangeHealth x = node.exchange().health();
    const size_t bans = node.banCount();
    const LocalSurface surface = localSurface(*cfg, collectIfaces(ctx));
    const int64_t threats = static_cast<int64_t>(node.localThreats());
    // Uptime in whole seconds, taken from the context's clock rather than the system clock
    // directly.
    const int64_t uptime = std::chrono::duration_cast<std::chrono::seconds>(ctx.clock->now() - ctx.startedAt).count();

    JsonWriter w;
    w.beginObject()
        .field("status", "ok")
        .field("node", cfg->node_name)
        .field("mode", modeNameOrUnknown(currentMode(ctx)))
        .field("enforce_allowed", true)
        .field("node_identity_established", m.identityEstablished)
        .field("node_id", m.nodeId)
        .field("trusted_network_sharing_enabled", cfg->trusted_network_sharing_enabled)
        .field("trusted_mesh_network_enabled", cfg->trusted_mesh_network_enabled)
        .field("trusted_network_participation", cfg->trusted_mesh_network_enabled && m.identityEstablished)
        .field("corvane_exchange_enabled", cfg->exchange.enabled)
        .field("corvane_exchange_configured", exchangeConfigured(cfg->exchange))
        .field("vellgrid_exchange_connected", x.connected)
        .field("vellgrid_exchange_cluster_id", node.clusterId());
    // Trusted cluster ids are normalised for output, while known clusters are inserted as
    // already-encoded JSON.
    w.key("vellgrid_exchange_trusted_clusters").stringArray(normalizeClusterIDs(cfg->exchange.trusted_clusters));
    w.key("vellgrid_exchange_known_clusters").raw(x.knownClustersJson);
    // peer_online is one more than the mesh's online count (2 online gives 3); the mesh-wide
    // figures add local values to the mesh's, e.g. local surface 6 and mesh surface 10 give
    // surface_mesh 16, and threat_mesh adds remote ban reports to local threats.
    w.field("corvane_exchange_status", x.status)
        .field("corvane_exchange_last_push", x.lastPush)
        .field("corvane_exchange_last_pull", x.lastPull)
        .field("corvane_exchange_last_heartbeat", x.lastHeartbeat)
        .field("events", static_cast<int64_t>(node.eventCount()))
        .field("bans", static_cast<int64_t>(bans))
        .field("uptime_s", uptime)
        .field("peer_total", m.peerTotal)
        .field("peer_online", 1 + m.peersOnline)
        .field("peer_iface_online", m.peerIfacesOnline + surface.interfaces)
        .field("surface_local", surface.surface)
        .field("surface_mesh", surface.surface + m.meshSurface)
        .field("blocks_local", static_cast<int64_t>(bans))
        .field("blocks_mesh", static_cast<int64_t>(node.remoteBanCount()))
        .field("threat_total", threats)
        .field("threat_mesh", threats + m.remoteBanReports)
        .field("mesh_intel_received", m.meshIntelReceived)
        .field("mesh_intel_rejected", m.meshIntelRejected)
        .field("mesh_intel_contributed", m.meshIntelContributed);
    w.key("mesh_intel_rejection_reasons").beginObject();
    // Each rejection reason becomes a key with its count; the inner object is closed before the
    // outer one.
    for (const auto& [reason, n] : m.rejectionReasons) w.field(reason, n);
    w.endObject().endObject();
    writeJSON(res, w);
}

void apiTraps(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireToken(req, res, ctx)) return;
    writeJSON(res, trapListJson(trapSnapshot(ctx)));
}

void apiTrapToggle(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireToken(req, res, ctx) || !requirePost(req, res) || !requireOrigin(req, res, ctx)) return;
    auto body = decodeBodyObject(req);
    std::string port;
    if (!body || !getString(*body, "body", "port", port).isOk()) return writeError(res, 400, "bad request");
    // A key that is absent or null counts as not given, so that setting keeps its configured
    // value.
    auto field = [&](const char* k) { return body->contains(k) && !(*body)[k].is_null(); };
    std::optional<bool> enabled, watchdog;
    std::optional<std::string> banner;
    bool b = false;
    std::string s;
    // All given fields are type-checked before the port is looked up, so a mistyped field answers
    // 400 even for an unknown port.
    if (field("enabled")) {
        if (!getBool(*body, "body", "enabled", b).isOk()) return writeError(res, 400, "bad request");
        enabled = b;
    }
    if (field("watchdog")) {
        if (!getBool(*body, "body", "watchdog", b).isOk()) return writeError(res, 400, "bad request");
        watchdog = b;
    }
    if (field("banner")) {
        if (!getString(*body, "body", "banner", s).isOk()) return writeError(res, 400, "bad request");
        banner = s;
    }
    // Only configured traps can be toggled; an unknown port answers 404 and nothing is changed.
    if (!ctx.config->get()->traps.contains(port)) return writeError(res, 404, "not found");

    TrapState after;
    // Banner and watchdog are stored first; after captures the trap so the answer reflects what
    // was written.
    ctx.config->update([&](Config& c) {
        auto& t = c.traps[port];
        if (banner) t.banner = *banner;
        if (watchdog) t.watchdog = *watchdog;
        after = t;
    });
    // Switching watchdog on for a currently disabled trap arms the watchdog on that port; it sees
    // the enabled state before any enabled change in this request.
    if (watchdog && *watchdog && !after.enabled) ctx.node->armWatchdog(port, true);
    // The enabled change is a separate second update, after the watchdog step, and the trap is
    // then started or stopped to match.
    if (enabled) {
        ctx.config->update([&](Config& c) {
            c.traps[port].enabled = *enabled;
            after = c.traps[port];
        });
        if (*enabled) {
            ctx.node->startTrap(port);
        } else {
            ctx.node->stopTrap(port);
        }
    }
    ctx.node->saveConfig();
    if (ctx.feed) ctx.feed->broadcastTraps();
    JsonWriter w;
    w.beginObject().field("enabled", after.enabled).field("banner", after.banner).field("watchdog", after.watchdog).endObject();
    writeJSON(res, w);
}

void apiIfaces(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireToken(req, res, ctx)) return;
    writeJSON(res, ifaceListJson(collectIfaces(ctx)));
}

void apiIfaceToggle(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireToken(req, res, ctx) || !requirePost(req, res) || !requireOrigin(req, res, ctx)) return;
    auto body = decodeBodyObject(req);
    std::string name;
    bool enable = false;
    if (!body || !getString(*body, "body", "name", name).isOk() || !getBool(*body, "body", "enable", enable).isOk() ||
        name.empty())
        return writeError(res, 400, "bad request");
    // The mode is applied before it is persisted; a failed apply saves nothing, while a failed
    // save answers 500 with the mode already applied.
    if (auto st = ctx.node->applyInterfaceMode(name, enable ? "enforce" : "off"); !st)
        return writeError(res, 500, st.message());
    if (auto st = ctx.node->persistInterfaceSelection(name, enable); !st) return writeError(res, 500, st.message());
    if (ctx.feed) ctx.feed->broadcastIfaces();
    JsonWriter w;
    // The mode in the answer is read back from the node rather than echoed from the request.
    w.beginObject().field("mode", ctx.node->ifaceMode(name)).endObject();
    writeJSON(res, w);
}

LiveFeedSources liveFeedSourcesFrom(const RestContext& ctx) {
    // Every lambda captures a pointer to the context, so the context must outlive the returned
    // sources.
    const RestContext* c = &ctx;
    LiveFeedSources s;
    s.eventsHeld = [c] { return c->node->snapshotEvents(15); };
    s.banTable = [c] { return c->node->banSnapshot(); };
    s.labels = ctx.labels;
    s.trapSnapshot = [c] { return trapSnapshot(*c); };
    s.collectIfaces = [c] { return collectIfaces(*c); };
    s.mode = [c] { return currentMode(*c); };
    s.peerSnapshotJson = [c] { return std::as_const(*c->node).mesh().peerSnapshotJson(); };
    return s;
}

std::vector<ConsoleRoute> restRoutes(const RestContext& ctx) {
    const RestContext* c = &ctx;
    // Adapts a three-argument handler into the two-argument route callable by fixing the context
    // pointer.
    auto bind = [c](void (*fn)(const net::HttpRequest&, net::HttpResponse&, const RestContext&)) {
        return [c, fn](const net::HttpRequest& q, net::HttpResponse& s) { fn(q, s, *c); };
    };
    // Each route gives its path, its bound handler and a body size cap; /api/health additionally
    // names the thread it runs on.
    return {
        {"/api/events", bind(apiEvents), 0},
        {"/api/events.csv", bind(apiEventsCSV), 0},
        {"/api/bans", bind(apiBans), 0},
        {"/api/bans/meta", bind(apiBansMeta), 0},
        {"/api/ban", bind(apiBan), kSmallBodyCap},
        {"/api/ban/extend", bind(apiBanExtend), kSmallBodyCap},
        {"/api/ban/release", bind(apiBanRelease), kSmallBodyCap},
        {"/api/allow", bind(apiAllow), kSmallBodyCap},
        {"/api/mode", bind(apiMode), kSmallBodyCap},
        // Polled by monitors; reads counters only, so it skips the handler pool.
        {"/api/health", bind(apiHealth), 0, net::HandlerThread::Connection},
        {"/api/traps", bind(apiTraps), 0},
        {"/api/trap", bind(apiTrapToggle), kTrapBodyCap},
        {"/api/ifaces", bind(apiIfaces), 0},
        {"/api/iface", bind(apiIfaceToggle), kSmallBodyCap},
        {"/api/peers", bind(apiPeers), 0},
        {"/api/trust", bind(apiTrust), 0},
        {"/api/trust/penalize", bind(apiTrustPenalize), kSmallBodyCap},
        {"/api/trust/set", bind(apiTrustSet), kSmallBodyCap},
        {"/api/trusted", bind(apiTrusted), kSmallBodyCap},
        {"/api/mesh/join", bind(apiMeshJoin), kSmallBodyCap},
        {"/api/mesh/invite", bind(apiMeshInvite), kSmallBodyCap},
        {"/api/mesh/revoke", bind(apiMeshRevoke), kSmallBodyCap},
        {"/api/mesh/unrevoke", bind(apiMeshUnrevoke), kSmallBodyCap},
        // The settings are small; a cap keeps a hostile body from filling memory.
        {"/api/security", bind(apiSecurity), kSecurityBodyCap},
    };
}

}  // namespace vg::console
