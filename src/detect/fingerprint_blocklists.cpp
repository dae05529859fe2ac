/*
 * Keeps two expiring fingerprint blocklists and two bounded tables of the latest fingerprint per
 * address, each under its own mutex. Seeding replaces a list wholesale with long-lived entries.
 * Runtime adds set an expiry from the given ttl or from the current mode's default. Lookups
 * normalise the value and compare its expiry with now, so expired entries stop matching before
 * sweepExpired removes them. The sweep also prunes latest fingerprints not seen within
 * kLastFingerprintAge.
 */
#include "detect/fingerprint_blocklists.hpp"

#include "core/shutdown.hpp"
#include "detect/periodic.hpp"
#include "fingerprint/tls_fingerprint.hpp"
#include "util/ip.hpp"

namespace vg {

namespace {

// This capacity is only reserved up front to avoid early rehashing. It does not limit the size of
// either list.
constexpr size_t kInitialCapacity = 4096;
// Configured entries last 3650 days from the seed, so in practice only the next reseed replaces
// them.
constexpr std::chrono::seconds kConfiguredEntryLife = std::chrono::hours(24 * 3650);

template <class Normalize>
std::string labelFor(const std::map<std::string, std::string>& labels, std::string_view v, Normalize norm) {
    // Tries a direct lookup of the normalised key first. If that misses, it normalises each
    // configured key and compares, in a linear pass, so labels written in another form still
    // match.
    const std::string key = norm(v);
    // An empty normalised value, or an empty label map, returns "" without scanning.
    if (key.empty() || labels.empty()) return "";
    if (auto it = labels.find(key); it != labels.end()) return it->second;
    for (const auto& [k, label] : labels) {
        if (norm(k) == key) return label;
    }
    return "";
}

bool listed(std::mutex& mu, const std::unordered_map<std::string, BanTime>& table, const std::string& key,
            BanTime now) {
    if (key.empty()) return false;
    std::lock_guard lk(mu);
    auto it = table.find(key);
    // The comparison is strict: an entry whose expiry equals now already counts as not listed.
    return it != table.end() && now < it->second;
}

}  // namespace

FingerprintBlocklists::FingerprintBlocklists(ConfigStore& config, const Clock& clock, const EnforcementMode& mode)
    : config_(config), clock_(clock), mode_(mode) {
    ja4Blacklist.reserve(kInitialCapacity);
    ja3Blacklist.reserve(kInitialCapacity);
}

void FingerprintBlocklists::seedJA4BlacklistFromConfig() {
    const auto cfg = config_.get();
    const BanTime expiry = addClamped(banNow(clock_), kConfiguredEntryLife);
    std::lock_guard lk(ja4Mu);
    // The list is cleared first, so entries added at runtime through addJA4Blacklist are lost on
    // every reseed rather than merged.
    ja4Blacklist.clear();
    for (const auto& v : cfg->security.ja4_blacklist) {
        std::string key = normalizeJA4(v);
        if (!key.empty()) ja4Blacklist[std::move(key)] = expiry;
    }
}

void FingerprintBlocklists::seedJA3BlacklistFromConfig() {
    const auto cfg = config_.get();
    const BanTime expiry = addClamped(banNow(clock_), kConfiguredEntryLife);
    std::lock_guard lk(ja3Mu);
    ja3Blacklist.clear();
    for (const auto& v : cfg->security.ja3_blacklist) {
        // Configured JA3 values go through parseJA3ConfigValue, whereas lookups use
        // normalizeJA3Key. A configured entry matches only when both produce the same key.
        std::string key = parseJA3ConfigValue(v);
        if (!key.empty()) ja3Blacklist[std::move(key)] = expiry;
    }
}

BanTime FingerprintBlocklists::expiryFor(std::chrono::seconds ttl) const {
    // A ttl of zero or less takes the mode's default at the time of the add: for example 5 h in
    // ENFORCE or 60 s in TEST.
    if (ttl <= std::chrono::seconds(0)) ttl = modeDefaultDuration(mode_.Mode());
    return addClamped(banNow(clock_), ttl);
}

void FingerprintBlocklists::addJA4Blacklist(std::string_view v, std::chrono::seconds ttl) {
    std::string key = normalizeJA4(v);
    if (key.empty()) return;
    const BanTime expiry = expiryFor(ttl);
    std::lock_guard lk(ja4Mu);
    ja4Blacklist[std::move(key)] = expiry;
}

void FingerprintBlocklists::addJA3Blacklist(std::string_view v, std::chrono::seconds ttl) {
    std::string key = normalizeJA3Key(v);
    if (key.empty()) return;
    const BanTime expiry = expiryFor(ttl);
    std::lock_guard lk(ja3Mu);
    ja3Blacklist[std::move(key)] = expiry;
}

bool FingerprintBlocklists::isJA4Blacklisted(std::string_view v) const {
    return listed(ja4Mu, ja4Blacklist, normalizeJA4(v), banNow(clock_));
}

bool FingerprintBlocklists::isJA3Blacklisted(std::string_view v) const {
    return listed(ja3Mu, ja3Blacklist, normalizeJA3Key(v), banNow(clock_));
}

void FingerprintBlocklists::recordLastJA4(const std::string& addressKey, const std::string& ja4) {
    // Empty inputs are ignored, so an event without a fingerprint never creates or refreshes an
    // entry.
    if (addressKey.empty() || ja4.empty()) return;
    const TimePoint now = clock_.now();
    std::lock_guard lk(ja4IPMu);
    // touch refreshes the address's last-seen time as well as replacing the stored fingerprint.
    // The table holds at most kLastFingerprintAddresses addresses.
    lastJA4ByIP.touch(addressKey, now) = ja4;
}

void FingerprintBlocklists::recordLastJA3(const std::string& addressKey, const std::string& ja3Key) {
    if (addressKey.empty() || ja3Key.empty()) return;
    const TimePoint now = clock_.now();
    std::lock_guard lk(ja3IPMu);
    lastJA3ByIP.touch(addressKey, now) = ja3Key;
}

std::string FingerprintBlocklists::lastJA4ForIP(std::string_view address) const {
    // The address is normalised here because callers pass raw addresses. recordLast* callers pass
    // keys that are already normalised.
    const std::string key = normalizeIPKey(address);
    if (key.empty()) return "";
    std::lock_guard lk(ja4IPMu);
    const std::string* v = lastJA4ByIP.find(key);
    return v ? *v : "";
}

std::string FingerprintBlocklists::lastJA3ForIP(std::string_view address) const {
    const std::string key = normalizeIPKey(address);
    if (key.empty()) return "";
    std::lock_guard lk(ja3IPMu);
    const std::string* v = lastJA3ByIP.find(key);
    return v ? *v : "";
}

std::string FingerprintBlocklists::ja4LabelFor(std::string_view v) const {
    const auto cfg = config_.get();
    return labelFor(cfg->security.ja4_labels, v, [](std::string_view s) { return normalizeJA4(s); });
}

std::string FingerprintBlocklists::ja3LabelFor(std::string_view v) const {
    const auto cfg = config_.get();
    return labelFor(cfg->security.ja3_labels, v, [](std::string_view s) { return normalizeJA3Key(s); });
}

void FingerprintBlocklists::sweepExpired() {
    const BanTime now = banNow(clock_);
    {
        std::lock_guard lk(ja4Mu);
        // An entry expiring exactly at now survives this pass, although listed already treats it
        // as not listed.
        std::erase_if(ja4Blacklist, [&](const auto& kv) { return kv.second < now; });
    }
    {
        std::lock_guard lk(ja3Mu);
        std::erase_if(ja3Blacklist, [&](const auto& kv) { return kv.second < now; });
    }
    // Uses clock_.now() rather than banNow because the latest-fingerprint tables are stamped with
    // clock_.now() in recordLast*.
    const TimePoint seenCutoff = clock_.now() - kLastFingerprintAge;
    {
        std::lock_guard lk(ja4IPMu);
        lastJA4ByIP.pruneOlderThan(seenCutoff);
    }
    std::lock_guard lk(ja3IPMu);
    lastJA3ByIP.pruneOlderThan(seenCutoff);
}

void FingerprintBlocklists::startJA3Cleanup(ShutdownSignal& shutdown) {
    // Sweeps both blocklists and both latest-fingerprint tables every 5 minutes until the shutdown
    // signal.
    runEvery(shutdown, std::chrono::minutes(5), [this] { sweepExpired(); });
}

size_t FingerprintBlocklists::ja4Count() const {
    std::lock_guard lk(ja4Mu);
    return ja4Blacklist.size();
}

size_t FingerprintBlocklists::ja3Count() const {
    std::lock_guard lk(ja3Mu);
    return ja3Blacklist.size();
}

size_t FingerprintBlocklists::lastJA4Count() const {
    std::lock_guard lk(ja4IPMu);
    return lastJA4ByIP.size();
}

size_t FingerprintBlocklists::lastJA3Count() const {
    std::lock_guard lk(ja3IPMu);
    return lastJA3ByIP.size();
}

}  // namespace vg
