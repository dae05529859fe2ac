/*
 * Keeps the exchange client's shared bookkeeping under one mutex: the status text, the last push,
 * pull and heartbeat times, the keys of recently published bans, the IDs of recently applied feed
 * records, and the clusters seen in the feed. The two time-keyed sets use AgedKeys, which tracks
 * its oldest entry so pruning scans only when something may have expired. Clock reads happen
 * before the lock is taken; the cluster snapshot copies under the lock and computes trust outside
 * it.
 */
#include "exchange/exchange_status.hpp"

#include <algorithm>

#include "exchange/exchange_config.hpp"
#include "exchange/exchange_rules.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg {

using namespace std::chrono_literals;

namespace {

// A zero time point means never and shows as an empty string.
std::string timeText(TimePoint t) { return t == TimePoint{} ? std::string() : formatRFC3339UTC(t); }

template <class Map>
void pruneOlderThan(Map& m, TimePoint now, std::chrono::nanoseconds age) {
    // Only entries strictly older than age go; one exactly age old stays.
    std::erase_if(m, [&](const auto& kv) { return now - kv.second > age; });
}

}  // namespace

void ExchangeStatus::AgedKeys::put(std::string key, TimePoint t) {
    at[std::move(key)] = t;
    // oldest only moves down here, so overwriting a key with a later time can leave it older than
    // every entry, which only costs the next prune a scan.
    oldest = std::min(oldest, t);
}

void ExchangeStatus::AgedKeys::prune(TimePoint now, std::chrono::nanoseconds age) {
    // Example: with age 30 min and the oldest entry 20 min old, this returns without scanning.
    if (at.empty() || now - oldest <= age) return;
    pruneOlderThan(at, now, age);
    // Recomputed from scratch; an emptied map leaves TimePoint::max, which the empty check above
    // covers.
    oldest = TimePoint::max();
    for (const auto& [key, t] : at) oldest = std::min(oldest, t);
}

void ExchangeStatus::AgedKeys::dropOldest() {
    // A linear scan, reached only when the applied-record set is full.
    auto oldestIt = std::min_element(at.begin(), at.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
    if (oldestIt == at.end()) return;
    at.erase(oldestIt);
    oldest = TimePoint::max();
    for (const auto& [key, t] : at) oldest = std::min(oldest, t);
}

void ExchangeStatus::setExchangeStatus(std::string text) {
    std::lock_guard lk(exchangeStatusMu);
    status_ = std::move(text);
}

void ExchangeStatus::markPush() {
    const auto now = clock_.now();
    std::lock_guard lk(exchangeStatusMu);
    lastPush_ = now;
}

void ExchangeStatus::markPull() {
    const auto now = clock_.now();
    std::lock_guard lk(exchangeStatusMu);
    lastPull_ = now;
}

void ExchangeStatus::markHeartbeat() {
    const auto now = clock_.now();
    std::lock_guard lk(exchangeStatusMu);
    lastHeartbeat_ = now;
}

ExchangeStatusSnapshot ExchangeStatus::exchangeStatusSnapshot() const {
    std::lock_guard lk(exchangeStatusMu);
    return {status_, timeText(lastPush_), timeText(lastPull_), timeText(lastHeartbeat_)};
}

TimePoint ExchangeStatus::lastHeartbeat() const {
    std::lock_guard lk(exchangeStatusMu);
    return lastHeartbeat_;
}

TimePoint ExchangeStatus::lastPull() const {
    std::lock_guard lk(exchangeStatusMu);
    return lastPull_;
}

TimePoint ExchangeStatus::lastPush() const {
    std::lock_guard lk(exchangeStatusMu);
    return lastPush_;
}

bool ExchangeStatus::shouldPublishExchangeBan(const std::string& key, std::chrono::nanoseconds duration) {
    // The window is the ban's own duration up to 30 min; zero, negative or longer gives 30 min.
    // Example: a 10 min ban with the same key is published again only after more than 10 min.
    const std::chrono::nanoseconds window = (duration > 0ns && duration <= 30min) ? duration : 30min;
    const auto now = clock_.now();
    std::lock_guard lk(exchangeStatusMu);
    // Pruning with this ban's window can drop entries a longer window would still have held.
    publishedBans_.prune(now, window);
    // A repeat within the window returns false without refreshing its time, so the window counts
    // from the first publication.
    if (auto it = publishedBans_.at.find(key); it != publishedBans_.at.end() && now - it->second <= window)
        return false;
    publishedBans_.put(key, now);
    return true;
}

bool ExchangeStatus::exchangeRecordRecentlyApplied(const std::string& id) {
    const std::string key = trimSpace(id);
    const auto now = clock_.now();
    std::lock_guard lk(exchangeStatusMu);
    appliedRecords_.prune(now, 30min);
    // A blank ID is never stored, so it is never reported as applied.
    return appliedRecords_.at.count(key) > 0;
}

void ExchangeStatus::rememberExchangeFeedRecord(const std::string& id) {
    std::string key = trimSpace(id);
    if (key.empty()) return;
    const auto now = clock_.now();
    std::lock_guard lk(exchangeStatusMu);
    appliedRecords_.prune(now, 30min);
    // At the cap a new ID evicts the oldest entry; a known ID is only refreshed.
    if (!appliedRecords_.at.count(key) && appliedRecords_.at.size() >= kMaxAppliedRecords)
        appliedRecords_.dropOldest();
    appliedRecords_.put(std::move(key), now);
}

void ExchangeStatus::recordObservedExchangeCluster(const std::string& clusterID) {
    std::string id = trimSpace(clusterID);
    // IDs validClusterID refuses are not recorded.
    if (!validClusterID(id)) return;
    const auto now = clock_.now();
    std::lock_guard lk(exchangeStatusMu);
    // Only a new ID at the cap triggers cleanup: first entries older than 24 h, then, if still
    // full, the least recently seen one.
    if (!observedClusters_.count(id) && observedClusters_.size() >= kMaxObservedClusters) {
        pruneOlderThan(observedClusters_, now, 24h);
        if (observedClusters_.size() >= kMaxObservedClusters) {
            observedClusters_.erase(
                std::min_element(observedClusters_.begin(), observedClusters_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
    }
    observedClusters_[std::move(id)] = now;
}

std::vector<exchangeClusterView> ExchangeStatus::exchangeClusterSnapshot(const ExchangeConfig& ex,
                                                                        const std::string& ownCluster) {
    const auto now = clock_.now();
    const std::string own = trimSpace(ownCluster);
    // A map, so observed and configured IDs merge without duplicates and come out in byte order.
    std::map<std::string, std::string> seen;  // ID → last seen text
    {
        std::lock_guard lk(exchangeStatusMu);
        pruneOlderThan(observedClusters_, now, 24h);
        for (const auto& [id, t] : observedClusters_) seen[id] = formatRFC3339UTC(t);
    }
    // Configured clusters not seen within 24 h still appear with an empty last-seen text;
    // try_emplace keeps a real time when both apply.
    for (const auto& id : normalizeClusterIDs(ex.trusted_clusters)) seen.try_emplace(id, "");
    std::vector<exchangeClusterView> out;
    for (auto& [id, last] : seen) {
        // The node's own cluster is left out; a blank own ID hides nothing.
        if (!own.empty() && id == own) continue;
        out.push_back({id, last, exchangeTrustedCluster(ex, id)});
    }
    // The map already gives byte order; a stable partition puts trusted clusters first.
    std::stable_partition(out.begin(), out.end(), [](const exchangeClusterView& v) { return v.trusted; });
    return out;
}

}  // namespace vg
