// One HTTP exchange with the exchange service over libcurl. Each call uses a fresh handle, so
// no connection outlives it. Runs on the calling thread (the sync worker or a publish task,
// never the I/O runtime); blocking for at most the limits below.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exchange/exchange_signing.hpp"
#include "util/error.hpp"

namespace vg {

struct ExchangeHttpSettings {
    std::chrono::milliseconds connect{10'000};  // TCP connect and TLS handshake
    std::chrono::milliseconds total{15'000};    // connect, send, headers and body
    size_t maxBody = 4 << 20;                   // an answer above this is a read failure
    // A PEM bundle trusted instead of the system store; empty in the node (tests point it at
    // their own CA).
    std::string caFile;
};

struct ExchangeHttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // written as given
    std::string body;
};

struct ExchangeHttpOutcome {
    int status = 0;           // 0 when no answer arrived
    ExchangeHeaders headers;  // lower-case names
    std::string body;
    // Set on failure: with status 0 the transport failed; otherwise reading the answer did.
    std::optional<Error> error;
};

// Proxy from the environment (libcurl's http_proxy / https_proxy / no_proxy), HTTP/1.1, the
// system trust store with host-name checks, TCP keep-alive every 30 s, redirects followed to
// https only. `abort`, when given and set, ends a call in progress within about a second.
ExchangeHttpOutcome exchangeHttpCall(const ExchangeHttpRequest& req, const ExchangeHttpSettings& limits = {},
                                     const std::atomic<bool>* abort = nullptr);

}  // namespace vg
