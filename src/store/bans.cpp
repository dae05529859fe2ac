// The bans table: one row per banned address key with its expiry in Unix seconds.
#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "core/log.hpp"
#include "store/column_read.hpp"
#include "store/database.hpp"
#include "store/stored_time.hpp"
#include "util/ip.hpp"

namespace vg {

namespace {

using Steady = std::chrono::steady_clock;

// Progress callback: abandons the running statement (SQLITE_INTERRUPT) once the deadline
// has passed.
int pastDeadline(void* deadline) {
    return Steady::now() > *static_cast<const Steady::time_point*>(deadline) ? 1 : 0;
}

}  // namespace

void Database::persistBan(std::string_view ip, TimePoint expires) {
    std::lock_guard lk(mu_);
    auto st = conn_.prepare("INSERT OR REPLACE INTO bans (ip, expires) VALUES (?, ?)");
    Status s = st ? st->bind(1, ip).bind(2, store_detail::toStoredSeconds(expires)).run()
                  : st.status();
    if (!s) logf("[DB] Failed to persist ban for {}: {}", ip, s.message());
}

void Database::removeBan(std::string_view ip) {
    std::lock_guard lk(mu_);
    removeBanLocked(ip);
}

void Database::removeBanLocked(std::string_view ip) {
    auto st = conn_.prepare("DELETE FROM bans WHERE ip = ?");
    if (st) (void)st->bind(1, ip).run();  // a missing row or a failure changes nothing to retry
}

size_t Database::loadBansFromDB(
    const Clock& clock, const std::function<void(const std::string&, TimePoint)>& setExpiry) {
    struct Loaded {
        std::string key;
        TimePoint expires;
    };
    std::vector<Loaded> active;
    {
        std::lock_guard lk(mu_);
        std::vector<std::string> expired;
        const auto deadline = Steady::now() + opts_.banLoadLimit;
        const int limitMs = static_cast<int>(opts_.banLoadLimit.count());
        // The whole read, waiting on a busy database included, stays inside the limit.
        conn_.setBusyTimeout(std::min(opts_.busyTimeoutMs, limitMs));
        if (conn_.isOpen())
            sqlite3_progress_handler(conn_.handle(), 100, pastDeadline,
                                     const_cast<Steady::time_point*>(&deadline));
        auto st = conn_.prepare("SELECT ip, expires FROM bans");
        if (!st) {
            logf("[DB] Failed to load bans: {}", st.message());
        } else {
            for (;;) {
                auto row = st->step();
                if (!row) {
                    logf("[DB] Failed to load bans: {}", row.message());
                    break;
                }
                if (!*row) break;
                auto ip = readTextColumn(*st, 0);
                auto secs = readIntColumn(*st, 1);
                if (!ip || !secs) continue;
                TimePoint exp = store_detail::fromStoredSeconds(*secs);
                if (clock.now() > exp) {
                    expired.push_back(std::move(*ip));
                    continue;
                }
                std::string key = normalizeIPKey(*ip);
                if (!key.empty()) active.push_back({std::move(key), exp});
            }
            st->finalize();
        }
        if (conn_.isOpen()) sqlite3_progress_handler(conn_.handle(), 0, nullptr, nullptr);
        conn_.setBusyTimeout(opts_.busyTimeoutMs);
        // Deleted after the scan, so the open read never sees its own table change.
        for (const auto& ip : expired) removeBanLocked(ip);
    }
    for (const auto& b : active) setExpiry(b.key, b.expires);
    logf("[DB] Loaded {} active bans", active.size());
    return active.size();
}

}  // namespace vg
