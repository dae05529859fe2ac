// The console's security settings (scan thresholds, allowlists, trusted clusters and mesh
// networks, sharing switches) as read by GET /api/security and changed by its POST, and the
// pure pieces of the mesh-membership handlers: allowlist entry normalisation and the join
// invitation's lifetime and texts.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "util/error.hpp"

namespace vg::console {

// The ranges of the base allowlist, in order.
const std::vector<std::string>& baseAllowlistRanges();

// Each entry trimmed, empty ones skipped; a bare address becomes address/32 (IPv4, also when
// written IPv4-mapped) or canonical-IPv6/128; a range is kept as written once it parses.
// Later duplicates dropped, order kept. Errors: "invalid IP: <entry>", "invalid CIDR: <entry>".
Result<std::vector<std::string>> normalizeTrustedCIDRs(const std::vector<std::string>& list);

// securitySettings as a request carries it. A key the request leaves out reads as zero, false
// or empty: a client sends the complete settings.
struct SecuritySettings {
    int64_t scan_ports = 0;
    int64_t scan_window_s = 0;
    bool allowlist_base = false;
    std::vector<std::string> trusted_peers;
    std::vector<std::string> whitelist;
    std::vector<std::string> exchange_trusted_clusters;
    std::vector<TrustedMeshNetwork> trusted_mesh_networks;
    bool trusted_network_sharing_enabled = false;
    bool trusted_mesh_network_enabled = false;
};

// Strict typed read of a request body object; read-only keys and unknown keys are ignored.
Result<SecuritySettings> decodeSecuritySettings(const nlohmann::json& body);

// Values of the GET answer that the configuration does not hold.
struct SecurityReadOnly {
    std::string knownClustersJson = "[]";  // list of exchangeClusterView
    bool exchangeConnected = false;
    std::string clusterId;
};

// The GET answer: securitySettings with keys in order; trusted_peers and whitelist are null
// when the configuration holds none.
std::string securitySettingsJson(const Config& cfg, const SecurityReadOnly& ro);

// What a security change needs besides the configuration itself. Implemented where the
// allowlist, the kernel filter, the federation switches and the runtime state live.
class SecurityPorts {
public:
    virtual ~SecurityPorts() = default;
    // Obtains exchange credentials and stores them in the configuration (sharing switched on
    // before the node is registered). The error text follows "corvane bootstrap failed: ".
    virtual Status bootstrapExchange() = 0;
    virtual void setTrustedNetworkSharing(bool enabled) = 0;
    virtual void setTrustedMeshNetwork(bool enabled) = 0;
    // Rebuilds the base allowlist from `base`, refreshes the trusted-peer and whitelist ranges
    // and pushes the allowlist into the packet filter.
    virtual void applyAllowlist(const std::vector<std::string>& base, const std::vector<std::string>& trustedPeers,
                                const std::vector<std::string>& whitelist) = 0;
    virtual bool saveConfig() = 0;
};

// HTTP status and plain-text message of a refused change; status 200 when it was applied.
struct SecurityOutcome {
    int status = 200;
    std::string message;
};

// The POST's steps in order; each failure answers at once. A failure before the configuration
// is touched changes nothing; a failed exchange bootstrap leaves the new values in memory,
// unsaved.
SecurityOutcome applySecuritySettings(const SecuritySettings& req, ConfigStore& config, SecurityPorts& ports);

// Join invitations: 30 minutes when absent, zero or negative, otherwise the request capped at
// 24 hours.
std::chrono::minutes inviteLifetime(std::optional<int64_t> ttlMinutes);

struct InviteTexts {
    std::string peer;        // advertised address, with ":" + mesh port when it has no port
    std::string join_url;    // "" when the node advertises no address
    std::string join_cmd;
    std::string remote_curl; // names the other node's admin token only as a placeholder
};
InviteTexts inviteTexts(std::string_view token, std::string_view advertised, std::string_view meshPort,
                        std::string_view bindIp, std::string_view webPort);

}  // namespace vg::console
