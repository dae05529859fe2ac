// The signed exchange client: every call after registration, the sync round, the feed
// application and the publishing of local bans. One instance per process (made by the app);
// thread-safe: the sync worker and publish tasks call it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>

#include "core/node_config.hpp"
#include "detect/ban_ports.hpp"
#include "exchange/exchange_http.hpp"
#include "exchange/exchange_ports.hpp"
#include "exchange/exchange_status.hpp"
#include "exchange/exchange_wire.hpp"
#include "util/clock.hpp"

namespace vg {

struct ExchangeResponse {
    std::string body;
    int status = 0;
    Status error;
};

// The three switches that allow signed traffic: integration on, node-wide sharing on, and
// credentials present.
bool exchangeEnabled(const Config& c);

class ExchangeClient {
public:
    ExchangeClient(NodeConfig& config, ExchangeStatus& status, ExchangeNodePort& node, const Clock& clock,
                   ExchangeHttpSettings limits = {})
        : config_(config), status_(status), node_(node), clock_(clock), limits_(limits) {}

    // Signs and sends one call, verifies the answer before its status is looked at. An answer
    // that fails verification yields no body.
    ExchangeResponse doExchangeRequest(const std::string& method, const std::string& path, const std::string& body);

    Status pushExchangeHeartbeat();
    Result<exchangeConfigResponse> pullExchangeConfig();
    // Pulls one page of the feed and applies the accepted records; the cursor moves only after
    // an answer that verified and decoded.
    Status pullExchangeFeed();
    // One sync round; its outcome is the status text.
    void syncCorvaneExchange();

    bool shouldApplyExchangeRecord(const exchangeFeedRecord& r);

    // Publishes a local ban (synchronously; the ban engine's hook runs this on a task of its own).
    void publishCorvaneBan(const ExchangeBanFacts& ban);

    // Heard from the service recently enough to call it connected.
    bool exchangeConnected() const;
    std::vector<exchangeClusterView> exchangeClusterSnapshot() const;

    // Feed records since start: applied as bans, and skipped by shouldApplyExchangeRecord.
    uint64_t recordsApplied() const { return recordsApplied_; }
    uint64_t recordsRefused() const { return recordsRefused_; }

    // Ends calls in progress and refuses new ones (shutdown).
    void cancel() { cancelled_ = true; }

    ExchangeStatus& status() { return status_; }

private:
    NodeConfig& config_;
    ExchangeStatus& status_;
    ExchangeNodePort& node_;
    const Clock& clock_;
    ExchangeHttpSettings limits_;
    std::atomic<bool> cancelled_{false};
    std::atomic<uint64_t> recordsApplied_{0};
    std::atomic<uint64_t> recordsRefused_{0};
};

}  // namespace vg
