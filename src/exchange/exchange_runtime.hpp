// The exchange subsystem as the app wires it: one object owning the status record, the client
// and the sync worker, with the calls the consoles, the ban engine's publish hook and the
// health view need. Created once at start-up; stop() before the objects it references go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "core/shutdown.hpp"
#include "core/workers.hpp"
#include "exchange/exchange_client.hpp"
#include "exchange/exchange_register.hpp"
#include "exchange/exchange_status.hpp"
#include "exchange/exchange_sync.hpp"

namespace vg {

class ExchangeRuntime {
public:
    ExchangeRuntime(NodeConfig& config, ExchangeNodePort& node, const Clock& clock, ExchangeHttpSettings http = {});
    ~ExchangeRuntime() { stop(); }

    // Starts the sync worker (first round after firstDelay) on the worker group.
    void startExchangeSyncLoop(WorkerGroup& workers, ShutdownSignal& shutdown,
                               std::chrono::nanoseconds firstDelay = std::chrono::seconds(10));

    // The ban engine's publish hook: returns at once; the publication runs on a short task of
    // its own. At most kMaxPublishTasks run together, so a dead service can never pile up
    // threads; bans beyond that wait in a queue of kMaxQueuedPublications and are published
    // as tasks finish. A ban arriving at a full queue is dropped, counted and logged (at
    // most once a minute).
    static constexpr int kMaxPublishTasks = 16;
    static constexpr size_t kMaxQueuedPublications = 1024;
    void publishCorvaneBanAsync(const ExchangeBanFacts& ban);
    // Publications dropped at a full queue since start.
    uint64_t publicationsDropped() const { return publishDropped_; }

    // Cancels calls in progress and waits (bounded) for publish tasks to finish.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

    ExchangeStatusSnapshot exchangeStatusSnapshot() const { return status_.exchangeStatusSnapshot(); }
    std::vector<exchangeClusterView> exchangeClusterSnapshot() const { return client_.exchangeClusterSnapshot(); }
    bool exchangeConnected() const { return client_.exchangeConnected(); }
    // The console's sharing switch: provision credentials when the node holds none.
    Status provisionExchangeCredentials(const ExchangeNodeIdentity& id, const ExchangeProvisioning& how = {});

    ExchangeClient& client() { return client_; }
    const ExchangeClient& client() const { return client_; }
    const ExchangeStatus& status() const { return status_; }

private:
    NodeConfig& config_;
    const Clock& clock_;
    ExchangeStatus status_;
    ExchangeClient client_;
    std::unique_ptr<ExchangeSyncLoop> loop_;
    void publishLoop(ExchangeBanFacts ban);

    std::mutex publishMu_;
    std::condition_variable publishDone_;
    int publishing_ = 0;                    // tasks running, guarded by publishMu_
    std::deque<ExchangeBanFacts> waiting_;  // guarded by publishMu_
    TimePoint lastDropLog_{};               // guarded by publishMu_
    uint64_t dropsSinceLog_ = 0;            // guarded by publishMu_
    std::atomic<uint64_t> publishDropped_{0};
    bool stopped_ = false;
};

}  // namespace vg
