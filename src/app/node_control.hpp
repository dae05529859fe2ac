// The node's operator interface: every console operation mapped onto the subsystem that owns
// it. Built once by the node after the subsystems exist; the mesh and exchange ports are the
// null ones until those modules run.
#pragma once

#include "control/operator_control.hpp"
#include "core/node_config.hpp"
#include "detect/allowlist.hpp"
#include "detect/ban_engine.hpp"
#include "detect/enforcement_mode.hpp"
#include "detect/event_pipeline.hpp"
#include "kernel/kernel_filter.hpp"
#include "mesh/cluster_id.hpp"
#include "store/ban_rows.hpp"
#include "traps/trap_manager.hpp"

namespace vg {

// Non-owning references to every subsystem the console can reach. NodeControl stores the
// references themselves, so each referenced object must outlive the NodeControl built from them.
struct NodeParts {
    NodeConfig& config;
    ClusterIdStore& cluster;
    const Clock& clock;
    EnforcementMode& mode;
    Allowlist& allowlist;
    BanEngine& bans;
    BanRowQueue& banRows;
    EventPipeline& pipeline;
    KernelFilter& kernel;
    TrapManager& traps;
    // Bound when the parts are built and never rebound, being references; mesh() and exchange()
    // hand out exactly these objects.
    MeshControl& mesh;
    ExchangeControl& exchange;
};

// Holds nothing but the NodeParts references. Because those members are references, the class can
// be copy-constructed but not copy-assigned.
class NodeControl final : public OperatorControl {
public:
    // Moving a struct of references copies the references; no subsystem is moved or copied.
    explicit NodeControl(NodeParts parts) : p_(std::move(parts)) {}

    std::vector<Event> snapshotEvents(long limit) const override;
    size_t eventCount() const override;
    uint64_t droppedTelemetry() const override;
    uint64_t droppedDB() const override;

    std::map<std::string, BanTime> banList(const std::function<bool(const std::string&)>& keep) override;
    std::map<std::string, BanTime> banSnapshot() const override;
    size_t banCount() const override;
    std::optional<BanMeta> banMetaFor(const std::string& ip) const override;
    std::set<std::string> bansNotInKernel() const override;
    void triggerBan(const BanRequest& req) override;
    BanTime extendBan(const std::string& ip, BanTime wanted) override;
    void releaseBan(const std::string& ip) override;
    std::string banSourceForIP(std::string_view ip) const override;
    size_t remoteBanCount() const override;
    uint64_t localThreats() const override;
    int mode() const override;
    void setMode(int mode) override;

    bool hasAllowOverride(const std::string& ip) const override;
    void allowIP(const std::string& ip, const std::string& reason, std::chrono::seconds ttl, bool broadcast) override;

    void addTrustedPeerIP(const std::string& ip) override;
    void removeTrustedPeerIP(const std::string& ip) override;
    void applyAllowlist(const std::vector<std::string>& base, const std::vector<std::string>& trustedPeers,
                        const std::vector<std::string>& whitelist) override;

    Status applyInterfaceMode(const std::string& name, const std::string& mode) override;
    std::string ifaceMode(const std::string& name) const override;
    Result<std::vector<HostIfaceEntry>> listInterfaces() const override;
    int64_t activeFilterInterfaces() const override;
    std::string advertiseAddr() const override;

    std::map<std::string, TrapRunState> trapStatus() const override;
    void startTrap(const std::string& port) override;
    void stopTrap(const std::string& port) override;
    void armWatchdog(const std::string& port, bool on) override;

    bool saveConfig() override;
    Status persistInterfaceSelection(const std::string& name, bool on) override;
    std::string clusterId() const override;

    // Console routes reach the mesh and exchange through these accessors; the const overloads give
    // read-only access to the same objects.
    MeshControl& mesh() override { return p_.mesh; }
    const MeshControl& mesh() const override { return p_.mesh; }
    ExchangeControl& exchange() override { return p_.exchange; }
    const ExchangeControl& exchange() const override { return p_.exchange; }

private:
    NodeParts p_;
};

}  // namespace vg
