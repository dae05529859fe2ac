// The trust layer's view of the node: remote bans reach the ban engine's tables, the
// fingerprint blocklists, the kernel map and the consoles through here, one subsystem (and at
// most one of its locks) per call.
#pragma once

#include <chrono>
#include <mutex>
#include <set>

#include "console/live_feed.hpp"
#include "core/node_config.hpp"
#include "detect/allowlist.hpp"
#include "detect/ban_engine.hpp"
#include "detect/fingerprint_blocklists.hpp"
#include "kernel/kernel_filter.hpp"
#include "mesh/mesh_control.hpp"
#include "mesh/trust.hpp"

namespace vg {

struct TrustPortParts {
    NodeConfig& config;
    const Clock& clock;
    Allowlist& allowlist;
    BanEngine& bans;
    FingerprintBlocklists& blocklists;
    KernelFilter& kernel;
    console::LiveFeed& feed;
    // The mesh port; its peers decide activeMeshPeers. Set before the mesh starts.
    MeshControl* mesh = nullptr;
};

class NodeTrustPort final : public TrustNodePort {
public:
    explicit NodeTrustPort(TrustPortParts parts) : p_(parts) {}
    void setMesh(MeshControl& mesh) { p_.mesh = &mesh; }

    bool isProtectedAddress(const std::string& ip) override;
    void setRemoteBan(const std::string& ip, BanTime expiry, const std::set<std::string>& sources) override;
    void setBanExpiry(const std::string& ip, BanTime expiry) override;
    void setBanMeta(const std::string& ip, const BanMeta& meta) override;
    void addJA4Blacklist(const std::string& ja4, std::chrono::seconds ttl) override;
    void addJA3Blacklist(const std::string& ja3, std::chrono::seconds ttl) override;
    void banIP(const std::string& ip) override;
    void broadcastBans() override;
    void allowIP(const std::string& ip, const std::string& reason, std::chrono::seconds ttl) override;
    std::vector<std::string> activeMeshPeers() override;
    bool saveConfig() override;
    std::string advertisedAddr() override;

private:
    // The host's own addresses as normalised keys, re-read at most once a second: listing the
    // interfaces costs about 0.1 ms, and a feed page or a burst of reports asks per address.
    bool isOwnAddress(const std::string& key);

    TrustPortParts p_;
    std::mutex ownMu_;
    std::set<std::string> ownKeys_;
    std::chrono::steady_clock::time_point ownReadAt_{};
};

}  // namespace vg
