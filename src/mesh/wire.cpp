/*
 * Converts mesh records and request and reply bodies between their structs and compact JSON text.
 * Encoders open one object on a JsonWriter, write keys in a fixed order and take the text. They
 * share writers for capabilities, heartbeat stats and ban-signal fields, so every body nests these
 * the same way. Decoders first require the body to be a JSON object, then fill the result one key
 * at a time through the getString, getInt, getBool and getStringList helpers, returning the first
 * failing status. Nested capability and stats objects are decoded only when present and not null.
 */
#include "mesh/wire.hpp"

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/timefmt.hpp"

namespace vg {

namespace {

// Context names passed as the where argument of the field getters, as "HeartbeatStats" is in
// decodeHeartbeatStats.
constexpr std::string_view kCap = "PeerCapability";
constexpr std::string_view kSig = "BanSignal";

// An empty list goes out as null rather than [], unlike the always-array lists written elsewhere
// in this file.
void writeNullableList(JsonWriter& w, const std::vector<std::string>& v) {
    if (v.empty()) {
        w.null();
    } else {
        w.stringArray(v);
    }
}

// Every decode function starts here, so later lookups always run on an object. A body such as
// "[1]" or "42" parses as JSON but is rejected.
Result<nlohmann::json> parseObject(std::string_view body) {
    auto j = parseJson(body);
    if (!j) return j.error();
    if (!j->is_object()) return Error{"json: body is not an object"};
    return j;
}

// A present value that is neither an object nor null is a type error; null leaves out as is.
const nlohmann::json* objectField(const nlohmann::json& j, const char* key, Status& st) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    if (!it->is_object()) {
        st = Error{std::string("json: ") + key + " is not an object"};
        return nullptr;
    }
    // The pointer refers into j and is valid only while j lives.
    return &*it;
}

// An empty or unparseable timestamp maps to the zero time instead of failing, so a bad observed_at
// never rejects a request.
TimePoint parseObservedAt(const std::string& s) {
    if (s.empty()) return kZeroTime;
    auto t = parseRFC3339(s);
    return t ? *t : kZeroTime;
}

}  // namespace

void writeCapability(JsonWriter& w, const PeerCapability& c) {
    w.beginObject()
        .field("schema_version", c.schema_version)
        .field("node_id", c.node_id)
        .field("tenant_id", c.tenant_id)
        .field("cluster_id", c.cluster_id)
        .field("trusted_network_sharing", c.trusted_network_sharing)
        .field("public_key", c.public_key)
        .key("capabilities");
    // The capabilities key is written last, after the scalar fields.
    writeNullableList(w, c.capabilities);
    w.endObject();
}

void writeHeartbeatStats(JsonWriter& w, const HeartbeatStats& s) {
    w.beginObject().field("traps", s.traps).field("ifaces", s.ifaces).field("surface", s.surface).key("ips");
    // The ips list is written as an array even when empty, so an empty list gives "ips":[] and not
    // null.
    w.stringArray(s.ips);
    w.endObject();
}

void writeBanSignalFields(JsonWriter& w, const BanSignal& s, const PeerCapability& capability, bool withSignature) {
    w.field("schema_version", s.schema_version)
        .field("event_id", s.event_id)
        .field("publisher_node_id", s.publisher_node_id)
        .field("published_at", s.published_at)
        .field("data_classification", s.data_classification);
    // Without the signature the key is left out entirely rather than written empty.
    if (withSignature) w.field("signature", s.signature);
    w.key("capability");
    writeCapability(w, capability);
    // The capability object sits between the header fields and ip, so reordering these calls
    // changes the bytes produced.
    w.field("ip", s.ip)
        .field("reason", s.reason)
        .field("ja4", s.ja4)
        .field("ja3", s.ja3)
        .field("target_ip", s.target_ip)
        .field("target", s.target)
        .field("service", s.service)
        .field("category", s.category)
        .field("event_type", s.event_type)
        .field("interface", s.interface)
        .field("payload", s.payload);
}

std::string encodeCapability(const PeerCapability& c) {
    JsonWriter w;
    writeCapability(w, c);
    return w.take();
}

std::string encodeBanSignal(const BanSignal& s) {
    JsonWriter w;
    w.beginObject();
    // The wire form passes the signal's own capability and includes the signature.
    writeBanSignalFields(w, s, s.capability, true);
    w.endObject();
    return w.take();
}

std::string encodeJoinRequest(const std::string& token, const std::string& addr, const PeerCapability& c) {
    JsonWriter w;
    w.beginObject().field("token", token).field("addr", addr).key("capability");
    writeCapability(w, c);
    w.endObject();
    return w.take();
}

std::string encodeHeartbeatRequest(const std::string& addr, const PeerCapability& c,
                                   const std::optional<HeartbeatStats>& stats) {
    JsonWriter w;
    w.beginObject().field("addr", addr).key("capability");
    writeCapability(w, c);
    if (stats) {
        w.key("stats");
        writeHeartbeatStats(w, *stats);
    }
    w.endObject();
    return w.take();
}

std::string encodeBanRequest(const BanSignal& s, TimePoint observedAt) {
    JsonWriter w;
    w.beginObject();
    writeBanSignalFields(w, s, s.capability, true);
    // observed_at follows every signal field, inside the same object.
    w.field("observed_at", formatRFC3339UTC(observedAt));
    w.endObject();
    return w.take();
}

std::string encodeAllowRequest(const std::string& ip, TimePoint observedAt, const std::string& reason,
                               int64_t ttlSeconds) {
    JsonWriter w;
    w.beginObject().field("ip", ip).field("observed_at", formatRFC3339UTC(observedAt)).field("reason", reason);
    // A ttl of 0 or below leaves the key out. A value of -5 is never sent, and decodeAllowRequest
    // clamps it to 0 anyway.
    if (ttlSeconds > 0) w.field("ttl_seconds", ttlSeconds);
    w.endObject();
    return w.take();
}

std::string encodePeerList(const std::vector<std::string>& peers) {
    JsonWriter w;
    w.beginObject().key("peers").stringArray(peers).endObject();
    return w.take();
}

std::string encodeHeartbeatReply(const std::map<std::string, TimePoint>& active) {
    JsonWriter w;
    w.beginObject().key("peers").beginObject();
    // std::map iterates in key order, so peers come out sorted by name. Each value is whole
    // seconds since the epoch; duration_cast truncates, so 1.9 s after the epoch becomes 1.
    for (const auto& [k, t] : active) {
        w.field(k, static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()));
    }
    w.endObject().field("status", "ok").endObject();
    return w.take();
}

// Fixed text, with no writer needed for a constant reply.
std::string encodeStatusOK() { return R"({"status":"ok"})"; }

Status decodeCapability(const nlohmann::json& j, PeerCapability& out) {
    Status st;
    // Fields are read in order and the first error stops decoding. Fields before it are already
    // stored in out, and those after it are left unchanged.
    if (!(st = getString(j, kCap, "schema_version", out.schema_version))) return st;
    if (!(st = getString(j, kCap, "node_id", out.node_id))) return st;
    if (!(st = getString(j, kCap, "tenant_id", out.tenant_id))) return st;
    if (!(st = getString(j, kCap, "cluster_id", out.cluster_id))) return st;
    if (!(st = getBool(j, kCap, "trusted_network_sharing", out.trusted_network_sharing))) return st;
    if (!(st = getString(j, kCap, "public_key", out.public_key))) return st;
    return getStringList(j, kCap, "capabilities", out.capabilities);
}

Status decodeHeartbeatStats(const nlohmann::json& j, HeartbeatStats& out) {
    constexpr std::string_view where = "HeartbeatStats";
    Status st;
    // The three counters must be integers; a string "5" for traps fails here before ips is read.
    if (!(st = getInt(j, where, "traps", out.traps))) return st;
    if (!(st = getInt(j, where, "ifaces", out.ifaces))) return st;
    if (!(st = getInt(j, where, "surface", out.surface))) return st;
    return getStringList(j, where, "ips", out.ips);
}

Status decodeBanSignalFields(const nlohmann::json& j, BanSignal& out) {
    // Each entry maps a JSON key to a string member of BanSignal through a member pointer. The
    // list follows the same order as writeBanSignalFields, minus the capability.
    struct F {
        const char* key;
        std::string BanSignal::*field;
    };
    static const F fields[] = {
        {"schema_version", &BanSignal::schema_version}, {"event_id", &BanSignal::event_id},
        {"publisher_node_id", &BanSignal::publisher_node_id}, {"published_at", &BanSignal::published_at},
        {"data_classification", &BanSignal::data_classification}, {"signature", &BanSignal::signature},
        {"ip", &BanSignal::ip}, {"reason", &BanSignal::reason}, {"ja4", &BanSignal::ja4},
        {"ja3", &BanSignal::ja3}, {"target_ip", &BanSignal::target_ip}, {"target", &BanSignal::target},
        {"service", &BanSignal::service}, {"category", &BanSignal::category},
        {"event_type", &BanSignal::event_type}, {"interface", &BanSignal::interface},
        {"payload", &BanSignal::payload},
    };
    for (const auto& f : fields) {
        // out.*f.field selects the member through the pointer. The first failing key returns at
        // once.
        if (auto st = getString(j, kSig, f.key, out.*f.field); !st) return st;
    }
    Status st;
    // When capability is absent or null the default PeerCapability stays. st then holds
    // objectField's type error if the key held a non-object.
    if (const auto* c = objectField(j, "capability", st)) return decodeCapability(*c, out.capability);
    return st;
}

Result<MeshJoinRequest> decodeJoinRequest(std::string_view body) {
    auto j = parseObject(body);
    if (!j) return j.error();
    MeshJoinRequest r;
    Status st;
    if (!(st = getString(*j, "joinRequest", "token", r.token))) return st.error();
    if (!(st = getString(*j, "joinRequest", "addr", r.addr))) return st.error();
    // A non-object capability leaves c null but sets st, which the next line reports.
    if (const auto* c = objectField(*j, "capability", st)) st = decodeCapability(*c, r.capability);
    if (!st) return st.error();
    return r;
}

Result<MeshHeartbeatRequest> decodeHeartbeatRequest(std::string_view body) {
    auto j = parseObject(body);
    if (!j) return j.error();
    MeshHeartbeatRequest r;
    Status st;
    if (!(st = getString(*j, "heartbeatRequest", "addr", r.addr))) return st.error();
    if (const auto* c = objectField(*j, "capability", st)) st = decodeCapability(*c, r.capability);
    if (!st) return st.error();
    // An absent or null stats leaves r.stats empty. emplace comes first so decodeHeartbeatStats
    // writes into an engaged optional.
    if (const auto* s = objectField(*j, "stats", st)) {
        r.stats.emplace();
        st = decodeHeartbeatStats(*s, *r.stats);
    }
    if (!st) return st.error();
    return r;
}

Result<MeshBanRequest> decodeBanRequest(std::string_view body) {
    auto j = parseObject(body);
    if (!j) return j.error();
    MeshBanRequest r;
    // The signal's fields and capability are checked before observed_at is read.
    if (auto st = decodeBanSignalFields(*j, r.signal); !st) return st.error();
    std::string observed;
    if (auto st = getString(*j, "banRequest", "observed_at", observed); !st) return st.error();
    // A malformed observed_at still decodes, with the zero time.
    r.observedAt = parseObservedAt(observed);
    return r;
}

Result<MeshAllowRequest> decodeAllowRequest(std::string_view body) {
    auto j = parseObject(body);
    if (!j) return j.error();
    MeshAllowRequest r;
    std::string observed;
    int64_t ttl = 0;
    Status st;
    if (!(st = getString(*j, "allowRequest", "ip", r.ip))) return st.error();
    if (!(st = getString(*j, "allowRequest", "observed_at", observed))) return st.error();
    if (!(st = getString(*j, "allowRequest", "reason", r.reason))) return st.error();
    // ttl starts at 0, and that value is kept when the key yields nothing.
    if (!(st = getInt(*j, "allowRequest", "ttl_seconds", ttl))) return st.error();
    r.observedAt = parseObservedAt(observed);
    // Negative values are clamped: -30 becomes 0, 120 stays 120.
    r.ttlSeconds = ttl > 0 ? ttl : 0;
    return r;
}

Result<BanSignal> decodeBanSignal(std::string_view body) {
    auto j = parseObject(body);
    if (!j) return j.error();
    BanSignal s;
    if (auto st = decodeBanSignalFields(*j, s); !st) return st.error();
    return s;
}

Result<std::vector<std::string>> decodePeerList(std::string_view body) {
    auto j = parseObject(body);
    if (!j) return j.error();
    std::vector<std::string> peers;
    // The peers key must be a list of strings; other keys in the reply are ignored.
    if (auto st = getStringList(*j, "peerList", "peers", peers); !st) return st.error();
    return peers;
}

}  // namespace vg
