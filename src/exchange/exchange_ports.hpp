// What the exchange client needs from the rest of the node. The app implements it once at
// start: the trust layer applies remote bans, the allowlist protects addresses, the ban engine
// knows the enforcement mode and the identity knows the cluster.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vg {

class ExchangeNodePort {
public:
    virtual ~ExchangeNodePort() = default;

    // Applies an accepted feed record as a remote ban lasting ttl (the trust layer's
    // applyRemoteBanWithTTL). Called on the sync worker; must not wait on the network.
    virtual void applyRemoteBanWithTTL(const std::string& ip, const std::string& reason,
                                       const std::vector<std::string>& sources, const std::string& ja4,
                                       const std::string& ja3, std::chrono::seconds ttl,
                                       const std::string& category) = 0;

    // True for an address the node must never ban from outside (the allowlist, isWhitelisted).
    virtual bool isProtectedAddress(const std::string& ip) = 0;

    // The current enforcement mode code (0 TEST, 1 ENFORCE, 2 LOCKDOWN); sets the ttl of
    // records that carry none usable.
    virtual int enforcementMode() = 0;

    // The node's own cluster ID, possibly empty.
    virtual std::string clusterID() = 0;
};

}  // namespace vg
