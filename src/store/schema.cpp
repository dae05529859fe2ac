// Table creation and the additive migration of the events table.
#include "core/log.hpp"
#include "store/database.hpp"

namespace vg {

namespace {

constexpr const char* kCreateEvents =
    "CREATE TABLE IF NOT EXISTS events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "timestamp TEXT, attacker TEXT, target_ip TEXT, target TEXT, service TEXT, node TEXT, "
    "type TEXT, payload TEXT, entropy REAL, interface TEXT, ja4 TEXT, ja3 TEXT, "
    "tls_fingerprint_family TEXT, tls_fingerprint_version TEXT, "
    "tls_fingerprint_confidence INTEGER);"
    "CREATE INDEX IF NOT EXISTS idx_events_timestamp ON events(timestamp);"
    "CREATE INDEX IF NOT EXISTS idx_events_attacker ON events(attacker);";

constexpr const char* kCreateBans =
    "CREATE TABLE IF NOT EXISTS bans (ip TEXT PRIMARY KEY, expires INTEGER)";

constexpr const char* kCreatePeerTrust =
    "CREATE TABLE IF NOT EXISTS peer_trust (peer TEXT PRIMARY KEY, score REAL, total INTEGER, "
    "valid INTEGER, invalid INTEGER, last_report INTEGER)";

// Columns that older databases may lack, in the order they are added. ja3 has been in
// every schema, so it is not checked.
struct ColumnSpec {
    const char* name;
    const char* type;
};
constexpr ColumnSpec kMigratedColumns[] = {
    {"ja4", "TEXT"},
    {"tls_fingerprint_family", "TEXT"},
    {"tls_fingerprint_version", "TEXT"},
    {"tls_fingerprint_confidence", "INTEGER"},
};

}  // namespace

Status Database::createSchemaLocked() {
    if (auto st = conn_.exec(kCreateEvents); !st)
        return Error{"[DB] Failed to create events table: " + st.message()};
    for (const auto& c : kMigratedColumns) ensureEventColumnLocked(c.name, c.type);
    if (auto st = conn_.exec(kCreateBans); !st)
        return Error{"[DB] Failed to create bans table: " + st.message()};
    if (auto st = conn_.exec(kCreatePeerTrust); !st)
        return Error{"[DB] Failed to create peer_trust table: " + st.message()};
    return Status::ok();
}

// name and type come only from kMigratedColumns, never from outside input, which is why
// they may be spliced into the ALTER statement (identifiers cannot be bound).
void Database::ensureEventColumnLocked(std::string_view name, std::string_view type) {
    auto info = conn_.prepare("PRAGMA table_info(events)");
    if (!info) {
        logf("[DB] Failed to inspect events schema: {}", info.message());
        return;
    }
    for (;;) {
        auto row = info->step();
        if (!row) {
            logf("[DB] Failed to scan events schema: {}", row.message());
            return;
        }
        if (!*row) break;
        // Row: cid, name, type, notnull, dflt_value (may be NULL), pk.
        if (info->columnText(1) == name) return;
    }
    info->finalize();
    std::string alter = "ALTER TABLE events ADD COLUMN ";
    alter.append(name).append(" ").append(type);
    if (auto st = conn_.exec(alter); !st) logf("[DB] Failed to add events.{}: {}", name, st.message());
}

}  // namespace vg
