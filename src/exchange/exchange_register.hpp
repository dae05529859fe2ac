// Obtaining exchange credentials: registration with an enrolment token (the one-shot command)
// and machine provisioning with the operator's bootstrap token (the console's sharing switch).
// Both store the credentials in the configuration and save the private runtime state.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/node_config.hpp"
#include "exchange/exchange_http.hpp"
#include "exchange/exchange_status.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

namespace vg {

// Who the node is, as the service learns it at registration.
struct ExchangeNodeIdentity {
    std::string nodeId;
    std::string nodeName;
    std::string clusterId;
    Bytes publicKey;  // 32-byte Ed25519 public key
};

// Path of the provisioning call; the service answers it as it answers registration.
inline constexpr const char* kExchangeBootstrapPath = "/api/vg/bootstrap";

Status registerWithExchange(NodeConfig& config, ExchangeStatus& status, const ExchangeNodeIdentity& id,
                            const std::string& baseURL, const std::string& enrollToken, const Clock& clock,
                            const ExchangeHttpSettings& limits = {});

struct ExchangeProvisioning {
    EnvLookup env = processEnv();
    // Pause between attempts on one address; replaceable in tests.
    std::function<void(std::chrono::milliseconds)> pause;
    ExchangeHttpSettings limits;
};

// Tries base_url, $VG_CORVANE_URL, exchange.default_base_url and exchange.service_url in that
// order (blank ones and repeats skipped), up to three attempts each on transport failures.
Status provisionExchangeCredentials(NodeConfig& config, ExchangeStatus& status, const ExchangeNodeIdentity& id,
                                    const Clock& clock, const ExchangeProvisioning& how = {});

}  // namespace vg
