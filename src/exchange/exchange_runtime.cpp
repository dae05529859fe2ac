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
    workers.start("exchange-sync", [this, &shutdown] { loop_->run(shutdown); });
}

void ExchangeRuntime::publishCorvaneBanAsync(const ExchangeBanFacts& ban) {
    // Checked here as well as in the task: with publishing off, a burst of bans must cost no
    // threads and log nothing.
    if (const auto cfg = config_.get(); !exchangeEnabled(*cfg) || !cfg->exchange.push_local_bans) return;
    {
        std::lock_guard lk(publishMu_);
        if (stopped_) return;
        if (publishing_ >= kMaxPublishTasks) {
            logf("[CORVANE] Publish failed ip={} err={}", ban.ip, "too many publications in flight");
            return;
        }
        ++publishing_;
    }
    std::thread([this, ban] {
        client_.publishCorvaneBan(ban);
        std::lock_guard lk(publishMu_);
        --publishing_;
        publishDone_.notify_all();
    }).detach();
}

void ExchangeRuntime::stop(std::chrono::milliseconds grace) {
    client_.cancel();
    std::unique_lock lk(publishMu_);
    stopped_ = true;
    publishDone_.wait_for(lk, grace, [this] { return publishing_ == 0; });
}

Status ExchangeRuntime::provisionExchangeCredentials(const ExchangeNodeIdentity& id, const ExchangeProvisioning& how) {
    return vg::provisionExchangeCredentials(config_, status_, id, clock_, how);
}

}  // namespace vg
