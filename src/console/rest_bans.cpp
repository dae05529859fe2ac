// Ban list, ban metadata, manual bans, extension, release and allow overrides.
#include "console/live_feed.hpp"
#include "console/responses.hpp"
#include "console/rest_common.hpp"
#include "console/rest_handlers.hpp"
#include "core/log.hpp"
#include "detect/ban_types.hpp"
#include "util/ip.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg::console {
namespace {

// The ban views use this to hide any address the node holds an allow override for, so an allowed
// address is not shown as banned.
bool hasOverride(const RestContext& ctx, const std::string& ip) { return ctx.node->hasAllowOverride(ip); }

// Reply of the ban, release and allow handlers; extend answers with the kept expiry instead.
void writeOk(net::HttpResponse& res) {
    JsonWriter w;
    w.beginObject().field("ok", true).endObject();
    writeJSON(res, w);
}

// Reads the "ip" key and cleans it; "" when missing, mistyped or empty after cleaning.
std::string bodyAddress(const nlohmann::json& body, bool& typeOK) {
    std::string ip;
    // typeOK is reported apart from the value so callers can reject a mistyped ip even when the
    // returned address is empty.
    typeOK = getString(body, "body", "ip", ip).isOk();
    // An empty input is returned without calling cleanAddress; cleaning itself may also yield an
    // empty string.
    return ip.empty() ? "" : cleanAddress(ip);
}

// Bans and allows reach the kernel filter, which holds single addresses only: anything else
// would sit in the tables (and travel to peers) while protecting nothing. The ban engine's
// rule, the same for the mesh and the exchange.
bool isSingleAddress(const std::string& key) { return !singleAddressKey(key).empty(); }

std::string formatExpiry(BanTime t) {
    // A permanent expiry prints as the fixed kPermanentBanText rather than as a date; any other
    // prints as RFC 3339 in the local zone.
    return isPermanent(t) ? std::string(kPermanentBanText) : formatRFC3339Local(t);
}

}  // namespace

void apiBans(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireToken(req, res, ctx)) return;
    // The allow-override test runs inside the ban table's lock (banMutex, then remoteAllowMu).
    auto bans = ctx.node->banList([&](const std::string& ip) { return !hasOverride(ctx, ip); });
    writeJSON(res, banListJson(bans));
}

void apiBansMeta(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireToken(req, res, ctx)) return;
    // No filter is passed here; overridden and expired entries are both removed from the returned
    // map below.
    auto bans = ctx.node->banList(nullptr);
    const TimePoint now = ctx.clock->now();
    // An entry expiring before now is dropped: one expiring at 12:00:00 and read at 12:00:01 goes,
    // one expiring exactly at now stays.
    std::erase_if(bans, [&](const auto& kv) { return hasOverride(ctx, kv.first) || kv.second < now; });
    // Fetched once, so each row's in_kernel is a set lookup rather than a node call.
    const std::set<std::string> notInKernel = ctx.node->bansNotInKernel();
    JsonWriter w;
    w.beginObject();
    for (const auto& [ip, expiry] : bans) {
        // An address without metadata gets a default BanMeta, so its fingerprint, reason and
        // category fields come out empty.
        const BanMeta meta = ctx.node->banMetaFor(ip).value_or(BanMeta{});
        // Label fields stay empty when no labeler is set; in_kernel is true unless the node lists
        // the address as missing from the kernel filter.
        w.key(ip).beginObject()
            .field("expires", formatBanInstant(expiry))
            .field("ja4", meta.ja4)
            .field("ja4_label", ctx.labels.ja4 ? ctx.labels.ja4(meta.ja4) : std::string())
            .field("ja3", meta.ja3)
            .field("ja3_label", ctx.labels.ja3 ? ctx.labels.ja3(meta.ja3) : std::string())
            .field("reason", meta.reason)
            .field("category", meta.category)
            .field("in_kernel", !notInKernel.contains(ip))
            .endObject();
    }
    w.endObject();
    writeJSON(res, w);
}

void apiBan(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireToken(req, res, ctx) || !requirePost(req, res) || !requireOrigin(req, res, ctx)) return;
    auto body = decodeBodyObject(req);
    std::string reason;
    bool ipTypeOK = false;
    // Without a decodable body the address stays empty and ipTypeOK false, so the check below
    // answers 400.
    std::string ip = body ? bodyAddress(*body, ipTypeOK) : "";
    // reason must decode as a string, and the cleaned ip must pass isSingleAddress, before
    // anything reaches the node.
    if (!body || !ipTypeOK || !getString(*body, "body", "reason", reason).isOk() || !isSingleAddress(ip))
        return writeError(res, 400, "bad request");
    BanRequest ban;
    ban.ip = ip;
    // The ban names this node's configured bind address as its target, and its fixed service,
    // category and interface fields mark it as made from the console.
    ban.target_ip = ctx.config->get()->bind_ip;
    ban.target = "manual";
    ban.service = "tcp";
    ban.category = "MANUAL";
    ban.reason = reason.empty() ? "manual block" : reason;
    ban.interface = "ui";
    // The duration follows the node's mode at request time: 5 h in ENFORCE, 24 h in LOCKDOWN.
    ban.duration = modeBanDuration(currentMode(ctx));
    ctx.node->triggerBan(ban);
    writeOk(res);
}

void apiBanExtend(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireToken(req, res, ctx) || !requirePost(req, res) || !requireOrigin(req, res, ctx)) return;
    auto body = decodeBodyObject(req);
    int64_t ttl = 0;
    bool permanent = false;
    bool ipTypeOK = false;
    std::string ip = body ? bodyAddress(*body, ipTypeOK) : "";
    if (!body || !ipTypeOK || !getInt(*body, "body", "ttl_seconds", ttl).isOk() ||
        !getBool(*body, "body", "permanent", permanent).isOk() || !isSingleAddress(ip))
        return writeError(res, 400, "bad request");
    const TimePoint now = ctx.clock->now();
    // permanent takes precedence over ttl, and a ttl of 0 or less falls back to the mode duration:
    // ttl 0 in TEST asks for now plus 60 s.
    const BanTime wanted = permanent ? permanentBanExpiry()
                           : ttl > 0 ? addClamped(now, std::chrono::seconds(ttl))
                                     : addClamped(now, modeBanDuration(currentMode(ctx)));
    const BanTime result = ctx.node->extendBan(ip, wanted);  // never shortened
    JsonWriter w;
    // The reply reports the expiry extendBan returned, not the one requested.
    w.beginObject().field("ok", true).field("expires", formatExpiry(result)).endObject();
    writeJSON(res, w);
}

void apiBanRelease(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireToken(req, res, ctx) || !requirePost(req, res) || !requireOrigin(req, res, ctx)) return;
    auto body = decodeBodyObject(req);
    bool ipTypeOK = false;
    std::string ip = body ? bodyAddress(*body, ipTypeOK) : "";
    // Unlike ban and allow, release accepts any non-empty key, so entries stored under keys that
    // are not single addresses can still be removed.
    if (!body || !ipTypeOK || ip.empty()) return writeError(res, 400, "bad request");
    ctx.node->releaseBan(ip);  // table, kernel, database, consoles
    // The key may be any text stored earlier: never let a control byte into the log.
    logf("[BAN] release ip={}", sanitizePayload(ip, static_cast<int>(ip.size())));
    writeOk(res);
}

void apiAllow(const net::HttpRequest& req, net::HttpResponse& res, const RestContext& ctx) {
    if (!requireToken(req, res, ctx) || !requirePost(req, res) || !requireOrigin(req, res, ctx)) return;
    // An empty body is refused before decoding; an oversized one goes on so the decoder's
    // too-large error is logged.
    if (req.body.empty() && !req.bodyTooLarge) return writeError(res, 400, "bad request");
    auto body = decodeWholeBody(req);
    std::string ip, reason;
    int64_t ttl = 0;
    // The keys are read in turn, and the first failure replaces the decoded body with its error,
    // so one log line below covers both decode and type errors.
    if (body) {
        Status st = getString(*body, "body", "ip", ip);
        if (st) st = getString(*body, "body", "reason", reason);
        if (st) st = getInt(*body, "body", "ttl_seconds", ttl);
        if (!st) body = st.error();
    }
    if (!body) {
        logf("[ALLOW] decode error: {} body={}", body.message(), goQuote(req.body));
        return writeError(res, 400, "bad request");
    }
    if (ip.empty()) {
        logf("[ALLOW] empty ip body={}", goQuote(req.body));
        return writeError(res, 400, "bad request");
    }
    // Cleaning can empty a non-empty address, hence a second check with its own log text.
    ip = cleanAddress(ip);
    if (ip.empty()) {
        logf("[ALLOW] empty ip after sanitize body={}", goQuote(req.body));
        return writeError(res, 400, "bad request");
    }
    if (!isSingleAddress(ip)) {
        logf("[ALLOW] not an address body={}", goQuote(req.body));
        return writeError(res, 400, "bad request");
    }
    // The allow is shared with peers only when the mesh reports this node as locally
    // authoritative.
    const bool broadcast = ctx.node->mesh().isLocalAuthoritative();
    ctx.node->allowIP(ip, reason, ttl > 0 ? std::chrono::seconds(ttl) : std::chrono::seconds(0), broadcast);
    // The logged address is the cleaned one that passed isSingleAddress.
    logf("[ALLOW] ip={} allow_request=ok", ip);
    writeOk(res);
}

}  // namespace vg::console
