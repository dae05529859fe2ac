// The peer_trust table: the trust store's records, written through on every change.
#include "core/log.hpp"
#include "store/column_read.hpp"
#include "store/database.hpp"
#include "store/stored_time.hpp"

namespace vg {

// Upsert: a new peer gets a row, and a peer already present has every other column overwritten
// with this record, so the whole record is written on each change.
void Database::persistPeerTrust(const PeerTrustRow& row) {
    std::lock_guard lk(mu_);
    auto st = conn_.prepare(
        "INSERT INTO peer_trust (peer, score, total, valid, invalid, last_report) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(peer) DO UPDATE SET score = excluded.score, "
        "total = excluded.total, valid = excluded.valid, invalid = excluded.invalid, "
        "last_report = excluded.last_report");
    // A failed prepare passes its error through st.status(), so both kinds of failure reach the
    // one log line; the failure is only logged and the caller is not told.
    Status s = st ? st->bind(1, row.peer)
                        .bind(2, row.score)
                        .bind(3, row.total)
                        .bind(4, row.valid)
                        .bind(5, row.invalid)
                        .bind(6, store_detail::toStoredSeconds(row.last_report))
                        .run()
                  : st.status();
    if (!s) logf("[DB] Failed to persist peer trust: {}", s.message());
}

// Deleting a peer with no row removes nothing and still succeeds.
void Database::deletePeerTrust(const std::string& peer) {
    std::lock_guard lk(mu_);
    auto st = conn_.prepare("DELETE FROM peer_trust WHERE peer = ?");
    Status s = st ? st->bind(1, peer).run() : st.status();
    if (!s) logf("[DB] Failed to delete peer trust: {}", s.message());
}

// Rows are collected while mu_ is held and handed to put only after the lock is released, so put
// never runs under mu_; the count returned is the number of rows passed to put.
size_t Database::loadPeerTrustFromDB(const std::function<void(const PeerTrustRow&)>& put) {
    std::vector<PeerTrustRow> rows;
    {
        std::lock_guard lk(mu_);
        auto st = conn_.prepare(
            "SELECT peer, score, total, valid, invalid, last_report FROM peer_trust");
        if (!st) {
            logf("[DB] Failed to load peer trust: {}", st.message());
            return 0;
        }
        for (;;) {
            auto step = st->step();
            // A step error ends the scan, but the rows read before it are still loaded.
            if (!step) {
                logf("[DB] Failed to load peer trust: {}", step.message());
                break;
            }
            if (!*step) break;
            auto peer = readTextColumn(*st, 0);
            auto score = readRealColumn(*st, 1);
            auto total = readIntColumn(*st, 2);
            auto valid = readIntColumn(*st, 3);
            auto invalid = readIntColumn(*st, 4);
            auto last = readIntColumn(*st, 5);
            // A row with any NULL or unreadable column is skipped and not counted.
            if (!peer || !score || !total || !valid || !invalid || !last) continue;
            // last_report starts as the default TimePoint and is set only for a positive stored
            // value, so a stored 0 or a negative value both stay at the default.
            PeerTrustRow r{*peer, *score, *total, *valid, *invalid, TimePoint{}};
            // "Never" is stored as 0 here and as year 1 by some writers; both load as never.
            if (*last > 0) r.last_report = store_detail::fromStoredSeconds(*last);
            rows.push_back(std::move(r));
        }
    }
    for (const auto& r : rows) put(r);
    return rows.size();
}

}  // namespace vg
