// The trust layer's view of the node: remote bans and allow overrides are ban-engine
// operations; the port adds only what trust needs besides (live peers, saving).
#pragma once

#include "core/node_config.hpp"
#include "detect/ban_engine.hpp"
#include "kernel/kernel_filter.hpp"
#include "mesh/mesh_control.hpp"
#include "mesh/trust.hpp"

namespace vg {

struct TrustPortParts {
    NodeConfig& config;
    BanEngine& bans;
    KernelFilter& kernel;  // the advertised address
    // The mesh port; its peers decide activeMeshPeers. Set before the mesh starts.
    MeshControl* mesh = nullptr;
};

class NodeTrustPort final : public TrustNodePort {
public:
    explicit NodeTrustPort(TrustPortParts parts) : p_(parts) {}
    void setMesh(MeshControl& mesh) { p_.mesh = &mesh; }

    bool isProtectedAddress(const std::string& ip) override { return p_.bans.isProtectedAddress(ip); }
    RemoteBanOutcome applyRemoteBan(const RemoteBanRequest& req) override { return p_.bans.applyRemoteBan(req); }
    void allowIP(const std::string& ip, const std::string& reason, std::chrono::seconds ttl) override {
        p_.bans.applyAllowOverride(ip, reason, ttl);
    }
    std::vector<std::string> activeMeshPeers() override;
    bool saveConfig() override { return p_.config.saveConfig(); }
    std::string advertisedAddr() override;

private:
    TrustPortParts p_;
};

}  // namespace vg
