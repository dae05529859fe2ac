/*
 * Turns operator-supplied allowlist entries into normalised ranges, reads the security POST body
 * into SecuritySettings and renders the GET answer from the configuration plus read-only exchange
 * values. applySecuritySettings validates everything it can before touching the ConfigStore,
 * writes all stored values in one update, and only then calls the SecurityPorts implementation for
 * the bootstrap, the two federation switches, the allowlist push and the save, in that order. The
 * invite helpers derive a join token's lifetime and the texts an operator copies to another node.
 */
#include "console/security_settings.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "exchange/exchange_config.hpp"
#include "mesh/federation_policy.hpp"
#include "net/url.hpp"
#include "util/ip.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace vg::console {

const std::vector<std::string>& baseAllowlistRanges() {
    // Built once on first use and returned by reference, so callers may keep the reference.
    static const std::vector<std::string> ranges = {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                    "::1/128",     "fc00::/7",   "fe80::/10"};
    return ranges;
}

Result<std::vector<std::string>> normalizeTrustedCIDRs(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& raw : list) {
        const std::string entry(trimSpace(raw));
        if (entry.empty()) continue;
        std::string norm;
        if (entry.find('/') == std::string::npos) {
            auto ip = parseIP(entry);
            // One invalid entry rejects the whole list; nothing partial is returned.
            if (!ip) return Error{"invalid IP: " + entry};
            const IPAddr a = ip->unmapped();
            norm = a.toString() + (a.v6 ? "/128" : "/32");
        } else {
            if (!parseCIDR(entry)) return Error{"invalid CIDR: " + entry};
            norm = entry;
        }
        if (seen.insert(norm).second) out.push_back(std::move(norm));
    }
    return out;
}

Result<SecuritySettings> decodeSecuritySettings(const nlohmann::json& body) {
    if (!body.is_object()) return Error{"securitySettings: not an object"};
    SecuritySettings s;
    const char* where = "securitySettings";
    // Each read runs only while the previous ones succeeded, so the first failing key's error is
    // returned.
    Status st = getInt(body, where, "scan_ports", s.scan_ports);
    if (st) st = getInt(body, where, "scan_window_s", s.scan_window_s);
    if (st) st = getBool(body, where, "allowlist_base", s.allowlist_base);
    if (st) st = getStringList(body, where, "trusted_peers", s.trusted_peers);
    if (st) st = getStringList(body, where, "whitelist", s.whitelist);
    if (st) st = getStringList(body, where, "exchange_trusted_clusters", s.exchange_trusted_clusters);
    if (st) st = getBool(body, where, "trusted_network_sharing_enabled", s.trusted_network_sharing_enabled);
    if (st) st = getBool(body, where, "trusted_mesh_network_enabled", s.trusted_mesh_network_enabled);
    if (!st) return st.error();
    // An absent or null trusted_mesh_networks leaves the list empty; every element must be an
    // object, read with the same typed getters.
    if (auto it = body.find("trusted_mesh_networks"); it != body.end() && !it->is_null()) {
        if (!it->is_array()) return Error{"securitySettings: trusted_mesh_networks: not a list"};
        for (const auto& item : *it) {
            if (!item.is_object()) return Error{"securitySettings: trusted_mesh_networks: not an object"};
            TrustedMeshNetwork n;
            Status ist = getString(item, "trusted_mesh_networks", "cluster_id", n.cluster_id);
            if (ist) ist = getInt(item, "trusted_mesh_networks", "trust_level", n.trust_level);
            if (!ist) return ist.error();
            s.trusted_mesh_networks.push_back(std::move(n));
        }
    }
    return s;
}

namespace {

void listOrNull(JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
    w.key(key);
    if (v.empty())
        w.null();
    else
        w.stringArray(v);
}

}  // namespace

std::string securitySettingsJson(const Config& cfg, const SecurityReadOnly& ro) {
    JsonWriter w;
    w.beginObject()
        .field("scan_ports", cfg.security.scan_ports)
        .field("scan_window_s", cfg.security.scan_window_s)
        .field("allowlist_base", cfg.allowlistBase());
    listOrNull(w, "trusted_peers", cfg.security.trusted_peers);
    listOrNull(w, "whitelist", cfg.security.whitelist);
    w.key("exchange_trusted_clusters").stringArray(normalizeClusterIDs(cfg.exchange.trusted_clusters));
    // An empty or "null" known-cluster text is sent as an empty list, so the key always holds an
    // array.
    w.key("exchange_known_clusters").raw(ro.knownClustersJson.empty() || ro.knownClustersJson == "null" ? "[]"
                                                                                                         : ro.knownClustersJson);
    w.key("trusted_mesh_networks").beginArray();
    for (const auto& n : normalizeTrustedMeshNetworks(cfg.mesh.trusted_networks))
        w.beginObject().field("cluster_id", n.cluster_id).field("trust_level", n.trust_level).endObject();
    w.endArray()
        .field("exchange_connected", ro.exchangeConnected)
        .field("exchange_cluster_id", ro.clusterId)
        .field("trusted_network_sharing_enabled", cfg.trusted_network_sharing_enabled)
        .field("trusted_mesh_network_enabled", cfg.trusted_mesh_network_enabled)
        .endObject();
    return w.take();
}

SecurityOutcome applySecuritySettings(const SecuritySettings& req, ConfigStore& config, SecurityPorts& ports) {
    // Both bounds are inclusive: scan_ports 1 or 101 and scan_window_s 9 or 601 are refused.
    if (req.scan_ports < 2 || req.scan_ports > 100) return {400, "scan_ports must be 2-100"};
    if (req.scan_window_s < 10 || req.scan_window_s > 600) return {400, "scan_window_s must be 10-600"};
    // Participation needs mesh TLS set up by the operator; the console may only switch it off.
    if (req.trusted_mesh_network_enabled && !config.get()->trusted_mesh_network_enabled)
        return {409, "configure mesh TLS and enable trusted mesh in the config file, then restart"};
    auto peers = normalizeTrustedCIDRs(req.trusted_peers);
    if (!peers) return {400, peers.message()};
    auto whitelist = normalizeTrustedCIDRs(req.whitelist);
    if (!whitelist) return {400, whitelist.message()};

    // All stored values change in one update; the federation switches are set through the ports
    // below instead.
    config.update([&](Config& c) {
        c.security.scan_ports = req.scan_ports;
        c.security.scan_window_s = req.scan_window_s;
        c.security.allowlist_base = req.allowlist_base;
        c.security.trusted_peers = *peers;
        c.security.whitelist = *whitelist;
        c.exchange.trusted_clusters = normalizeClusterIDs(req.exchange_trusted_clusters);
        c.mesh.trusted_networks = normalizeTrustedMeshNetworks(req.trusted_mesh_networks);
    });

    // Credentials are fetched only when sharing is requested and the exchange is not yet
    // configured.
    if (req.trusted_network_sharing_enabled && !exchangeConfigured(config.get()->exchange)) {
        if (Status st = ports.bootstrapExchange(); !st) return {502, "corvane bootstrap failed: " + st.message()};
    }
    ports.setTrustedNetworkSharing(req.trusted_network_sharing_enabled);
    ports.setTrustedMeshNetwork(req.trusted_mesh_network_enabled);
    // With allowlist_base off an empty base is passed, so the base ranges are dropped from the
    // allowlist.
    static const std::vector<std::string> none;
    ports.applyAllowlist(req.allowlist_base ? baseAllowlistRanges() : none, *peers, *whitelist);
    // A change that cannot be kept is not reported as done.
    if (!ports.saveConfig()) return {500, "failed to save settings"};
    return {};
}

std::chrono::minutes inviteLifetime(std::optional<int64_t> ttlMinutes) {
    // Examples: nullopt, 0 or -5 give 30 minutes, 90 gives 90, 5000 gives 1440.
    if (!ttlMinutes || *ttlMinutes <= 0) return std::chrono::minutes(30);
    return std::chrono::minutes(std::min<int64_t>(*ttlMinutes, 1440));
}

InviteTexts inviteTexts(std::string_view token, std::string_view advertised, std::string_view meshPort,
                        std::string_view bindIp, std::string_view webPort) {
    InviteTexts t;
    t.peer = std::string(advertised);
    // A bare IPv6 address holds colons but no port: bracket it, or the URL below is unusable.
    if (auto ip = parseIP(t.peer); ip && ip->v6)
        t.peer = net::joinHostPort(t.peer, meshPort);
    else if (!t.peer.empty() && t.peer.find(':') == std::string::npos)
        t.peer += fmt::format(":{}", meshPort);
    if (!t.peer.empty()) t.join_url = "https://" + t.peer + "/mesh/join";
    t.join_cmd = fmt::format("vellgrid -join {} -t {}", t.join_url, token);
    // The doubled braces are fmt escapes for literal JSON braces; the command targets this
    // console's bind address and web port.
    t.remote_curl = fmt::format(
        "curl -k -X POST https://{}/api/mesh/join -H 'X-Vellgrid-Token: <LOCAL_ADMIN_TOKEN>' "
        "-H 'Content-Type: application/json' -d '{{\"peer\":\"{}\",\"token\":\"{}\"}}'",
        net::joinHostPort(bindIp, webPort), t.peer, token);
    return t;
}

}  // namespace vg::console
