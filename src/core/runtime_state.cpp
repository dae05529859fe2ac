// runtime-state.json: encoding, decoding, and how it is laid over the operator file.
#include "core/config_json.hpp"
#include "core/node_config.hpp"
#include "util/json.hpp"
#include "util/try.hpp"

namespace vg {
namespace {

// Writes one trap's settings as a JSON object with keys in a fixed order; encodeRuntimeState calls
// it once per port inside the "traps" object.
void writeTrap(JsonWriter& w, const TrapState& t) {
    w.beginObject()
        .field("enabled", t.enabled)
        .field("watchdog", t.watchdog)
        .field("tarpit", t.tarpit)
        .field("tarpit_delay", t.tarpit_delay)
        .field("banner", t.banner)
        .field("proto", t.proto)
        .field("max_conns", t.max_conns)
        .endObject();
}

// default_base_url, service_url and bootstrap_token are not written here; applyRuntimeState takes
// those three from the operator file instead, so state never carries them.
void writeExchange(JsonWriter& w, const ExchangeConfig& e) {
    w.beginObject()
        .field("enabled", e.enabled)
        .field("base_url", e.base_url)
        .field("node_id", e.node_id)
        .field("tenant_id", e.tenant_id)
        .field("shared_secret", e.shared_secret)
        .key("trusted_clusters").stringArray(e.trusted_clusters)
        .field("pull_interval_s", e.pull_interval_s)
        .field("push_local_bans", e.push_local_bans)
        .field("pull_shared_feed", e.pull_shared_feed)
        .field("trust_threshold", e.trust_threshold)
        .field("feed_cursor", e.feed_cursor)
        .field("last_registered_at", e.last_registered_at)
        .endObject();
}

}  // namespace

// Serialises the runtime state as JSON with keys in the order written here; decodeRuntimeState
// reads the same keys back, so a key renamed in one place must be renamed in the other.
std::string encodeRuntimeState(const RuntimeState& s) {
    JsonWriter w(2);
    w.beginObject();
    w.field("version", s.version);
    w.field("config_fingerprint", s.config_fingerprint);
    w.field("admin_token", s.admin_token);
    w.field("trusted_network_sharing_enabled", s.trusted_network_sharing_enabled);
    w.field("trusted_mesh_network_enabled", s.trusted_mesh_network_enabled);
    w.key("interfaces").stringArray(s.interfaces);
    w.key("traps").beginObject();
    // Traps are keyed by the port as a string, so ports sort as text: "10022" is written before
    // "22" because '1' sorts before '2'.
    for (const auto& [port, t] : s.traps) {  // std::map: ascending byte order
        w.key(port);
        writeTrap(w, t);
    }
    w.endObject();
    w.key("mesh_peers").stringArray(s.mesh_peers);
    w.key("mesh_authoritative_peers").stringArray(s.mesh_authoritative_peers);
    w.key("mesh_trusted_networks").beginArray();
    for (const auto& n : s.mesh_trusted_networks) {
        w.beginObject().field("cluster_id", n.cluster_id).field("trust_level", n.trust_level);
        // The pins appear only when set, so files without them keep their bytes.
        if (!n.cert_sha256.empty()) w.key("cert_sha256").stringArray(n.cert_sha256);
        if (!n.client_ca_file.empty()) w.field("client_ca_file", n.client_ca_file);
        w.endObject();
    }
    w.endArray();
    // The key is left out entirely when there are no revoked peers.
    if (!s.mesh_revoked_peers.empty()) {
        w.key("mesh_revoked_peers").beginArray();
        for (const auto& r : s.mesh_revoked_peers)
            w.beginObject().field("peer", r.peer).key("cert_sha256").stringArray(r.cert_sha256).endObject();
        w.endArray();
    }
    w.key("exchange");
    writeExchange(w, s.exchange);
    w.key("security").beginObject();
    // allowlist_base is optional: unset is written as JSON null, so a decode can tell "not set"
    // apart from false.
    w.key("allowlist_base");
    if (s.security.allowlist_base)
        w.value(*s.security.allowlist_base);
    else
        w.null();
    w.key("whitelist").stringArray(s.security.whitelist);
    w.key("trusted_peers").stringArray(s.security.trusted_peers);
    w.field("scan_ports", s.security.scan_ports);
    w.field("scan_window_s", s.security.scan_window_s);
    w.endObject();
    w.endObject();
    return w.take();
}

// Stops at the first field with a wrong type and returns that error; a top level that is not an
// object fails with a message naming the JSON kind that was found.
Result<RuntimeState> decodeRuntimeState(std::string_view text) {
    auto parsed = parseJson(text);
    if (!parsed) return parsed.error();
    const nlohmann::json& j = *parsed;
    if (!j.is_object()) return Error{"json: cannot unmarshal " + std::string(jsonKindName(j)) +
                                     " into Go value of type main.runtimeState"};
    RuntimeState s;
    s.version = 0;  // absent means "not 1"
    // Path prefix handed to every reader for its error messages; nested readers get
    // "runtimeState.exchange" or "runtimeState.security".
    const std::string w = "runtimeState";
    VG_TRY(getInt(j, w, "version", s.version));
    VG_TRY(getString(j, w, "config_fingerprint", s.config_fingerprint));
    VG_TRY(getString(j, w, "admin_token", s.admin_token));
    VG_TRY(getBool(j, w, "trusted_network_sharing_enabled", s.trusted_network_sharing_enabled));
    VG_TRY(getBool(j, w, "trusted_mesh_network_enabled", s.trusted_mesh_network_enabled));
    VG_TRY(getStringList(j, w, "interfaces", s.interfaces));
    VG_TRY(readTrapsMap(j, w, "traps", s.traps));
    VG_TRY(getStringList(j, w, "mesh_peers", s.mesh_peers));
    VG_TRY(getStringList(j, w, "mesh_authoritative_peers", s.mesh_authoritative_peers));
    VG_TRY(readTrustedNetworkList(j, w, "mesh_trusted_networks", s.mesh_trusted_networks));
    VG_TRY(readRevokedPeerList(j, w, "mesh_revoked_peers", s.mesh_revoked_peers));
    // An absent or null "exchange" keeps the default-constructed ExchangeConfig.
    if (auto it = j.find("exchange"); it != j.end() && !it->is_null())
        VG_TRY(readExchangeConfig(*it, w + ".exchange", s.exchange));
    // An absent or null "security" keeps the defaults; when present, it must be an object or
    // decoding fails.
    if (auto it = j.find("security"); it != j.end() && !it->is_null()) {
        const std::string sw = w + ".security";
        if (!it->is_object())
            return Error{"json: cannot unmarshal " + std::string(jsonKindName(*it)) + " into Go struct field " + sw +
                         " of type main.runtimeSecurityState"};
        // Absent or null leaves the optional empty, matching the null that encodeRuntimeState
        // writes for an unset value; only a boolean sets it.
        if (auto ab = it->find("allowlist_base"); ab != it->end() && !ab->is_null()) {
            bool v = false;
            VG_TRY(getBool(*it, sw, "allowlist_base", v));
            s.security.allowlist_base = v;
        }
        VG_TRY(getStringList(*it, sw, "whitelist", s.security.whitelist));
        VG_TRY(getStringList(*it, sw, "trusted_peers", s.security.trusted_peers));
        VG_TRY(getInt(*it, sw, "scan_ports", s.security.scan_ports));
        VG_TRY(getInt(*it, sw, "scan_window_s", s.security.scan_window_s));
    }
    return s;
}

// Builds version-1 state from the effective config plus the given fingerprint; every field copied
// here is copied back by applyRuntimeState, so a field added to one and not the other would not
// survive a save and load.
RuntimeState runtimeStateFromConfig(const Config& c, const std::string& fingerprint) {
    RuntimeState s;
    s.version = 1;
    s.config_fingerprint = fingerprint;
    s.admin_token = c.admin_token;
    s.trusted_network_sharing_enabled = c.trusted_network_sharing_enabled;
    s.trusted_mesh_network_enabled = c.trusted_mesh_network_enabled;
    s.interfaces = c.interfaces;
    s.traps = c.traps;
    s.mesh_peers = c.mesh.peers;
    s.mesh_authoritative_peers = c.mesh.authoritative_peers;
    s.mesh_trusted_networks = c.mesh.trusted_networks;
    s.mesh_revoked_peers = c.mesh.revoked_peers;
    s.exchange = c.exchange;
    s.security.allowlist_base = c.security.allowlist_base;
    s.security.whitelist = c.security.whitelist;
    s.security.trusted_peers = c.security.trusted_peers;
    s.security.scan_ports = c.security.scan_ports;
    s.security.scan_window_s = c.security.scan_window_s;
    return s;
}

// Lays saved state over a config loaded from the operator file: each listed field replaces the
// config's value wholesale (lists are replaced, not merged). Fields not listed, including version
// and config_fingerprint, leave the config as it was.
void applyRuntimeState(const RuntimeState& s, Config& c) {
    c.admin_token = s.admin_token;
    c.trusted_network_sharing_enabled = s.trusted_network_sharing_enabled;
    c.trusted_mesh_network_enabled = s.trusted_mesh_network_enabled;
    c.interfaces = s.interfaces;
    c.traps = s.traps;
    c.mesh.peers = s.mesh_peers;
    c.mesh.authoritative_peers = s.mesh_authoritative_peers;
    c.mesh.trusted_networks = s.mesh_trusted_networks;
    c.mesh.revoked_peers = s.mesh_revoked_peers;
    {
        // The exchange block is taken whole from state, then the three provisioning fields are
        // restored from the current config before the move.
        ExchangeConfig ex = s.exchange;  // provisioning settings stay the operator file's
        ex.default_base_url = c.exchange.default_base_url;
        ex.service_url = c.exchange.service_url;
        ex.bootstrap_token = c.exchange.bootstrap_token;
        c.exchange = std::move(ex);
    }
    c.security.allowlist_base = s.security.allowlist_base;
    c.security.whitelist = s.security.whitelist;
    c.security.trusted_peers = s.security.trusted_peers;
    c.security.scan_ports = s.security.scan_ports;
    c.security.scan_window_s = s.security.scan_window_s;
}

}  // namespace vg
