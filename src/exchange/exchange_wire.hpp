// Records on the exchange wire (lower camel case keys) and their strict decoders/encoders.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "detect/ban_ports.hpp"
#include "util/error.hpp"

namespace vg {

struct exchangeRegisterResponse {
    std::string node_id;
    std::string tenant_id;
    std::string api_base_url;
    std::string secret;
};

struct exchangeConfigResponse {
    std::string tenantId;
    bool sharingEnabled = false;
    bool exchangeKillSwitch = false;
    int64_t syncWindowSeconds = 0;
};

struct exchangeFeedRecord {
    std::string id;
    std::string attackerIp;
    std::string ja4;
    std::string ja3Legacy;
    std::string clusterId;
    std::string attackType;
    std::string protocol;
    int64_t port = 0;
    std::string service;
    double confidence = 0;
    std::string reason;
    int64_t ttl = 0;
    std::string status;
    std::string publisher;
};

struct exchangeFeedResponse {
    std::string cursor;
    int64_t syncWindowSeconds = 0;
    std::vector<exchangeFeedRecord> localNodeAttacks;
    std::vector<exchangeFeedRecord> connectedMeshAttacks;
    std::vector<exchangeFeedRecord> mergedFeed;
};

// Strict: a wrong type anywhere (a fraction for an integer included) fails the whole answer;
// absent keys and nulls keep their defaults.
Result<exchangeRegisterResponse> decodeExchangeRegisterResponse(std::string_view body);
Result<exchangeConfigResponse> decodeExchangeConfigResponse(std::string_view body);
Result<exchangeFeedResponse> decodeExchangeFeedResponse(std::string_view body);

// The registration (and bootstrap) request body.
struct exchangeRegisterRequest {
    std::string id;
    std::string nodeName;
    std::string clusterId;
    std::string enrollToken;
    std::string publicKey;  // standard base64
    std::string softwareVersion;
    int64_t trustLevel = 75;
};
// tokenKey names the proof field: "enrollToken" for registration, "bootstrapToken" otherwise.
std::string encodeExchangeRegisterRequest(const exchangeRegisterRequest& r, std::string_view tokenKey = "enrollToken");

// The publish body of a local ban; unixNanos makes the record ID.
std::string encodeExchangePublishBody(const ExchangeBanFacts& ban, int64_t unixNanos);

}  // namespace vg
