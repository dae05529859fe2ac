// Blocklists of TLS fingerprints (JA4 texts and JA3 keys), each entry with an expiry, plus
// the last fingerprints seen per source address and the operator's labels.
//
// A fingerprint outlives an address: the ban engine lists the fingerprints of every address
// it bans for as long as the ban lasts, and the pipeline bans any address that shows one.
//
// Thread safety: each table has its own mutex, held for one probe, one write or one sweep
// pass; no two are ever held together, so any operation may be called from any task.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/config.hpp"
#include "detect/ban_types.hpp"
#include "detect/enforcement_mode.hpp"
#include "detect/recent_table.hpp"
#include "util/clock.hpp"

namespace vg {

class ShutdownSignal;

class FingerprintBlocklists {
public:
    FingerprintBlocklists(ConfigStore& config, const Clock& clock, const EnforcementMode& mode);

    // Rebuild the lists from the configuration; configured entries last 3650 days.
    void seedJA4BlacklistFromConfig();
    void seedJA3BlacklistFromConfig();

    // List v until now + ttl (ttl <= 0: the mode's default). An existing entry is
    // overwritten, also one that would have lasted longer.
    void addJA4Blacklist(std::string_view v, std::chrono::seconds ttl);
    void addJA3Blacklist(std::string_view v, std::chrono::seconds ttl);

    // Listed while an entry exists and now is before its expiry (unswept entries count
    // as not listed once expired).
    bool isJA4Blacklisted(std::string_view v) const;
    bool isJA3Blacklisted(std::string_view v) const;

    // Latest fingerprints are kept for at most this many addresses per kind (the least recently
    // seen give way) and for this long without a new sighting (pruned by sweepExpired).
    static constexpr size_t kLastFingerprintAddresses = 16384;
    static constexpr std::chrono::hours kLastFingerprintAge{24};

    // Record the latest fingerprint of a source. Both arguments are already in key form
    // (normalised address, normalised JA4 / JA3 key); empty ones are ignored.
    void recordLastJA4(const std::string& addressKey, const std::string& ja4);
    void recordLastJA3(const std::string& addressKey, const std::string& ja3Key);
    std::string lastJA4ForIP(std::string_view address) const;
    std::string lastJA3ForIP(std::string_view address) const;

    // Operator label for a fingerprint; "" when none.
    std::string ja4LabelFor(std::string_view v) const;
    std::string ja3LabelFor(std::string_view v) const;

    // One sweep: deletes every entry expired before now, and latest fingerprints not seen
    // within kLastFingerprintAge.
    void sweepExpired();
    // Worker: sweeps every 5 minutes until the shutdown signal.
    void startJA3Cleanup(ShutdownSignal& shutdown);

    size_t ja4Count() const;
    size_t ja3Count() const;
    // Addresses with a remembered latest fingerprint.
    size_t lastJA4Count() const;
    size_t lastJA3Count() const;

private:
    BanTime expiryFor(std::chrono::seconds ttl) const;

    ConfigStore& config_;
    const Clock& clock_;
    const EnforcementMode& mode_;

    mutable std::mutex ja4Mu;
    std::unordered_map<std::string, BanTime> ja4Blacklist;
    mutable std::mutex ja3Mu;
    std::unordered_map<std::string, BanTime> ja3Blacklist;
    mutable std::mutex ja4IPMu;
    RecentTable<std::string> lastJA4ByIP{kLastFingerprintAddresses};
    mutable std::mutex ja3IPMu;
    RecentTable<std::string> lastJA3ByIP{kLastFingerprintAddresses};
};

}  // namespace vg
