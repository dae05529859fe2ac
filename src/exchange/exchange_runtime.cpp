/*
 * Runs the exchange subsystem's threads: the sync worker on the app's worker group and detached
 * publish tasks. publishCorvaneBanAsync and publishLoop share a mutex-guarded count of running
 * tasks and a bounded queue of waiting bans; stop sets the stopped flag, clears the queue and
 * waits, up to its grace, for that count to reach zero. startExchangeSyncLoop ties the shutdown
 * signal to cancelling the client's calls.
 */
#include "exchange/exchange_runtime.hpp"

#include <thread>

#include "core/log.hpp"

namespace vg {

ExchangeRuntime::ExchangeRuntime(NodeConfig& config, ExchangeNodePort& node, const Clock& clock,
                                 ExchangeHttpSettings http)
    : config_(config), clock_(clock), status_(clock), client_(config, status_, node, clock, std::move(http)) {}

void ExchangeRuntime::startExchangeSyncLoop(WorkerGroup& workers, ShutdownSignal& shutdown,
                                            std::chrono::nanoseconds firstDelay) {
    loop_ = std::make_unique<ExchangeSyncLoop>(client_, config_, firstDelay);
    shutdown.onTrigger([this] { client_.cancel(); });
    // shutdown is captured by reference, so it must outlive the worker.
    workers.start("exchange-sync", [this, &shutdown] { loop_->run(shutdown); });
}

void ExchangeRuntime::publishCorvaneBanAsync(const ExchangeBanFacts& ban) {
    // Checked here as well as in the task: with publishing off, a burst of bans must cost no
    // threads and log nothing.
    if (const auto cfg = config_.get(); !exchangeEnabled(*cfg) || !cfg->exchange.push_local_bans) return;
    {
        std::lock_guard lk(publishMu_);
        if (stopped_) return;
        // Example with 16 tasks running: the next ban is queued; once 1024 wait, further bans are
        // dropped.
        if (publishing_ >= kMaxPublishTasks) {
            if (waiting_.size() < kMaxQueuedPublications) {
                waiting_.push_back(ban);
                return;
            }
            ++publishDropped_;
            ++dropsSinceLog_;
            const TimePoint now = clock_.now();
            // The first drop always logs, since lastDropLog_ starts unset; later ones log at most
            // once a minute, each line carrying the drops since the previous one.
            if (lastDropLog_ == TimePoint{} || now - lastDropLog_ >= std::chrono::minutes(1)) {
                logf("[CORVANE] Publish failed ip={} err=publish queue full ({} dropped)", ban.ip,
                     dropsSinceLog_);
                lastDropLog_ = now;
                dropsSinceLog_ = 0;
            }
            return;
        }
        // The slot is taken under the lock before the thread starts, so concurrent callers cannot
        // exceed the task limit.
        ++publishing_;
    }
    // Detached: stop waits on publishing_ reaching zero rather than joining.
    std::thread([this, ban] { publishLoop(ban); }).detach();
}

// One publish task: its own ban, then whatever waits in the queue, until the queue is empty.
void ExchangeRuntime::publishLoop(ExchangeBanFacts ban) {
    for (;;) {
        // Runs without the lock, so other callers can queue while this call waits on the network.
        client_.publishCorvaneBan(ban);
        std::lock_guard lk(publishMu_);
        // After stop the task leaves without touching the queue; the decrement and notify wake
        // stop's wait.
        if (stopped_ || waiting_.empty()) {
            --publishing_;
            publishDone_.notify_all();
            return;
        }
        ban = std::move(waiting_.front());
        waiting_.pop_front();
    }
}

void ExchangeRuntime::stop(std::chrono::milliseconds grace) {
    client_.cancel();
    std::unique_lock lk(publishMu_);
    stopped_ = true;
    waiting_.clear();
    // Returns after grace even if tasks are still running.
    publishDone_.wait_for(lk, grace, [this] { return publishing_ == 0; });
}

Status ExchangeRuntime::provisionExchangeCredentials(const ExchangeNodeIdentity& id, const ExchangeProvisioning& how) {
    return vg::provisionExchangeCredentials(config_, status_, id, clock_, how);
}

}  // namespace vg
