// The threat-exchange client as the node runs it: the port through which feed records become
// the ban engine's remote bans (never the trust layer's: the exchange is no peer), and the console's ExchangeControl over the exchange runtime (status, sync
// worker, publication of local bans, credential provisioning).
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/node_config.hpp"
#include "core/shutdown.hpp"
#include "core/workers.hpp"
#include "detect/ban_engine.hpp"
#include "detect/enforcement_mode.hpp"
#include "exchange/exchange_control.hpp"
#include "exchange/exchange_ports.hpp"
#include "exchange/exchange_runtime.hpp"
#include "mesh/cluster_id.hpp"
#include "mesh/identity.hpp"

namespace vg {

struct ExchangeNodeParts {
    NodeConfig& config;
    ClusterIdStore& cluster;
    EnforcementMode& mode;
    // Feed records become its remote bans (origin Exchange); its isProtectedAddress is the one
    // rule for what outside reports may never ban.
    BanEngine& bans;
    const Clock& clock;
};

class NodeExchangePort final : public ExchangeNodePort {
public:
    explicit NodeExchangePort(ExchangeNodeParts parts) : p_(parts) {}

    void applyRemoteBanWithTTL(const std::string& ip, const std::string& reason,
                               const std::vector<std::string>& sources, const std::string& ja4, const std::string& ja3,
                               std::chrono::seconds ttl, const std::string& category) override;
    bool isProtectedAddress(const std::string& ip) override;
    int enforcementMode() override;
    std::string clusterID() override;

private:
    ExchangeNodeParts p_;
};

class NodeExchange final : public ExchangeControl {
public:
    explicit NodeExchange(ExchangeNodeParts parts, ExchangeHttpSettings http = {});
    ~NodeExchange() override { stop(); }

    // Where provisioning reads the node's identity (the mesh module's, set before start).
    void setIdentitySource(std::function<NodeIdentityState()> identity) { identity_ = std::move(identity); }

    // The sync worker (first round 10 s after start).
    void start(WorkerGroup& workers, ShutdownSignal& shutdown);
    // The ban engine's publish hook; returns at once.
    void publish(const ExchangeBanFacts& ban) { runtime_.publishCorvaneBanAsync(ban); }
    // Cuts calls in progress short and waits briefly for publications; idempotent.
    void stop();

    ExchangeHealth health() const override;
    Status bootstrapExchange() override;

    const ExchangeRuntime& runtime() const { return runtime_; }

private:
    Result<ExchangeNodeIdentity> provisioningIdentity() const;

    ExchangeNodeParts parts_;
    NodeExchangePort port_;
    ExchangeRuntime runtime_;
    std::function<NodeIdentityState()> identity_;
    std::atomic<bool> stopped_{false};
};

}  // namespace vg
