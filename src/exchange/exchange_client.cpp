/*
 * Talks to the remote exchange service with signed HTTP calls, built on doExchangeRequest. That
 * method reads the current config, signs the request, sends it through exchangeHttpCall and
 * verifies the answer. A sync round runs heartbeat, tenant config and feed pull in that order and
 * stops at the first failure. Feed records are filtered and applied as bans through the node port,
 * and the cursor is saved afterwards. Local bans are published with a dedupe check in the shared
 * status.
 */
#include "exchange/exchange_client.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "detect/enforcement_mode.hpp"
#include "exchange/exchange_config.hpp"
#include "exchange/exchange_rules.hpp"
#include "exchange/exchange_signing.hpp"
#include "util/ip.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg {

using namespace std::chrono_literals;

bool exchangeEnabled(const Config& c) {
    return c.exchange.enabled && c.trusted_network_sharing_enabled && exchangeConfigured(c.exchange);
}

ExchangeResponse ExchangeClient::doExchangeRequest(const std::string& method, const std::string& path,
                                                   const std::string& body) {
    const auto cfg = config_.get();
    const ExchangeConfig& ex = cfg->exchange;
    // Blank credentials stop the call before any network use.
    if (!exchangeConfigured(ex)) return {"", 0, Error{"exchange not configured"}};
    const std::string base = trimExchangeBaseURL(ex.base_url);
    if (Status st = checkExchangeBaseScheme(base); !st) return {"", 0, st};
    // After cancel() no new call starts; calls already in flight get the same flag passed as the
    // transport's abort flag.
    if (cancelled_) return {"", 0, Error{"exchange client stopped"}};

    ExchangeHttpRequest req;
    req.method = method;
    req.url = base + path;
    req.body = body;
    // The timestamp and nonce are fresh for each call. The signature covers the method, the path
    // without the base URL, the timestamp, the nonce and the body.
    const std::string timestamp = formatRFC3339UTC(clock_.now());
    const std::string nonce = exchangeNonce();
    req.headers = {
        {kHeaderNodeId, ex.node_id},
        {kHeaderTimestamp, timestamp},
        {kHeaderNonce, nonce},
        {kHeaderBodySHA256, exchangeBodyHash(body)},
        {kHeaderSignature, exchangeSignature(ex.shared_secret, method, path, timestamp, nonce, body)},
    };
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");

    ExchangeHttpOutcome out = exchangeHttpCall(req, limits_, &cancelled_);
    if (out.error) return {"", out.status, *out.error};
    // Verification runs before the status code is examined, so an unverified 4xx or 5xx answer
    // returns an empty body.
    if (Status st = verifyExchangeResponse(ex.shared_secret, out.status, out.headers, out.body, clock_.now()); !st)
        return {"", out.status, st};
    // A verified error answer keeps its body for the caller, and the error text carries remoteText
    // of it.
    if (out.status >= 400) {
        Error e{"exchange request failed: " + remoteText(out.body)};
        return {std::move(out.body), out.status, e};
    }
    return {std::move(out.body), out.status, {}};
}

Status ExchangeClient::pushExchangeHeartbeat() {
    auto r = doExchangeRequest("POST", "/api/vg/heartbeat", R"({"status":"online"})");
    // The heartbeat time is recorded only after a verified success.
    if (!r.error) return r.error;
    status_.markHeartbeat();
    return {};
}

Result<exchangeConfigResponse> ExchangeClient::pullExchangeConfig() {
    auto r = doExchangeRequest("GET", "/api/vg/config", "");
    if (!r.error) return r.error.error();
    return decodeExchangeConfigResponse(r.body);
}

Status ExchangeClient::pullExchangeFeed() {
    const auto cfg = config_.get();
    // The path carries the stored cursor and trust threshold, so each pull resumes where the last
    // saved page ended.
    auto r = doExchangeRequest("GET", exchangeFeedPath(cfg->exchange.feed_cursor, cfg->exchange.trust_threshold), "");
    if (!r.error) return r.error;
    auto feed = decodeExchangeFeedResponse(r.body);
    if (!feed) return feed.error();
    // The cursor is stored and sent back: one the node would not keep spoils the whole page.
    const std::string cursor = trimSpace(feed->cursor);
    // A bad cursor rejects the page before any record is applied, so neither bans nor cursor
    // change.
    if (!cursor.empty() && !exchangeTokenOK(cursor, kMaxExchangeCursor))
        return Error{"feed cursor refused (more than " + std::to_string(kMaxExchangeCursor) +
                     " bytes, or blanks or control bytes)"};

    const auto& records = feed->mergedFeed;
    // If a page holds the page size plus 5 records, those 5 are added to recordsRefused_ and never
    // looked at.
    if (records.size() > kExchangeFeedPageSize) {
        recordsRefused_ += records.size() - kExchangeFeedPageSize;
        logf("[CORVANE] Feed page held {} records, {} asked for; the rest ignored", records.size(),
             kExchangeFeedPageSize);
    }
    for (size_t i = 0; i < records.size() && i < kExchangeFeedPageSize; ++i) {
        const exchangeFeedRecord& rec = records[i];
        // The cluster is recorded as observed even when the record is then refused.
        status_.recordObservedExchangeCluster(rec.clusterId);
        if (!shouldApplyExchangeRecord(rec)) {
            ++recordsRefused_;
            continue;
        }
        // A record without a usable TTL takes the default duration of the node's current
        // enforcement mode.
        const auto ttl = exchangeRecordTTL(rec.ttl, modeDefaultDuration(node_.enforcementMode()));
        std::string reason = remoteText(rec.reason);
        if (reason.empty()) reason = "Corvane shared attack";
        std::string source = "corvane";
        // A non-empty publisher is appended to the source tag after a slash.
        if (const std::string pub = remoteText(rec.publisher); !pub.empty()) source += "/" + pub;
        node_.applyRemoteBanWithTTL(normalizeIPKey(rec.attackerIp), reason, {source},
                                    exchangeRecordJA4(rec.ja4), rec.ja3Legacy, ttl,
                                    "CORVANE_EXCHANGE");  // a JA3 text of any length is kept as its hash
        status_.rememberExchangeFeedRecord(rec.id);
        ++recordsApplied_;
    }

    // The cursor is written and the config saved only when the cursor is non-empty and differs
    // from the stored one, after all records of the page.
    if (!cursor.empty() && cursor != cfg->exchange.feed_cursor) {
        config_.store().update([&](Config& c) { c.exchange.feed_cursor = cursor; });
        config_.saveConfig();
    }
    status_.markPull();
    return {};
}

void ExchangeClient::syncCorvaneExchange() {
    const auto cfg = config_.get();
    // Each early return leaves the failure as the status text; later steps do not run.
    if (!cfg->exchange.enabled) return status_.setExchangeStatus("Corvane integration is disabled.");
    if (!exchangeConfigured(cfg->exchange)) return status_.setExchangeStatus("Corvane is not registered on this node.");
    if (!cfg->trusted_network_sharing_enabled) return status_.setExchangeStatus("Corvane sharing is off.");
    if (Status st = pushExchangeHeartbeat(); !st)
        return status_.setExchangeStatus(fmt::format("Corvane heartbeat failed: {}", st.message()));
    auto tenant = pullExchangeConfig();
    if (!tenant) return status_.setExchangeStatus(fmt::format("Corvane config sync failed: {}", tenant.message()));
    // Either tenant switch ends the round before the feed is pulled, even when the heartbeat
    // succeeded.
    if (tenant->exchangeKillSwitch || !tenant->sharingEnabled)
        return status_.setExchangeStatus("Corvane sharing unavailable for tenant.");
    if (cfg->exchange.pull_shared_feed) {
        if (Status st = pullExchangeFeed(); !st)
            return status_.setExchangeStatus(fmt::format("Corvane feed pull failed: {}", st.message()));
    }
    status_.setExchangeStatus("Corvane sharing active.");
}

bool ExchangeClient::shouldApplyExchangeRecord(const exchangeFeedRecord& r) {
    // The checks run cheapest first. The recently-applied lookup comes last, so a record seen
    // again within the window is refused.
    if (!exchangeTokenOK(trimSpace(r.id), kMaxExchangeRecordID)) return false;
    // One address, never a network or any other text.
    if (!parseIP(normalizeIPKey(r.attackerIp))) return false;
    const auto cfg = config_.get();
    if (!exchangeTrustedCluster(cfg->exchange, r.clusterId)) return false;
    if (node_.isProtectedAddress(r.attackerIp)) return false;
    if (isExchangeLocalIP(r.attackerIp, cfg->bind_ip)) return false;
    return !status_.exchangeRecordRecentlyApplied(r.id);
}

void ExchangeClient::publishCorvaneBan(const ExchangeBanFacts& ban) {
    const auto cfg = config_.get();
    if (!exchangeEnabled(*cfg) || !cfg->exchange.push_local_bans) return;
    // The dedupe key is address|category|reason, so the same address banned for a different reason
    // is published again.
    const std::string key = normalizeIPKey(ban.ip) + "|" + trimSpace(ban.category) + "|" + trimSpace(ban.reason);
    if (!status_.shouldPublishExchangeBan(key, ban.duration)) return;
    const int64_t nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
    auto r = doExchangeRequest("POST", "/api/vg/publish-ban", encodeExchangePublishBody(ban, nanos));
    if (!r.error) {
        logf("[CORVANE] Publish failed ip={} err={}", ban.ip, r.error.message());
        return;
    }
    status_.markPush();
}

bool ExchangeClient::exchangeConnected() const {
    const auto cfg = config_.get();
    if (!cfg->exchange.enabled || !exchangeConfigured(cfg->exchange) || !cfg->trusted_network_sharing_enabled)
        return false;
    // A pull interval of 0 or less counts as 300 s.
    const int64_t interval = cfg->exchange.pull_interval_s > 0 ? cfg->exchange.pull_interval_s : 300;
    // The window is the larger of twice the interval and 600 s: an interval of 200 gives 600 s, an
    // interval of 900 gives 1800 s.
    const auto maxAge = std::chrono::seconds(std::max<int64_t>(2 * interval, 600));
    const auto now = clock_.now();
    // A zero time point means the event never happened, so it never counts as fresh.
    auto fresh = [&](TimePoint t) { return t != TimePoint{} && now - t <= maxAge; };
    return fresh(status_.lastHeartbeat()) || fresh(status_.lastPull());
}

std::vector<exchangeClusterView> ExchangeClient::exchangeClusterSnapshot() const {
    const auto cfg = config_.get();
    return status_.exchangeClusterSnapshot(cfg->exchange, node_.clusterID());
}

}  // namespace vg
