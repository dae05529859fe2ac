// Reading the newest stored events back into the in-memory history at start-up.
#include <vector>

#include "core/event.hpp"
#include "core/log.hpp"
#include "store/column_read.hpp"
#include "store/database.hpp"

namespace vg {

namespace {

constexpr const char* kSelectHistory =
    "SELECT timestamp, attacker, target_ip, target, service, node, type, payload, entropy, "
    "interface, ja4, ja3, tls_fingerprint_family, tls_fingerprint_version, "
    "tls_fingerprint_confidence FROM events ORDER BY id DESC LIMIT 5000";

// A row with any NULL or unreadable value (rows stored before the TLS columns existed hold
// NULL there) gives nullopt and is skipped.
std::optional<Event> readEventRow(const SqliteStatement& st) {
    Event e;
    std::string* texts[] = {&e.timestamp, &e.attacker, &e.target_ip, &e.target,
                            &e.service,   &e.node,     &e.type,      &e.payload};
    int col = 0;
    for (std::string* t : texts) {
        auto v = readTextColumn(st, col++);
        if (!v) return std::nullopt;
        *t = std::move(*v);
    }
    auto entropy = readRealColumn(st, 8);
    if (!entropy) return std::nullopt;
    e.entropy = *entropy;
    std::string* tail[] = {&e.interface, &e.ja4, &e.ja3, &e.tls_fingerprint_family,
                           &e.tls_fingerprint_version};
    col = 9;
    for (std::string* t : tail) {
        auto v = readTextColumn(st, col++);
        if (!v) return std::nullopt;
        *t = std::move(*v);
    }
    auto conf = readIntColumn(st, 14);
    if (!conf) return std::nullopt;
    e.tls_fingerprint_confidence = *conf;
    return e;
}

}  // namespace

size_t Database::loadHistoryFromDB(const std::function<void(const Event&)>& addEvent) {
    std::vector<Event> newestFirst;
    {
        std::lock_guard lk(mu_);
        auto st = conn_.prepare(kSelectHistory);
        if (!st) {
            logf("[DB] Failed to load history: {}", st.message());
            return 0;
        }
        for (;;) {
            auto row = st->step();
            if (!row) {
                // Rows read before the failure are still good; keep them.
                logf("[DB] Failed to load history: {}", row.message());
                break;
            }
            if (!*row) break;
            if (auto e = readEventRow(*st)) newestFirst.push_back(std::move(*e));
        }
    }
    for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) addEvent(*it);
    logf("[DB] Loaded {} historical events", newestFirst.size());
    return newestFirst.size();
}

}  // namespace vg
