/*
 * Obtains exchange credentials by posting the node's identity and a token to the service, in two
 * flows that share the request body, the POST helper and the storing step. registerWithExchange
 * makes one attempt at one given address with an enrolment token. provisionExchangeCredentials
 * walks a list of candidate addresses with the configured bootstrap token, retries transport
 * failures, and stops at the first address that answers with credentials. Both vet the scheme
 * before sending, require a node ID and a secret in the answer, and store them through
 * storeCredentials before setting the status text, so a failed save sets no status.
 */
#include "exchange/exchange_register.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/banner.hpp"
#include "exchange/exchange_rules.hpp"
#include "exchange/exchange_signing.hpp"
#include "exchange/exchange_wire.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg {

using namespace std::chrono_literals;

namespace {

// Builds the JSON body both flows send; tokenKey names the field the token travels under
// ("enrollToken" or "bootstrapToken"), so one request struct serves both endpoints. The public key
// goes out base64-encoded.
std::string registrationBody(const ExchangeNodeIdentity& id, const std::string& token, std::string_view tokenKey) {
    exchangeRegisterRequest r;
    r.id = id.nodeId;
    r.nodeName = id.nodeName;
    r.clusterId = id.clusterId;
    r.enrollToken = token;
    r.publicKey = base64Encode(id.publicKey);
    r.softwareVersion = kVersionLabel;
    r.trustLevel = 75;
    return encodeExchangeRegisterRequest(r, tokenKey);
}

// Callers check the outcome's error (transport failure) first and only then its HTTP status.
ExchangeHttpOutcome postJSON(const std::string& url, const std::string& body, const ExchangeHttpSettings& limits) {
    ExchangeHttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}};
    return exchangeHttpCall(req, limits);
}

// Stores fresh credentials; keepTuning keeps positive interval and threshold settings.
Status storeCredentials(NodeConfig& config, const exchangeRegisterResponse& r, const std::string& base,
                        bool keepTuning, const Clock& clock) {
    // The service may name its own API base; when that is blank after trimming, the address this
    // call went to is stored instead.
    std::string apiBase = trimExchangeBaseURL(r.api_base_url);
    if (apiBase.empty()) apiBase = base;
    const std::string now = formatRFC3339UTC(clock.now());
    config.store().update([&](Config& c) {
        ExchangeConfig& ex = c.exchange;
        ex.enabled = true;
        ex.base_url = apiBase;
        ex.node_id = trimSpace(r.node_id);
        ex.tenant_id = trimSpace(r.tenant_id);
        ex.shared_secret = trimSpace(r.secret);
        // With keepTuning false (enrolment) interval and threshold are reset to 300 s and 50; with
        // it true (provisioning) positive values survive and only zero or negative ones get the
        // defaults. Example: pull_interval_s 120 stays 120 under provisioning and becomes 300
        // under enrolment.
        if (!keepTuning || ex.pull_interval_s <= 0) ex.pull_interval_s = 300;
        if (!keepTuning || ex.trust_threshold <= 0) ex.trust_threshold = 50;
        ex.push_local_bans = true;
        ex.pull_shared_feed = true;
        ex.last_registered_at = now;
    });
    // The update above is not undone when saving fails; the caller gets this error and sets no
    // status.
    if (!config.saveConfig()) return Error{"save runtime state failed"};
    return {};
}

}  // namespace

Status registerWithExchange(NodeConfig& config, ExchangeStatus& status, const ExchangeNodeIdentity& id,
                            const std::string& baseURL, const std::string& enrollToken, const Clock& clock,
                            const ExchangeHttpSettings& limits) {
    const std::string base = trimExchangeBaseURL(baseURL);
    const std::string token = trimSpace(enrollToken);
    // Both are trimmed first, so a token of only blanks counts as missing.
    if (base.empty() || token.empty()) return Error{"exchange URL and enrollment token are required"};
    // The token and the secret it buys travel in this call: never in clear text off this host.
    if (Status st = checkExchangeBaseScheme(base); !st) return st;

    // A single attempt: a transport error, or a status of 400 or more (with the service's answer
    // text), ends the call.
    auto out = postJSON(base + "/api/nodes/register", registrationBody(id, token, "enrollToken"), limits);
    if (out.error) return *out.error;
    if (out.status >= 400) return Error{"registration failed: " + remoteText(out.body)};
    auto r = decodeExchangeRegisterResponse(out.body);
    if (!r) return r.error();
    // An answer without a node ID or secret is refused before anything is stored.
    if (trimSpace(r->node_id).empty() || trimSpace(r->secret).empty())
        return Error{"registration response missing node credentials"};
    // false: enrolment resets pull interval and trust threshold to their defaults.
    if (Status st = storeCredentials(config, *r, base, false, clock); !st) return st;
    status.setExchangeStatus(fmt::format("Registered with Corvane as {}", trimSpace(r->node_id)));
    return {};
}

Status provisionExchangeCredentials(NodeConfig& config, ExchangeStatus& status, const ExchangeNodeIdentity& id,
                                    const Clock& clock, const ExchangeProvisioning& how) {
    const auto cfg = config.get();
    // The token and, below, every candidate address come from this one configuration snapshot.
    const std::string token = trimSpace(cfg->exchange.bootstrap_token);
    if (token.empty()) return Error{"no exchange bootstrap token configured (exchange.bootstrap_token)"};

    std::vector<std::string> bases;
    auto add = [&](const std::string& raw) {
        std::string b = trimExchangeBaseURL(raw);
        if (!b.empty() && std::find(bases.begin(), bases.end(), b) == bases.end()) bases.push_back(std::move(b));
    };
    add(cfg->exchange.base_url);
    // The environment is consulted only when a lookup is supplied; an unset variable adds nothing.
    if (how.env) add(how.env("VG_CORVANE_URL").value_or(""));
    add(cfg->exchange.default_base_url);
    add(cfg->exchange.service_url);
    if (bases.empty()) return Error{"no exchange service address configured"};

    const std::string body = registrationBody(id, token, "bootstrapToken");
    // Tests can pass a pause that does not sleep; the default blocks this thread.
    auto pause = how.pause ? how.pause : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // Each failed address overwrites last, and the caller gets the last one when none succeeds;
    // since bases is non-empty here, this initial text is always replaced before it could be
    // returned.
    Error last{"no exchange service address configured"};
    for (const auto& base : bases) {
        // An address with a refused scheme is skipped without sending, so the token never goes to
        // it.
        if (Status st = checkExchangeBaseScheme(base); !st) {
            last = st.error();
            continue;
        }
        ExchangeHttpOutcome out;
        // Up to three attempts, retried only on transport errors, pausing 500 ms before the second
        // and 1000 ms before the third; an HTTP error answer is not retried.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0) pause(attempt == 1 ? 500ms : 1000ms);
            out = postJSON(base + kExchangeBootstrapPath, body, how.limits);
            if (!out.error) break;
        }
        if (out.error) {
            last = *out.error;
            continue;
        }
        // An error status, like an undecodable answer below, moves on to the next address rather
        // than ending the walk.
        if (out.status >= 400) {
            last = Error{"machine bootstrap failed: " + remoteText(out.body)};
            continue;
        }
        auto r = decodeExchangeRegisterResponse(out.body);
        if (!r) {
            last = r.error();
            continue;
        }
        // Unlike the failures above, a decoded answer lacking node ID or secret ends the walk at
        // once; later addresses are not tried.
        if (trimSpace(r->node_id).empty() || trimSpace(r->secret).empty())
            return Error{"bootstrap response missing node credentials"};
        // true: the operator's positive interval and threshold are kept.
        if (Status st = storeCredentials(config, *r, base, true, clock); !st) return st;
        status.setExchangeStatus(fmt::format("Machine-registered with Corvane as {}", trimSpace(r->node_id)));
        return {};
    }
    return last;
}

}  // namespace vg
