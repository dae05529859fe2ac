/*
 * Decodes the exchange service's JSON answers into the wire structs and encodes the register and
 * publish request bodies. Each decoder parses the body, requires a top-level object, then reads
 * the known keys one by one through the typed getters. VG_TRY returns the first typed error, so
 * one bad field fails the whole answer. Feed record arrays go through readRecords and then
 * readRecord for each element. The encoders write each body with JsonWriter in a fixed key order.
 */
#include "exchange/exchange_wire.hpp"

#include "exchange/exchange_rules.hpp"
#include "util/ip.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/try.hpp"

namespace vg {
namespace {

using nlohmann::json;


// Every non-object value gets the same error shape: the JSON type name that was found, then the
// expected type name passed in what.
Status requireObject(const json& j, std::string_view what) {
    if (j.is_object()) return {};
    return Error{"json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type main." +
                 std::string(what)};
}

Status readRecord(const json& j, exchangeFeedRecord& r) {
    const char* w = "exchangeFeedRecord";
    VG_TRY(requireObject(j, w));
    VG_TRY(getString(j, w, "id", r.id));
    VG_TRY(getString(j, w, "attackerIp", r.attackerIp));
    VG_TRY(getString(j, w, "ja4", r.ja4));
    VG_TRY(getString(j, w, "ja3Legacy", r.ja3Legacy));
    VG_TRY(getString(j, w, "clusterId", r.clusterId));
    VG_TRY(getString(j, w, "attackType", r.attackType));
    VG_TRY(getString(j, w, "protocol", r.protocol));
    VG_TRY(getInt(j, w, "port", r.port));
    VG_TRY(getString(j, w, "service", r.service));
    VG_TRY(getDouble(j, w, "confidence", r.confidence));
    VG_TRY(getString(j, w, "reason", r.reason));
    VG_TRY(getInt(j, w, "ttl", r.ttl));
    VG_TRY(getString(j, w, "status", r.status));
    VG_TRY(getString(j, w, "publisher", r.publisher));
    return {};
}

// An absent or null key leaves out unchanged and succeeds. Any other value that is not an array
// fails the whole response. For an array, out is cleared before the elements are read, so a
// failing element leaves out holding only the records read before it.
Status readRecords(const json& j, const char* key, std::vector<exchangeFeedRecord>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_array())
        return Error{"json: cannot unmarshal " + std::string(it->type_name()) +
                     " into Go struct field exchangeFeedResponse." + key + " of type []main.exchangeFeedRecord"};
    out.clear();
    out.reserve(it->size());
    for (const auto& v : *it) {
        exchangeFeedRecord r;
        // A null element still adds a default-constructed record, so positions match the JSON
        // array. For example, [null, {...}] yields two records, the first all empty with port 0.
        if (!v.is_null()) VG_TRY(readRecord(v, r));
        out.push_back(std::move(r));
    }
    return {};
}

}  // namespace

Result<exchangeRegisterResponse> decodeExchangeRegisterResponse(std::string_view body) {
    auto parsed = parseJson(body);
    // A parse error is returned before any key is read.
    if (!parsed) return parsed.error();
    const char* w = "exchangeRegisterResponse";
    VG_TRY(requireObject(*parsed, w));
    exchangeRegisterResponse r;
    VG_TRY(getString(*parsed, w, "node_id", r.node_id));
    VG_TRY(getString(*parsed, w, "tenant_id", r.tenant_id));
    VG_TRY(getString(*parsed, w, "api_base_url", r.api_base_url));
    VG_TRY(getString(*parsed, w, "secret", r.secret));
    return r;
}

Result<exchangeConfigResponse> decodeExchangeConfigResponse(std::string_view body) {
    auto parsed = parseJson(body);
    if (!parsed) return parsed.error();
    const char* w = "exchangeConfigResponse";
    VG_TRY(requireObject(*parsed, w));
    exchangeConfigResponse r;
    VG_TRY(getString(*parsed, w, "tenantId", r.tenantId));
    VG_TRY(getBool(*parsed, w, "sharingEnabled", r.sharingEnabled));
    VG_TRY(getBool(*parsed, w, "exchangeKillSwitch", r.exchangeKillSwitch));
    VG_TRY(getInt(*parsed, w, "syncWindowSeconds", r.syncWindowSeconds));
    return r;
}

Result<exchangeFeedResponse> decodeExchangeFeedResponse(std::string_view body) {
    auto parsed = parseJson(body);
    if (!parsed) return parsed.error();
    const char* w = "exchangeFeedResponse";
    VG_TRY(requireObject(*parsed, w));
    exchangeFeedResponse r;
    VG_TRY(getString(*parsed, w, "cursor", r.cursor));
    VG_TRY(getInt(*parsed, w, "syncWindowSeconds", r.syncWindowSeconds));
    // The three lists are read in order, and the first one with a wrong type stops decoding.
    VG_TRY(readRecords(*parsed, "localNodeAttacks", r.localNodeAttacks));
    VG_TRY(readRecords(*parsed, "connectedMeshAttacks", r.connectedMeshAttacks));
    VG_TRY(readRecords(*parsed, "mergedFeed", r.mergedFeed));
    return r;
}

// The value written under tokenKey is always r.enrollToken; every other key name is fixed.
std::string encodeExchangeRegisterRequest(const exchangeRegisterRequest& r, std::string_view tokenKey) {
    JsonWriter w;
    w.beginObject()
        .field("id", r.id)
        .field("nodeName", r.nodeName)
        .field("clusterId", r.clusterId)
        .field(tokenKey, r.enrollToken)
        .field("publicKey", r.publicKey)
        .field("softwareVersion", r.softwareVersion)
        .field("trustLevel", r.trustLevel)
        .endObject();
    return w.take();
}

std::string encodeExchangePublishBody(const ExchangeBanFacts& ban, int64_t unixNanos) {
    // The category is trimmed and lower-cased once and then reused for both the record ID and
    // attackType.
    const std::string category = toLower(trimSpace(ban.category));
    std::string proto = toLower(trimSpace(ban.service));
    // After normalising, any service other than tcp or udp, empty included, is sent as tcp. The
    // same value fills both protocol and service.
    if (proto != "tcp" && proto != "udp") proto = "tcp";
    const bool high = exchangeHighConfidence(ban.category, ban.duration);
    JsonWriter w;
    w.beginObject();
    // cidr is always written as JSON null.
    w.key("cidr").null();
    // The ID joins the normalised category and the nanosecond time. For example, category " SSH "
    // with unixNanos 42 gives "ssh-42".
    w.field("id", category + "-" + std::to_string(unixNanos));
    w.field("attackerIp", normalizeIPKey(ban.ip));
    w.field("ja4", ban.meta.ja4);
    w.field("ja3Legacy", ban.meta.ja3);
    w.field("attackType", category);
    w.field("protocol", proto);
    w.field("port", static_cast<int64_t>(parseExchangePort(ban.target)));
    w.field("service", proto);
    w.field("confidence", exchangeConfidence(ban.category, ban.duration));
    w.field("reason", ban.reason);
    w.field("ttl", exchangePublishTTL(ban.duration));
    w.field("sourceChannel", "local");
    // One flag picks both actionTaken and mode, so the two always agree.
    w.field("actionTaken", high ? "high_confidence_ban" : "temporary_ban");
    w.field("mode", high ? "auto_high_confidence" : "auto_temp");
    // evidence is a fixed nested object that marks the record as sanitized with no payload.
    w.key("evidence").beginObject().field("evidenceLevel", "sanitized").field("payloadShared", false).endObject();
    w.endObject();
    return w.take();
}

}  // namespace vg
