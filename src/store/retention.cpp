// Event retention: bounded deletes of the oldest rows, run by the event writer.
#include <sqlite3.h>

#include "core/log.hpp"
#include "store/database.hpp"

namespace vg {

namespace {

// Ids grow with insertion, so the oldest rows are the lowest ids and both limits delete
// from that end through the primary key, never scanning the table.
constexpr const char* kPruneByCount =
    "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE id <= ? ORDER BY id LIMIT ?)";
// Timestamps carry their zone offset; unixepoch() compares them as instants. Only the
// oldest `limit` rows are looked at: a row stamped in the future cannot stall the scan.
constexpr const char* kPruneByAge =
    "DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY id LIMIT ?) "
    "AND unixepoch(timestamp) < ?";

}  // namespace

size_t Database::pruneEvents(size_t limit) {
    if (!retention_.on() || limit == 0) return 0;
    std::lock_guard lk(mu_);
    if (!conn_.isOpen()) return 0;
    if (auto st = conn_.exec("BEGIN IMMEDIATE"); !st) {
        logf("[DB] Retention: {}", st.message());
        return 0;
    }
    size_t removed = 0;
    auto run = [&](const char* sql, auto&& bind) -> bool {
        auto stmt = conn_.prepare(sql);
        if (!stmt) {
            logf("[DB] Retention: {}", stmt.message());
            return false;
        }
        bind(*stmt);
        if (auto st = stmt->run(); !st) {
            logf("[DB] Retention: {}", st.message());
            return false;
        }
        removed += static_cast<size_t>(sqlite3_changes(conn_.handle()));
        return true;
    };
    bool ok = true;
    if (retention_.maxRows > 0) {
        int64_t maxId = 0;
        if (auto q = conn_.prepare("SELECT MAX(id) FROM events"); q) {
            if (auto row = q->step(); row && *row) maxId = q->columnInt(0);
        }
        const int64_t keepFrom = maxId - retention_.maxRows;
        if (keepFrom > 0)
            ok = run(kPruneByCount, [&](SqliteStatement& s) {
                s.bind(1, keepFrom).bind(2, static_cast<int64_t>(limit));
            });
    }
    if (ok && retention_.maxAge.count() > 0 && retention_.clock && removed < limit) {
        const int64_t cutoff = retention_.clock->unixNow() - retention_.maxAge.count();
        ok = run(kPruneByAge, [&](SqliteStatement& s) {
            s.bind(1, static_cast<int64_t>(limit - removed)).bind(2, cutoff);
        });
    }
    if (!ok || !conn_.exec("COMMIT")) {
        (void)conn_.exec("ROLLBACK");
        return 0;
    }
    return removed;
}

}  // namespace vg
