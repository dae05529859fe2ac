// Shared helpers for the database tests: a temporary directory per test, captured log
// lines, and an independent raw SQLite connection to inspect or disturb the file.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event.hpp"
#include "core/log.hpp"
#include "support/log_capture.hpp"
#include "support/poll_until.hpp"

namespace vg::testing {

using LogCapture = vgtest::LogCapture;

// A raw connection, deliberately not through the code under test.
class RawDb {
public:
    // A failed open only records a test failure, and construction goes on. The 5 s busy time-out
    // lets raw statements wait for a lock Database holds instead of failing at once.
    explicit RawDb(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << path;
        sqlite3_busy_timeout(db_, 5000);
    }
    // sqlite3_close_v2 defers the actual close until outstanding statements are finalized.
    ~RawDb() { sqlite3_close_v2(db_); }
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            // err can stay null, hence the '?' fallback.
            ADD_FAILURE() << sql << ": " << (err ? err : "?");
        }
        sqlite3_free(err);
    }
    // Every row of the query, columns joined by '|', NULL shown as "NULL".
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        // A prepare error records a failure and yields no rows.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return out;
        }
        // Stops at the first non-row result, whether done or an error, without reporting which.
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string r;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i) r += '|';
                // Null only for SQL NULL; other values are converted to text by SQLite, so a REAL
                // 30 reads as 30.0.
                auto p = sqlite3_column_text(st, i);
                r += p ? reinterpret_cast<const char*>(p) : "NULL";
            }
            out.push_back(r);
        }
        sqlite3_finalize(st);
        return out;
    }
    // Inserts full event rows in one transaction, the way an earlier run would have stored them.
    void insertEvents(const std::vector<Event>& events) {
        // A single transaction, so thousands of rows commit together.
        exec("BEGIN");
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_,
                           "INSERT INTO events (timestamp, attacker, target_ip, target, service, "
                           "node, type, payload, entropy, interface, ja4, ja3, "
                           "tls_fingerprint_family, tls_fingerprint_version, "
                           "tls_fingerprint_confidence) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                           -1, &st, nullptr);
        for (const Event& e : events) {
            // Parameters 1 to 8 are these texts, 9 is entropy, 10 to 14 the tail texts and 15 the
            // confidence, matching the column list above.
            const std::string* texts[] = {&e.timestamp, &e.attacker, &e.target_ip, &e.target,
                                          &e.service,   &e.node,     &e.type,      &e.payload};
            int i = 1;
            // SQLITE_TRANSIENT makes SQLite copy each string before the call returns.
            for (auto t : texts) sqlite3_bind_text(st, i++, t->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(st, i++, e.entropy);
            const std::string* tail[] = {&e.interface, &e.ja4, &e.ja3, &e.tls_fingerprint_family,
                                         &e.tls_fingerprint_version};
            for (auto t : tail) sqlite3_bind_text(st, i++, t->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(st, i, e.tls_fingerprint_confidence);
            if (sqlite3_step(st) != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db_);
            // Reset lets the same statement be reused for the next event.
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        exec("COMMIT");
    }
    std::string one(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() ? "<none>" : r.front();
    }

private:
    sqlite3* db_ = nullptr;
};

class TempDir {
public:
    TempDir() {
        // mkdtemp needs a writable buffer ending in XXXXXX, which it rewrites in place with a
        // unique name while creating the directory.
        std::string tmpl = (std::filesystem::temp_directory_path() / "vg-store-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a cleanup failure from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    // Only builds the path; nothing is created on disk.
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline Event makeEvent(int i) {
    Event e;
    // Seconds cycle through 10 to 59, always two digits, so timestamps repeat every 50 events and
    // do not follow i.
    e.timestamp = "2026-12-15T11:39:" + std::to_string(10 + i % 50) + "+01:00";
    // The address repeats every 250 values of i.
    e.attacker = "198.51.100." + std::to_string(i % 250);
    e.target_ip = "192.0.2.1";
    e.target = "node-a:22";
    e.service = "ssh";
    e.node = "node-a";
    e.type = "TRAP";
    // payload and ja4 both carry i, so no two events built here compare equal.
    e.payload = "SSH-2.0-probe " + std::to_string(i);
    e.entropy = 3.25 + i / 1000.0;
    e.interface = "trap";
    e.ja4 = "t13d1516h2_8daaf6152771_" + std::to_string(i);
    e.ja3 = "771,4865-4866,0-23,29-23,0";
    e.tls_fingerprint_family = "chrome";
    e.tls_fingerprint_version = "120";
    // Confidence stays between 80 and 99.
    e.tls_fingerprint_confidence = 80 + i % 20;
    return e;
}

}  // namespace vg::testing
