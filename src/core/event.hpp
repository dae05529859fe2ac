// One observation: a kernel packet report, a trap touch or intelligence from a peer.
// Events travel by value through the queues. Field names are the JSON keys, in order.
#pragma once

#include <cstdint>
#include <string>

namespace vg {

struct Event {
    std::string timestamp;  // RFC 3339, whole seconds, local offset
    std::string attacker;
    std::string target_ip;
    std::string target;
    std::string service;
    std::string node;
    std::string type;       // "XDP", "XDP_DROP", "TRAP", "MESH_INTEL", ...
    std::string payload;
    double entropy = 0;
    std::string interface;  // "xdp" or "trap"
    std::string ja4;
    std::string ja3;
    std::string tls_fingerprint_family;
    std::string tls_fingerprint_version;
    int64_t tls_fingerprint_confidence = 0;
    // A report received from a mesh peer: kept, shown and stored, never analysed (only the
    // trust layer may ban on it). Not serialised: it is not one of the event's keys.
    bool remoteReport = false;
    bool operator==(const Event&) const = default;
};

}  // namespace vg
