/*
 * Runs the exchange sync worker. The constructor fills in a default jittered delay when none is
 * given. run waits firstDelay_, does one sync round, then waits delay_(interval) before each next
 * round, stopping once the shutdown signal fires.
 */
#include "exchange/exchange_sync.hpp"

#include "exchange/exchange_rules.hpp"

namespace vg {

ExchangeSyncLoop::ExchangeSyncLoop(ExchangeClient& client, NodeConfig& config, std::chrono::nanoseconds firstDelay,
                                   DelayFn delay)
    : client_(client), config_(config), firstDelay_(firstDelay), delay_(std::move(delay)), rng_(std::random_device{}()) {
    // The default draws its jitter from rng_, which is seeded once per loop from
    // std::random_device.
    if (!delay_) delay_ = [this](std::chrono::seconds base) { return exchangePollDelay(base, rng_); };
}

void ExchangeSyncLoop::run(ShutdownSignal& shutdown) {
    shutdown.onTrigger([&client = client_] { client.cancel(); });
    // The interval is read once, as configured at start.
    const int64_t configured = config_.get()->exchange.pull_interval_s;
    // A zero or negative configured interval falls back to 300 s.
    const std::chrono::seconds interval(configured > 0 ? configured : 300);
    std::chrono::nanoseconds wait = firstDelay_;
    while (!shutdown.waitFor(wait)) {
        client_.syncCorvaneExchange();
        wait = delay_(interval);
    }
}

}  // namespace vg
