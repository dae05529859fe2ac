// The exchange status record and the client's three short-lived tables (observed clusters,
// applied feed records, published bans), all under one lock. In memory only; thread-safe.
// The lock is never held across a network call.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "util/clock.hpp"

namespace vg {

struct ExchangeStatusSnapshot {
    std::string status;
    std::string last_push;       // RFC 3339 UTC, empty when never
    std::string last_pull;
    std::string last_heartbeat;
};

// One cluster as the console shows it.
struct exchangeClusterView {
    std::string cluster_id;
    std::string last_seen;  // empty when configured but never seen
    bool trusted = false;
    bool operator==(const exchangeClusterView&) const = default;
};

class ExchangeStatus {
public:
    explicit ExchangeStatus(const Clock& clock) : clock_(clock) {}

    void setExchangeStatus(std::string text);
    void markPush();
    void markPull();
    void markHeartbeat();
    ExchangeStatusSnapshot exchangeStatusSnapshot() const;
    // Zero time points when never.
    TimePoint lastHeartbeat() const;
    TimePoint lastPull() const;
    TimePoint lastPush() const;

    // Publish dedupe: false when key was published within the window (the ban's duration when
    // 0 < d <= 30 min, else 30 min); otherwise records it and returns true.
    bool shouldPublishExchangeBan(const std::string& key, std::chrono::nanoseconds duration);

    // True when the record ID (trimmed) was applied within the last 30 minutes.
    bool exchangeRecordRecentlyApplied(const std::string& id);
    // At most kMaxAppliedRecords IDs are remembered; beyond that the oldest is forgotten.
    static constexpr size_t kMaxAppliedRecords = 8192;
    void rememberExchangeFeedRecord(const std::string& id);

    // Keeps a valid cluster ID with the current time. At most kMaxObservedClusters are held:
    // entries older than 24 h go first, then the least recently seen.
    static constexpr size_t kMaxObservedClusters = 256;
    void recordObservedExchangeCluster(const std::string& clusterID);
    // Observed (last 24 h) plus configured trusted clusters, without the node's own cluster;
    // trusted first, then by ID.
    std::vector<exchangeClusterView> exchangeClusterSnapshot(const ExchangeConfig& ex, const std::string& ownCluster);

private:
    const Clock& clock_;
    mutable std::mutex exchangeStatusMu;
    std::string status_;
    TimePoint lastPush_{}, lastPull_{}, lastHeartbeat_{};
    std::map<std::string, TimePoint> observedClusters_;
    // Key → time, with a lower bound of the times held, so that the pruning each check asks
    // for costs nothing until some entry may have aged out (feeds bring thousands of IDs).
    struct AgedKeys {
        std::map<std::string, TimePoint> at;
        TimePoint oldest = TimePoint::max();
        void put(std::string key, TimePoint t);
        void prune(TimePoint now, std::chrono::nanoseconds age);
        void dropOldest();
    };
    AgedKeys appliedRecords_;
    AgedKeys publishedBans_;
};

}  // namespace vg
