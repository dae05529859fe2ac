// The node's SQLite database "vellgrid.db": stored events (written in batches by one writer
// task), active bans with their expiry, and the trust record of each mesh peer.
//
// One Database object is created at start-up and shared by reference. It owns a single
// connection; every method is thread-safe and runs its statements one after another under
// one mutex. Methods called before a successful initDB() or after close() log their usual
// failure line (or do nothing) and never touch a dangling handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"
#include "util/bounded_queue.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace vg {

struct Event;

class ShutdownSignal;

// One row of peer_trust, mirroring the trust store's peerTrust record. last_report is whole
// seconds in the table. TimePoint{} (the epoch) stands for "never": it is stored as 0, and a
// stored value of 0 or less (some writers store year 1) loads back as TimePoint{}.
struct PeerTrustRow {
    std::string peer;
    double score = 0;
    int64_t total = 0;
    int64_t valid = 0;
    int64_t invalid = 0;
    TimePoint last_report{};
    bool operator==(const PeerTrustRow&) const = default;
};

// How long stored events are kept: by age, by count, or both; a zero limit is off.
struct EventRetention {
    std::chrono::seconds maxAge{0};
    int64_t maxRows = 0;
    const Clock* clock = nullptr;  // for maxAge; required when maxAge is set
    bool on() const { return maxRows > 0 || (maxAge.count() > 0 && clock); }
};

struct DatabaseOptions {
    int busyTimeoutMs = 5000;                       // per statement, on every connection
    size_t writerBatchSize = 200;                   // a batch this large is flushed at once
    std::chrono::milliseconds writerTick{1000};     // flush period while events arrive
    size_t writerMaxPending = 8192;                 // cap while the database keeps failing
    std::chrono::milliseconds banLoadLimit{2000};   // loadBansFromDB time limit
    size_t pruneBatch = 5000;                       // events deleted per retention step
    std::chrono::seconds pruneInterval{60};         // retention check while nothing is due
};

class Database {
public:
    explicit Database(DatabaseOptions opts = {});
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens (creating if needed) the database at path, sets the busy time-out, WAL journal
    // mode and NORMAL synchronous mode, creates the schema and migrates the events table.
    // Logs "[DB] SQLite initialized with WAL mode" on success. A failed open or table creation
    // returns an Error whose message is the complete fatal line, e.g.
    // "[DB] Failed to open database: unable to open database file"; the start-up code passes
    // it to fatalLine(). Column-migration failures are only logged.
    Status initDB(const std::string& path = "vellgrid.db");

    // Hands the newest 5000 stored events to addEvent, oldest first (so the last call carries
    // the newest stored event). Rows with a NULL or unreadable value are skipped. Logs
    // "[DB] Loaded %d historical events" and returns that count.
    size_t loadHistoryFromDB(const std::function<void(const Event&)>& addEvent);

    // Reads the bans table under the ban-load time limit. Rows whose expiry lies before
    // clock.now() are deleted; each other row is handed to setExpiry with its address in
    // normalizeIPKey form (empty keys skipped). Logs "[DB] Loaded %d active bans" and returns
    // that count. The caller's setExpiry takes its own lock (banMutex).
    size_t loadBansFromDB(
        const Clock& clock,
        const std::function<void(const std::string& key, TimePoint expires)>& setExpiry);

    // Hands every readable peer_trust row to put (the trust store replaces its record).
    // Returns the number of rows handed over.
    size_t loadPeerTrustFromDB(const std::function<void(const PeerTrustRow&)>& put);

    // The event writer: a blocking loop, run by the caller on its own thread, that takes
    // events from storeChan and writes them in transactions of up to writerBatchSize rows,
    // at least once per writerTick while events arrive. Returns after a last flush once the
    // shutdown signal is given. Events still queued at that moment are left in the queue.
    // Failures: an insert that fails loses that event; a failed commit loses the batch; when
    // the transaction cannot be begun (e.g. the database is locked past the busy time-out)
    // or the insert cannot be prepared, the batch is kept and retried at the next tick,
    // growing up to writerMaxPending events, beyond which the oldest are dropped (logged
    // as "[DB] Dropped %d events while the database was failing").
    void startDBWriter(BoundedQueue<Event>& storeChan, const ShutdownSignal& shutdown);

    // Retention enforced by the writer (set before it starts): at each tick when a check is
    // due, one pruneEvents step; while steps find a full batch, one every tick, so inserts
    // wait at most one step's delete. Each finished pass that removed rows logs
    // "[DB] Retention removed %d events".
    void setEventRetention(EventRetention r) { retention_ = r; }

    // Deletes at most `limit` of the oldest events beyond the retention, in one transaction:
    // first rows beyond maxRows (the newest maxRows ids are kept), then rows whose timestamp
    // lies more than maxAge before now. Returns the number deleted.
    size_t pruneEvents(size_t limit);

    // Called by the writer after each committed batch with the number of events it held
    // (inserts that failed included). For observation (tests, benchmarks); set it before
    // the writer starts.
    void setFlushHook(std::function<void(size_t)> hook);
    // Called by the writer after each committed batch with the time from BEGIN to COMMIT
    // (metrics); set it before the writer starts.
    void setFlushTimeHook(std::function<void(std::chrono::nanoseconds)> hook) { flushTimeHook_ = std::move(hook); }

    // INSERT OR REPLACE of (ip, expiry in whole seconds since 1970 UTC). Failures are logged:
    // "[DB] Failed to persist ban for %s: %v".
    void persistBan(std::string_view ip, TimePoint expires);
    // Deletes the ban row of ip; errors are ignored.
    void removeBan(std::string_view ip);
    // Upsert of the peer's row. Failures are logged: "[DB] Failed to persist peer trust: %v".
    void persistPeerTrust(const PeerTrustRow& row);
    void deletePeerTrust(const std::string& peer);

    // Closes the connection. Call after the writer thread has returned (joined); later calls
    // on this object fail softly.
    void close();

private:
    enum class FlushResult { Empty, Committed, Kept, Dropped };
    FlushResult flushBatch(std::deque<Event>& batch);
    Status createSchemaLocked();
    void ensureEventColumnLocked(std::string_view name, std::string_view type);
    void removeBanLocked(std::string_view ip);

    DatabaseOptions opts_;
    EventRetention retention_;
    std::mutex mu_;  // guards conn_ and every statement run on it
    SqliteConnection conn_;
    std::function<void(size_t)> flushHook_;
    std::function<void(std::chrono::nanoseconds)> flushTimeHook_;
};

}  // namespace vg
