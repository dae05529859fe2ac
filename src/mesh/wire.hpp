// The mesh wire: the records peers exchange and every request and reply body, written with
// the exact encoder (compact, keys in wire order, the node's string escaping) and read
// strictly (unknown keys ignored, a wrong type is an error).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"
#include "util/error.hpp"

namespace vg {

class JsonWriter;

inline constexpr size_t kMeshBodyLimit = 65536;

struct PeerCapability {
    std::string schema_version;
    std::string node_id;
    std::string tenant_id;
    std::string cluster_id;
    bool trusted_network_sharing = false;
    std::string public_key;
    std::vector<std::string> capabilities;
    bool operator==(const PeerCapability&) const = default;
};

struct BanSignal {
    std::string schema_version;
    std::string event_id;
    std::string publisher_node_id;
    std::string published_at;
    std::string data_classification;
    std::string signature;
    PeerCapability capability;
    std::string ip;
    std::string reason;
    std::string ja4;
    std::string ja3;
    std::string target_ip;
    std::string target;
    std::string service;
    std::string category;
    std::string event_type;
    std::string interface;
    std::string payload;
    bool operator==(const BanSignal&) const = default;
};

struct HeartbeatStats {
    int64_t traps = 0;
    int64_t ifaces = 0;
    int64_t surface = 0;
    std::vector<std::string> ips;
    bool operator==(const HeartbeatStats&) const = default;
};

struct PeerStats {
    TimePoint LastSeen{};
    HeartbeatStats Stats;
};

// The zero time: what an absent or unparseable observed_at gives.
inline constexpr TimePoint kZeroTime{};

// --- writing -------------------------------------------------------------------------------
void writeCapability(JsonWriter& w, const PeerCapability& c);  // capabilities null when empty
void writeHeartbeatStats(JsonWriter& w, const HeartbeatStats& s);
// The BanSignal keys in the order both the wire form and the signed canonical form use,
// inside an object the caller has opened. The canonical form leaves the signature out and
// writes the capability normalised; the wire form writes both as they are.
void writeBanSignalFields(JsonWriter& w, const BanSignal& s, const PeerCapability& capability, bool withSignature);

std::string encodeCapability(const PeerCapability& c);
std::string encodeBanSignal(const BanSignal& s);
std::string encodeJoinRequest(const std::string& token, const std::string& addr, const PeerCapability& c);
std::string encodeHeartbeatRequest(const std::string& addr, const PeerCapability& c,
                                   const std::optional<HeartbeatStats>& stats);
std::string encodeBanRequest(const BanSignal& s, TimePoint observedAt);
// ttlSeconds is written only when above 0.
std::string encodeAllowRequest(const std::string& ip, TimePoint observedAt, const std::string& reason,
                               int64_t ttlSeconds);
// Reply bodies, without the trailing newline the server adds.
std::string encodePeerList(const std::vector<std::string>& peers);
std::string encodeHeartbeatReply(const std::map<std::string, TimePoint>& active);
std::string encodeStatusOK();

// --- reading -------------------------------------------------------------------------------
Status decodeCapability(const nlohmann::json& j, PeerCapability& out);
Status decodeHeartbeatStats(const nlohmann::json& j, HeartbeatStats& out);
Status decodeBanSignalFields(const nlohmann::json& j, BanSignal& out);

struct MeshJoinRequest {
    std::string token;
    std::string addr;
    PeerCapability capability;
};
struct MeshHeartbeatRequest {
    std::string addr;
    PeerCapability capability;
    std::optional<HeartbeatStats> stats;
};
struct MeshBanRequest {
    BanSignal signal;
    TimePoint observedAt = kZeroTime;
};
struct MeshAllowRequest {
    std::string ip;
    std::string reason;
    TimePoint observedAt = kZeroTime;
    int64_t ttlSeconds = 0;  // 0 when absent or not above 0
};

// Each fails on text that is not a JSON object or holds a listed key of the wrong type.
Result<MeshJoinRequest> decodeJoinRequest(std::string_view body);
Result<MeshHeartbeatRequest> decodeHeartbeatRequest(std::string_view body);
Result<MeshBanRequest> decodeBanRequest(std::string_view body);
Result<MeshAllowRequest> decodeAllowRequest(std::string_view body);
Result<BanSignal> decodeBanSignal(std::string_view body);
// {"peers": [...]}: the join and peer-list replies.
Result<std::vector<std::string>> decodePeerList(std::string_view body);

}  // namespace vg
