// The exchange sync worker: a first round shortly after start, then one round per pull
// interval with jitter, until the shutdown signal, which also cuts a call in progress short.
#pragma once

#include <chrono>
#include <functional>
#include <random>

#include "core/shutdown.hpp"
#include "exchange/exchange_client.hpp"

namespace vg {

class ExchangeSyncLoop {
public:
    // Delay before the next round given the configured interval; exchangePollDelay by default.
    using DelayFn = std::function<std::chrono::nanoseconds(std::chrono::seconds)>;

    ExchangeSyncLoop(ExchangeClient& client, NodeConfig& config,
                     std::chrono::nanoseconds firstDelay = std::chrono::seconds(10), DelayFn delay = {});

    // startExchangeSyncLoop: runs rounds on the calling thread until shutdown.
    void run(ShutdownSignal& shutdown);

private:
    ExchangeClient& client_;
    NodeConfig& config_;
    std::chrono::nanoseconds firstDelay_;
    DelayFn delay_;
    std::mt19937_64 rng_;
};

}  // namespace vg
