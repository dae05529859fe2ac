// The event pipeline: the log queue every producer offers to, the single log worker that
// keeps, shows, stores and analyses each event in order, the store queue to the database
// writer, the history, and the detectors (port scans, trap touches, payload entropy,
// blocklisted fingerprints).
//
// Thread safety: offerEvent, the history and the counters may be used from any task.
// processEvent and analyzeEvent run only on the log worker (tests call them directly).
// scanMu is held while policyBan runs; nothing reachable from policyBan takes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config.hpp"
#include "core/event.hpp"
#include "detect/allowlist.hpp"
#include "detect/ban_engine.hpp"
#include "detect/event_history.hpp"
#include "detect/fingerprint_blocklists.hpp"
#include "detect/recent_table.hpp"
#include "util/bounded_queue.hpp"
#include "util/clock.hpp"

namespace vg {

class ShutdownSignal;
class RingbufSource;

struct PipelineHooks {
    // Sends the event to every live console; must not block.
    std::function<void(const Event&)> broadcastEvent;
};

class EventPipeline {
public:
    static constexpr size_t kLogQueueSize = 16384;
    static constexpr size_t kStoreQueueSize = 8192;
    // Bounds of the per-address detector tables: addresses tracked (the least recently seen
    // give way to a new one), and distinct event types counted (the rest count as "other").
    // Ports per address are bounded by scan_ports, touches per address by trap_ban_hits.
    static constexpr size_t kScanAddresses = 65536;
    static constexpr size_t kTrapAddresses = 65536;
    static constexpr size_t kEventTypes = 64;

    EventPipeline(ConfigStore& config, const Clock& clock, Allowlist& allowlist, FingerprintBlocklists& blocklists,
                  BanEngine& bans, PipelineHooks hooks = {});

    void setHooks(PipelineHooks hooks) { hooks_ = std::move(hooks); }

    // Producers (traps, mesh, reader): offers without waiting; false (and droppedTelemetry
    // + 1) when the log queue is full.
    bool offerEvent(Event e);
    // The same for a run of events, queued in order with one wake-up of the log worker; those
    // that do not fit are dropped and counted. Empties `events`.
    void offerEvents(std::vector<Event>& events);

    // The database writer's input.
    BoundedQueue<Event>& storeChan() { return storeChan_; }
    BoundedQueue<Event>& logChan() { return logChan_; }

    // --- the log worker ---
    void startLogWorker(ShutdownSignal& shutdown);
    // A remote report (Event::remoteReport) goes to history, live feed and store only: it
    // updates neither the latest fingerprints nor the type counts and is never analysed.
    void processEvent(const Event& e);
    void analyzeEvent(const Event& e);

    // --- history ---
    void addEvent(Event e) { history_.addEvent(std::move(e)); }
    std::vector<Event> snapshotEvents(long limit) const { return history_.snapshotEvents(limit); }
    size_t eventCount() const { return history_.eventCount(); }
    const EventHistory& history() const { return history_; }

    // --- detectors ---
    void recordScan(std::string_view address, const std::string& port);
    bool recordTrapHit(std::string_view address);
    // Drops port entries older than the window, empty scan tables, and trap-touch lists with
    // no touch inside their window.
    void cleanupScanRecords();
    void startScanCleanup(ShutdownSignal& shutdown);  // every 5 min
    size_t scanRecordCount();  // addresses with scan records
    size_t trapRecordCount();  // addresses with trap-touch lists

    // --- ring-buffer reader ---
    // source == nullptr means the filter has no ring buffer. Returns when the shutdown
    // signal closes the source (or at once when it cannot be used).
    void startRingbufReader(RingbufSource* source, ShutdownSignal& shutdown);
    // Blocks until the reader has started (or given up) or the timeout passes; false on timeout.
    bool waitForRingbufStartup(std::chrono::milliseconds timeout);

    // Logs its start and waits, on a 10 s tick, for the shutdown signal.
    void startTelemetryMonitor(ShutdownSignal& shutdown);

    // Events the log worker kept (not allowlisted), by type, since start.
    std::map<std::string, uint64_t> eventCountsByType() const;
    // Kernel records the reader skipped because they could not be decoded.
    uint64_t ringbufLostCount() const { return ringbufLost.load(); }

    uint64_t droppedTelemetryCount() const { return droppedTelemetry.load(); }
    uint64_t droppedDBCount() const { return droppedDB.load(); }

    // Events lost because logChan (resp. storeChan) was full.
    std::atomic<uint64_t> droppedTelemetry{0};
    std::atomic<uint64_t> droppedDB{0};
    std::atomic<uint64_t> ringbufLost{0};

private:
    void signalRingbufStartup();

    ConfigStore& config_;
    const Clock& clock_;
    Allowlist& allowlist_;
    FingerprintBlocklists& blocklists_;
    BanEngine& bans_;
    PipelineHooks hooks_;

    BoundedQueue<Event> logChan_{kLogQueueSize};
    BoundedQueue<Event> storeChan_{kStoreQueueSize};
    EventHistory history_;

    mutable std::mutex eventTypeMu;  // taken once per event by the log worker, and by scrapes
    std::unordered_map<std::string, uint64_t> eventsByType;

    std::mutex scanMu;
    RecentTable<std::map<std::string, TimePoint>> scanCounts{kScanAddresses};
    std::mutex trapMu;
    RecentTable<std::vector<TimePoint>> trapHitCounts{kTrapAddresses};

    std::mutex ringbufStartMu_;
    std::condition_variable ringbufStartCv_;
    bool ringbufStarted_ = false;
};

}  // namespace vg
