// The node's configuration: the operator file, the private runtime state laid over it, the
// environment overrides and the defaults. Member names are the file's keys.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace vg {

struct TrapState {
    bool enabled = false;
    bool watchdog = false;
    bool tarpit = false;
    std::string tarpit_delay;
    std::string banner;
    std::string proto;
    int64_t max_conns = 0;
    bool operator==(const TrapState&) const = default;
};

struct TrustedMeshNetwork {
    // A constructor rather than an aggregate: entries are written {id, level} almost
    // everywhere, and the pins are optional.
    TrustedMeshNetwork(std::string id = {}, int64_t level = 0, std::vector<std::string> certs = {},
                       std::string caFile = {})
        : cluster_id(std::move(id)), trust_level(level), cert_sha256(std::move(certs)), client_ca_file(std::move(caFile)) {}
    std::string cluster_id;
    int64_t trust_level = 0;
    // Optional pins: when either is set, the level applies only to a connection whose client
    // certificate has one of these SHA-256 fingerprints or chains to this CA file.
    std::vector<std::string> cert_sha256;
    std::string client_ca_file;
    bool pinned() const { return !cert_sha256.empty() || !client_ca_file.empty(); }
    bool operator==(const TrustedMeshNetwork&) const = default;
};

struct MeshTLSConfig {
    std::string cert_file;
    std::string key_file;
    std::string peer_ca_file;
    std::string client_ca_file;
    bool operator==(const MeshTLSConfig&) const = default;
};

// A revoked mesh member: the peer key the operator named and the certificates it presented.
struct RevokedPeer {
    std::string peer;
    std::vector<std::string> cert_sha256;
    bool operator==(const RevokedPeer&) const = default;
};

struct MeshConfig {
    std::vector<std::string> peers;
    MeshTLSConfig tls;
    double quorum = 0;
    int64_t min_peers = 0;
    std::vector<std::string> authoritative_peers;
    std::vector<TrustedMeshNetwork> trusted_networks;
    std::vector<RevokedPeer> revoked_peers;  // runtime state only
    bool operator==(const MeshConfig&) const = default;
};

struct ExchangeConfig {
    bool enabled = false;
    std::string base_url;
    std::string node_id;
    std::string tenant_id;
    std::string shared_secret;
    std::vector<std::string> trusted_clusters;
    int64_t pull_interval_s = 0;
    bool push_local_bans = false;
    bool pull_shared_feed = false;
    int64_t trust_threshold = 0;
    std::string feed_cursor;
    std::string last_registered_at;
    // Operator-file only (never written to the runtime state): where and with what proof the
    // node may provision its own credentials. No service address or token is built in.
    std::string default_base_url;
    std::string service_url;
    std::string bootstrap_token;
    bool operator==(const ExchangeConfig&) const = default;
};

struct SecurityConfig {
    std::string ca_cert;
    std::string cert_file;
    std::string key_file;
    std::optional<bool> allowlist_base;  // absent or null means true (filled at load)
    std::vector<std::string> whitelist;
    std::vector<std::string> trusted_peers;
    std::vector<std::string> ja4_blacklist;
    std::map<std::string, std::string> ja4_labels;
    std::vector<std::string> ja3_blacklist;
    std::map<std::string, std::string> ja3_labels;
    std::vector<std::string> ja3_ports;
    int64_t ja3_max_bytes = 0;
    int64_t ja3_timeout_ms = 0;
    int64_t event_sample_n = 0;
    int64_t mesh_event_rate_limit_per_min = 0;
    int64_t mesh_event_burst = 0;
    int64_t mesh_peer_rate_limit_per_min = 0;  // accepted signals per delivering certificate
    int64_t mesh_peer_burst = 0;
    int64_t mesh_replay_window_s = 0;
    std::string mesh_data_classification;
    int64_t scan_ports = 0;
    int64_t scan_window_s = 0;
    std::optional<bool> strict_heartbeat_addr;  // absent or null means false (filled at load)
    int64_t trap_ban_hits = 0;
    int64_t trap_ban_window_s = 0;
    bool trap_close_banned = false;  // a ban closes the source's open trap connections
    bool operator==(const SecurityConfig&) const = default;
};

struct GeoPolicy {
    bool enabled = false;
    std::string mode;
    std::vector<std::string> countries;
    bool operator==(const GeoPolicy&) const = default;
};

struct Config {
    std::string node_name;
    std::string bind_ip;
    std::string web_port;
    std::string ui_mode;
    std::string mesh_port;
    std::string mesh_secret;
    std::vector<std::string> interfaces;
    std::map<std::string, TrapState> traps;  // key: port as decimal text
    std::string admin_token;
    int64_t max_trap_concurrency = 0;
    bool drop_privileges = false;
    std::string drop_user;
    std::string drop_group;
    bool trusted_network_sharing_enabled = false;
    bool trusted_mesh_network_enabled = false;
    std::string start_mode;       // enforcement mode at start: "TEST" (when empty), "ENFORCE", "LOCKDOWN"
    std::string events_max_age;   // duration text ("168h"); event retention by age off when empty
    int64_t events_max_rows = 0;  // event retention by count off when 0 or less
    MeshConfig mesh;
    ExchangeConfig exchange;
    SecurityConfig security;
    GeoPolicy geo_policy;
    // Prometheus exporter: "host:port" of a plain-HTTP /metrics listener; empty means off.
    // A non-loopback host is refused unless metrics_allow_remote is true.
    std::string metrics_listen;
    bool metrics_allow_remote = false;
    bool operator==(const Config&) const = default;

    // Values applied where they are used rather than at load.
    int64_t effectiveMaxTrapConcurrency() const { return max_trap_concurrency < 1 ? 2048 : max_trap_concurrency; }
    uint32_t effectiveEventSampleN() const {
        return security.event_sample_n < 1 ? 16u : static_cast<uint32_t>(security.event_sample_n);
    }
    int effectiveMeshPort() const;           // mesh_port parsed; 9000 when unparsable or 0
    bool allowlistBase() const { return security.allowlist_base.value_or(true); }
    bool strictHeartbeatAddr() const { return security.strict_heartbeat_addr.value_or(false); }
    bool uiIsTUI() const;
    // start_mode as a mode code (0 TEST, 1 ENFORCE, 2 LOCKDOWN); the load refuses other texts.
    int startModeCode() const;
    // events_max_age parsed; zero when retention by age is off.
    std::chrono::seconds eventsMaxAge() const;
};

// Parses an operator file's JSON text into a Config, strictly typed. Errors look like
// Go's encoding/json messages.
Result<Config> parseConfigJson(std::string_view text);

// The one in-memory configuration, shared by every task. Readers take an immutable snapshot
// (cheap: a shared pointer); writers copy, change and publish a new snapshot, so a reader
// never sees a half-written field. Writers are serialised among themselves.
class ConfigStore {
public:
    explicit ConfigStore(Config c = {}) : cur_(std::make_shared<const Config>(std::move(c))) {}

    std::shared_ptr<const Config> get() const {
        std::shared_lock lk(mu_);
        return cur_;
    }

    // Applies fn to a copy and publishes it. fn runs under the writer lock; keep it short.
    template <class Fn>
    void update(Fn&& fn) {
        std::lock_guard wl(writeMu_);
        auto next = std::make_shared<Config>(*get());
        fn(*next);
        std::unique_lock lk(mu_);
        cur_ = std::move(next);
    }

    void set(Config c) {
        std::lock_guard wl(writeMu_);
        auto next = std::make_shared<const Config>(std::move(c));
        std::unique_lock lk(mu_);
        cur_ = std::move(next);
    }

private:
    mutable std::shared_mutex mu_;
    std::mutex writeMu_;
    std::shared_ptr<const Config> cur_;
};

}  // namespace vg
