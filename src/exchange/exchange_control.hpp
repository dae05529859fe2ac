// ExchangeControl: the one port through which the rest of the node reaches the threat
// exchange client (status for the consoles today; registration and sync controls later).
// NullExchangeControl answers as a node whose exchange is not configured.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"

namespace vg {

// The exchange's part of the console's health answer.
struct ExchangeHealth {
    bool configured = false;
    bool connected = false;
    std::vector<std::string> trustedClusters;
    std::string knownClustersJson = "null";  // list of exchangeClusterView
    std::string status;
    std::string lastPush, lastPull, lastHeartbeat;
};

class ExchangeControl {
public:
    virtual ~ExchangeControl() = default;
    virtual ExchangeHealth health() const = 0;
    // Obtains and stores exchange credentials when the node holds none (the console's sharing
    // switch). The error text follows "corvane bootstrap failed: ".
    virtual Status bootstrapExchange() = 0;
};

class NullExchangeControl final : public ExchangeControl {
public:
    ExchangeHealth health() const override { return {}; }
    Status bootstrapExchange() override { return Error{"exchange client not running"}; }
};

}  // namespace vg
