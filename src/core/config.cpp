/*
 * Decodes the node's JSON configuration into Config section by section, with helpers that read one
 * key into one field. parseConfigJson parses the text, then readConfig walks the top-level keys
 * and passes mesh, exchange, security and geo_policy to their readers. The first failing read
 * stops decoding and its error is returned. Error messages follow the wording of Go's
 * encoding/json type errors and name a dotted field path such as "Config.mesh.tls". Accessors on
 * Config then derive values from the decoded strings and fall back to defaults when the text is
 * empty or unusable.
 */
#include "core/config.hpp"

#include <charconv>

#include "core/config_json.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"
#include "util/try.hpp"

namespace vg {
namespace {

using nlohmann::json;



// Returns success for an object. For any other kind, the error names the kind from jsonKindName
// and the field path in where.
Status requireObject(const json& j, std::string_view where) {
    if (j.is_object()) return {};
    return Error{"json: cannot unmarshal " + std::string(jsonKindName(j)) + " into Go struct field " + std::string(where) +
                 " of type object"};
}

// where names the enclosing map, so every trap reports the same path in errors. Reading stops at
// the first key that fails.
Status readTrap(const json& j, const std::string& where, TrapState& t) {
    VG_TRY(requireObject(j, where));
    VG_TRY(getBool(j, where, "enabled", t.enabled));
    VG_TRY(getBool(j, where, "watchdog", t.watchdog));
    VG_TRY(getBool(j, where, "tarpit", t.tarpit));
    VG_TRY(getString(j, where, "tarpit_delay", t.tarpit_delay));
    VG_TRY(getString(j, where, "banner", t.banner));
    VG_TRY(getString(j, where, "proto", t.proto));
    VG_TRY(getInt(j, where, "max_conns", t.max_conns));
    return {};
}

// There are three outcomes: a missing key leaves out as it was, an explicit null clears it, and
// any other value must be a boolean that getBool accepts.
Status readOptionalBool(const json& j, std::string_view where, const char* key, std::optional<bool>& out) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (it->is_null()) {
        out.reset();
        return {};
    }
    bool v = false;
    VG_TRY(getBool(j, where, key, v));
    out = v;
    return {};
}

Status readTrustedNetworks(const json& j, std::string_view where, const char* key,
                           std::vector<TrustedMeshNetwork>& out) {
    auto it = j.find(key);
    // A missing or null key leaves out untouched. Otherwise the array replaces out's whole content
    // rather than adding to it.
    if (it == j.end() || it->is_null()) return {};
    std::string field = std::string(where) + "." + key;
    if (!it->is_array())
        return Error{"json: cannot unmarshal " + std::string(jsonKindName(*it)) + " into Go struct field " + field +
                     " of type []main.TrustedMeshNetwork"};
    out.clear();
    for (const auto& e : *it) {
        TrustedMeshNetwork n;
        // A null element is kept as a default TrustedMeshNetwork, so the list length matches the
        // array; readRevokedPeerList drops nulls instead.
        if (!e.is_null()) {
            VG_TRY(requireObject(e, field));
            VG_TRY(getString(e, field, "cluster_id", n.cluster_id));
            VG_TRY(getInt(e, field, "trust_level", n.trust_level));
            VG_TRY(getStringList(e, field, "cert_sha256", n.cert_sha256));
            VG_TRY(getString(e, field, "client_ca_file", n.client_ca_file));
        }
        out.push_back(std::move(n));
    }
    return {};
}

Status readMesh(const json& j, MeshConfig& m) {
    const std::string w = "Config.mesh";
    VG_TRY(requireObject(j, w));
    VG_TRY(getStringList(j, w, "peers", m.peers));
    // tls is optional; when it is absent or null, the tls fields keep their values.
    if (auto it = j.find("tls"); it != j.end() && !it->is_null()) {
        const std::string tw = w + ".tls";
        VG_TRY(requireObject(*it, tw));
        VG_TRY(getString(*it, tw, "cert_file", m.tls.cert_file));
        VG_TRY(getString(*it, tw, "key_file", m.tls.key_file));
        VG_TRY(getString(*it, tw, "peer_ca_file", m.tls.peer_ca_file));
        VG_TRY(getString(*it, tw, "client_ca_file", m.tls.client_ca_file));
    }
    // quorum is read as a double, so fractional values are kept.
    VG_TRY(getDouble(j, w, "quorum", m.quorum));
    VG_TRY(getInt(j, w, "min_peers", m.min_peers));
    VG_TRY(getStringList(j, w, "authoritative_peers", m.authoritative_peers));
    VG_TRY(readTrustedNetworks(j, w, "trusted_networks", m.trusted_networks));
    return {};
}

Status readSecurity(const json& j, SecurityConfig& s) {
    const std::string w = "Config.security";
    VG_TRY(requireObject(j, w));
    VG_TRY(getString(j, w, "ca_cert", s.ca_cert));
    VG_TRY(getString(j, w, "cert_file", s.cert_file));
    VG_TRY(getString(j, w, "key_file", s.key_file));
    // Here and for strict_heartbeat_addr, readOptionalBool keeps "unset" distinct from false.
    VG_TRY(readOptionalBool(j, w, "allowlist_base", s.allowlist_base));
    VG_TRY(getStringList(j, w, "whitelist", s.whitelist));
    VG_TRY(getStringList(j, w, "trusted_peers", s.trusted_peers));
    VG_TRY(getStringList(j, w, "ja4_blacklist", s.ja4_blacklist));
    VG_TRY(getStringMap(j, w, "ja4_labels", s.ja4_labels));
    VG_TRY(getStringList(j, w, "ja3_blacklist", s.ja3_blacklist));
    VG_TRY(getStringMap(j, w, "ja3_labels", s.ja3_labels));
    VG_TRY(getStringList(j, w, "ja3_ports", s.ja3_ports));
    VG_TRY(getInt(j, w, "ja3_max_bytes", s.ja3_max_bytes));
    VG_TRY(getInt(j, w, "ja3_timeout_ms", s.ja3_timeout_ms));
    VG_TRY(getInt(j, w, "event_sample_n", s.event_sample_n));
    VG_TRY(getInt(j, w, "mesh_event_rate_limit_per_min", s.mesh_event_rate_limit_per_min));
    VG_TRY(getInt(j, w, "mesh_event_burst", s.mesh_event_burst));
    VG_TRY(getInt(j, w, "mesh_peer_rate_limit_per_min", s.mesh_peer_rate_limit_per_min));
    VG_TRY(getInt(j, w, "mesh_peer_burst", s.mesh_peer_burst));
    VG_TRY(getInt(j, w, "mesh_replay_window_s", s.mesh_replay_window_s));
    VG_TRY(getString(j, w, "mesh_data_classification", s.mesh_data_classification));
    VG_TRY(getInt(j, w, "scan_ports", s.scan_ports));
    VG_TRY(getInt(j, w, "scan_window_s", s.scan_window_s));
    VG_TRY(readOptionalBool(j, w, "strict_heartbeat_addr", s.strict_heartbeat_addr));
    VG_TRY(getInt(j, w, "trap_ban_hits", s.trap_ban_hits));
    VG_TRY(getInt(j, w, "trap_ban_window_s", s.trap_ban_window_s));
    VG_TRY(getBool(j, w, "trap_close_banned", s.trap_close_banned));
    return {};
}

}  // namespace

// Exported with where as a parameter so that each caller reports errors under its own path;
// readConfig passes "Config.exchange".
Status readExchangeConfig(const json& j, std::string_view where, ExchangeConfig& e) {
    VG_TRY(requireObject(j, where));
    VG_TRY(getBool(j, where, "enabled", e.enabled));
    VG_TRY(getString(j, where, "base_url", e.base_url));
    VG_TRY(getString(j, where, "node_id", e.node_id));
    VG_TRY(getString(j, where, "tenant_id", e.tenant_id));
    VG_TRY(getString(j, where, "shared_secret", e.shared_secret));
    VG_TRY(getStringList(j, where, "trusted_clusters", e.trusted_clusters));
    VG_TRY(getInt(j, where, "pull_interval_s", e.pull_interval_s));
    VG_TRY(getBool(j, where, "push_local_bans", e.push_local_bans));
    VG_TRY(getBool(j, where, "pull_shared_feed", e.pull_shared_feed));
    VG_TRY(getInt(j, where, "trust_threshold", e.trust_threshold));
    VG_TRY(getString(j, where, "feed_cursor", e.feed_cursor));
    VG_TRY(getString(j, where, "last_registered_at", e.last_registered_at));
    VG_TRY(getString(j, where, "default_base_url", e.default_base_url));
    VG_TRY(getString(j, where, "service_url", e.service_url));
    VG_TRY(getString(j, where, "bootstrap_token", e.bootstrap_token));
    return {};
}

Status readTrapsMap(const json& j, std::string_view where, const char* key, std::map<std::string, TrapState>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    std::string field = std::string(where) + "." + key;
    // Traps are keyed by port text; a value that is not an object is refused, with the map type
    // named in the message.
    if (!it->is_object())
        return Error{"json: cannot unmarshal " + std::string(jsonKindName(*it)) + " into Go struct field " + field + " of type map[string]main.TrapState"};
    out.clear();
    for (const auto& [port, v] : it->items()) {
        TrapState t;
        // A null trap value stores a default TrapState under its port instead of skipping that
        // port.
        if (!v.is_null()) VG_TRY(readTrap(v, field, t));
        out[port] = std::move(t);
    }
    return {};
}

Status readRevokedPeerList(const json& j, std::string_view where, const char* key, std::vector<RevokedPeer>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    std::string field = std::string(where) + "." + key;
    if (!it->is_array())
        return Error{"json: cannot unmarshal " + std::string(jsonKindName(*it)) + " into Go struct field " + field +
                     " of type []main.RevokedPeer"};
    out.clear();
    for (const auto& e : *it) {
        RevokedPeer r;
        // Null entries are skipped, so the list can be shorter than the array.
        if (e.is_null()) continue;
        VG_TRY(requireObject(e, field));
        VG_TRY(getString(e, field, "peer", r.peer));
        VG_TRY(getStringList(e, field, "cert_sha256", r.cert_sha256));
        out.push_back(std::move(r));
    }
    return {};
}

Status readTrustedNetworkList(const json& j, std::string_view where, const char* key,
                              std::vector<TrustedMeshNetwork>& out) {
    // Public entry to the reader in the anonymous namespace, with the same rules for a missing
    // key, null and null elements.
    return readTrustedNetworks(j, where, key, out);
}

namespace {

Status readConfig(const json& j, Config& c) {
    const std::string w = "Config";
    VG_TRY(getString(j, w, "node_name", c.node_name));
    VG_TRY(getString(j, w, "bind_ip", c.bind_ip));
    VG_TRY(getString(j, w, "web_port", c.web_port));
    VG_TRY(getString(j, w, "ui_mode", c.ui_mode));
    VG_TRY(getString(j, w, "mesh_port", c.mesh_port));
    VG_TRY(getString(j, w, "mesh_secret", c.mesh_secret));
    VG_TRY(getStringList(j, w, "interfaces", c.interfaces));
    VG_TRY(readTrapsMap(j, w, "traps", c.traps));
    VG_TRY(getString(j, w, "admin_token", c.admin_token));
    VG_TRY(getInt(j, w, "max_trap_concurrency", c.max_trap_concurrency));
    VG_TRY(getBool(j, w, "drop_privileges", c.drop_privileges));
    VG_TRY(getString(j, w, "drop_user", c.drop_user));
    VG_TRY(getString(j, w, "drop_group", c.drop_group));
    VG_TRY(getBool(j, w, "trusted_network_sharing_enabled", c.trusted_network_sharing_enabled));
    VG_TRY(getBool(j, w, "trusted_mesh_network_enabled", c.trusted_mesh_network_enabled));
    VG_TRY(getString(j, w, "start_mode", c.start_mode));
    // An empty start_mode is accepted, and startModeCode later maps it to 0. Any other value must
    // match one of the three names exactly, case included.
    if (!c.start_mode.empty() && c.start_mode != "TEST" && c.start_mode != "ENFORCE" && c.start_mode != "LOCKDOWN")
        return Error{"start_mode " + goQuote(c.start_mode) + " is not one of \"TEST\", \"ENFORCE\", \"LOCKDOWN\""};
    VG_TRY(getString(j, w, "events_max_age", c.events_max_age));
    if (!c.events_max_age.empty()) {
        // The duration is checked at load so that bad or negative text is refused here;
        // eventsMaxAge later turns such text into 0 without reporting it.
        auto d = parseGoDuration(c.events_max_age);
        if (!d) return Error{"events_max_age: " + d.message()};
        if (d->count() < 0) return Error{"events_max_age: negative duration " + goQuote(c.events_max_age)};
    }
    VG_TRY(getInt(j, w, "events_max_rows", c.events_max_rows));
    // Each section is read only when present and not null; a missing section keeps its defaults.
    if (auto it = j.find("mesh"); it != j.end() && !it->is_null()) VG_TRY(readMesh(*it, c.mesh));
    if (auto it = j.find("exchange"); it != j.end() && !it->is_null())
        VG_TRY(readExchangeConfig(*it, "Config.exchange", c.exchange));
    if (auto it = j.find("security"); it != j.end() && !it->is_null()) VG_TRY(readSecurity(*it, c.security));
    if (auto it = j.find("geo_policy"); it != j.end() && !it->is_null()) {
        const std::string gw = "Config.geo_policy";
        VG_TRY(requireObject(*it, gw));
        VG_TRY(getBool(*it, gw, "enabled", c.geo_policy.enabled));
        VG_TRY(getString(*it, gw, "mode", c.geo_policy.mode));
        VG_TRY(getStringList(*it, gw, "countries", c.geo_policy.countries));
    }
    VG_TRY(getString(j, w, "metrics_listen", c.metrics_listen));
    VG_TRY(getBool(j, w, "metrics_allow_remote", c.metrics_allow_remote));
    return {};
}

}  // namespace

Result<Config> parseConfigJson(std::string_view text) {
    auto parsed = parseJson(text);
    if (!parsed) return parsed.error();
    const json& j = *parsed;
    // A document that is just null yields a default Config, while any other non-object is an
    // error.
    if (j.is_null()) return Config{};
    if (!j.is_object()) return Error{"json: cannot unmarshal " + std::string(jsonKindName(j)) + " into Go value of type main.Config"};
    Config c;
    // On error the partly filled c is dropped; only a fully decoded Config is returned.
    if (Status st = readConfig(j, c); !st) return st.error();
    return c;
}

int Config::effectiveMeshPort() const {
    int port = 0;
    const char* b = mesh_port.data();
    auto [p, ec] = std::from_chars(b, b + mesh_port.size(), port);
    // The whole string must parse as an int other than zero. "9100" gives 9100, while "", "9100x",
    // "0" or an out-of-range number fall back to 9000.
    if (ec != std::errc() || p != b + mesh_port.size() || port == 0) return 9000;
    return port;
}

// The comparison ignores case, so "TUI" and "tui" both select the terminal UI.
bool Config::uiIsTUI() const { return equalFold(ui_mode, "tui"); }

int Config::startModeCode() const {
    if (start_mode == "ENFORCE") return 1;
    if (start_mode == "LOCKDOWN") return 2;
    // Empty or unknown text gives 0, the same as "TEST".
    return 0;
}

std::chrono::seconds Config::eventsMaxAge() const {
    if (events_max_age.empty()) return std::chrono::seconds(0);
    auto d = parseGoDuration(events_max_age);
    if (!d || d->count() < 0) return std::chrono::seconds(0);
    // The conversion to seconds drops any fraction; empty, unparseable or negative text yields 0.
    return std::chrono::duration_cast<std::chrono::seconds>(*d);
}

}  // namespace vg
