// The batched event writer: one transaction and one prepared statement per flush.
#include <algorithm>

#include "core/event.hpp"
#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "store/database.hpp"

namespace vg {

namespace {

constexpr const char* kInsertEvent =
    "INSERT INTO events (timestamp, attacker, target_ip, target, service, node, type, payload, "
    "entropy, interface, ja4, ja3, tls_fingerprint_family, tls_fingerprint_version, "
    "tls_fingerprint_confidence) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// How long one wait on the queue may last, so that the shutdown signal is seen promptly
// even while no events arrive.
constexpr std::chrono::milliseconds kShutdownPoll{50};

// The batch outlives the statement (it is cleared after finalize), so the texts are bound
// without the copy SQLite would otherwise make of each.
void bindEvent(SqliteStatement& st, const Event& e) {
    st.bindUncopied(1, e.timestamp)
        .bindUncopied(2, e.attacker)
        .bindUncopied(3, e.target_ip)
        .bindUncopied(4, e.target)
        .bindUncopied(5, e.service)
        .bindUncopied(6, e.node)
        .bindUncopied(7, e.type)
        .bindUncopied(8, e.payload)
        .bind(9, e.entropy)
        .bindUncopied(10, e.interface)
        .bindUncopied(11, e.ja4)
        .bindUncopied(12, e.ja3)
        .bindUncopied(13, e.tls_fingerprint_family)
        .bindUncopied(14, e.tls_fingerprint_version)
        .bind(15, e.tls_fingerprint_confidence);
}

}  // namespace

Database::FlushResult Database::flushBatch(std::deque<Event>& batch) {
    if (batch.empty()) return FlushResult::Empty;
    std::function<void(size_t)> hook;
    size_t n = batch.size();
    const auto began = std::chrono::steady_clock::now();
    {
        std::lock_guard lk(mu_);
        // IMMEDIATE takes the write lock up front: a database held by another writer makes
        // this one statement wait out the busy time-out and fail, and the batch is kept.
        // A deferred BEGIN would instead wait out the time-out on every single insert and
        // then lose each event.
        if (auto st = conn_.exec("BEGIN IMMEDIATE"); !st) {
            logf("[DB] Failed to begin tx: {}", st.message());
            return FlushResult::Kept;
        }
        // Prepare compiles against this connection's cached schema; reading sqlite_master
        // first makes SQLite notice a schema another connection changed, so a missing
        // table fails the prepare (batch kept) instead of every single insert.
        (void)conn_.exec("SELECT 1 FROM sqlite_master LIMIT 1");
        auto stmt = conn_.prepare(kInsertEvent);
        if (!stmt) {
            std::string msg = stmt.message();
            (void)conn_.exec("ROLLBACK");
            logf("[DB] Failed to prepare insert: {}", msg);
            return FlushResult::Kept;
        }
        for (const Event& e : batch) {
            bindEvent(*stmt, e);
            if (auto st = stmt->run(); !st) logf("[DB] Failed to insert event: {}", st.message());
            stmt->reset();
        }
        stmt->finalize();
        batch.clear();
        if (auto st = conn_.exec("COMMIT"); !st) {
            logf("[DB] Failed to commit: {}", st.message());
            // A failed COMMIT can leave the transaction open; close it so that the next
            // statement on the shared connection does not run inside it.
            (void)conn_.exec("ROLLBACK");
            return FlushResult::Dropped;
        }
        hook = flushHook_;
    }
    if (flushTimeHook_) flushTimeHook_(std::chrono::steady_clock::now() - began);
    if (hook) hook(n);
    return FlushResult::Committed;
}

void Database::startDBWriter(BoundedQueue<Event>& storeChan, const ShutdownSignal& shutdown) {
    using Steady = std::chrono::steady_clock;
    logf("[DB] Event writer started");
    std::deque<Event> batch;
    size_t droppedWhileFailing = 0;
    // After a flush that kept its batch, retry on the next tick only: retrying on every
    // arriving event would stall the writer for a busy time-out per event.
    bool holdUntilTick = false;
    auto nextTick = Steady::now() + opts_.writerTick;
    auto nextPrune = Steady::now();
    bool pruneBehind = false;
    size_t prunedThisPass = 0;

    // One bounded step per tick, so the writer never waits on more than one batch delete.
    auto prune = [&] {
        if (!retention_.on() || (!pruneBehind && Steady::now() < nextPrune)) return;
        const size_t n = pruneEvents(opts_.pruneBatch);
        prunedThisPass += n;
        pruneBehind = n >= opts_.pruneBatch;
        if (!pruneBehind) {
            if (prunedThisPass > 0) logf("[DB] Retention removed {} events", prunedThisPass);
            prunedThisPass = 0;
            nextPrune = Steady::now() + opts_.pruneInterval;
        }
    };

    auto flush = [&] {
        if (droppedWhileFailing > 0) {
            logf("[DB] Dropped {} events while the database was failing", droppedWhileFailing);
            droppedWhileFailing = 0;
        }
        holdUntilTick = flushBatch(batch) == FlushResult::Kept;
    };

    for (;;) {
        if (shutdown.triggered()) {
            flush();
            return;
        }
        auto now = Steady::now();
        if (now >= nextTick) {
            flush();
            prune();
            nextTick += opts_.writerTick;
            if (nextTick <= Steady::now()) nextTick = Steady::now() + opts_.writerTick;
            continue;
        }
        auto wait = std::min<Steady::duration>(nextTick - now, kShutdownPoll);
        auto ev = storeChan.popFor(wait);
        if (!ev) {
            // A closed queue returns at once; wait on the signal instead of spinning.
            if (storeChan.closed()) shutdown.waitFor(wait);
            continue;
        }
        batch.push_back(std::move(*ev));
        if (batch.size() > opts_.writerMaxPending) {
            batch.pop_front();
            ++droppedWhileFailing;
        }
        if (batch.size() >= opts_.writerBatchSize && !holdUntilTick) flush();
    }
}

}  // namespace vg
