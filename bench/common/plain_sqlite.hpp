// The reference the storage benchmarks measure the event writer against: plain SQLite with
// the writer's schema (created by initDB), pragmas, busy time-out, batch size, transaction per
// batch and statement per transaction, with no queue and no thread.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "store/database.hpp"

namespace vgbench {

// Inserts `events` into a new database at `path`; returns the seconds the inserts took. Any
// SQLite error ends the benchmark: a reference that silently failed would flatter the ratio.
inline double plainSqliteInsertSeconds(const std::string& path, const std::vector<vg::Event>& events) {
    {
        vg::Database schema;
        if (!schema.initDB(path)) std::exit(1);
    }
    sqlite3* db = nullptr;
    auto check = [&db](int rc, int want = SQLITE_OK) {
        if (rc == want) return;
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    };
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr));
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    const char* sql =
        "INSERT INTO events (timestamp, attacker, target_ip, target, service, node, type, payload, "
        "entropy, interface, ja4, ja3, tls_fingerprint_family, tls_fingerprint_version, "
        "tls_fingerprint_confidence) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    const auto start = std::chrono::steady_clock::now();
    for (size_t off = 0; off < events.size(); off += 200) {
        check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr));
        for (size_t i = off; i < std::min(off + 200, events.size()); ++i) {
            const vg::Event& e = events[i];
            const std::string* a[] = {&e.timestamp, &e.attacker, &e.target_ip, &e.target,
                                      &e.service,   &e.node,     &e.type,      &e.payload};
            int k = 1;
            for (auto s : a) sqlite3_bind_text(st, k++, s->data(), int(s->size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(st, k++, e.entropy);
            const std::string* b[] = {&e.interface, &e.ja4, &e.ja3, &e.tls_fingerprint_family,
                                      &e.tls_fingerprint_version};
            for (auto s : b) sqlite3_bind_text(st, k++, s->data(), int(s->size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, k, e.tls_fingerprint_confidence);
            check(sqlite3_step(st), SQLITE_DONE);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sqlite3_close_v2(db);
    return secs;
}

}  // namespace vgbench
