// A thin RAII layer over the SQLite C API: a connection and its prepared statements.
// Neither class locks; the owner serialises access (Database holds one mutex for both).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vg {

class SqliteStatement {
public:
    SqliteStatement() = default;
    SqliteStatement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& o) noexcept;
    SqliteStatement& operator=(SqliteStatement&& o) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Placeholders are numbered from 1. Texts are copied by SQLite.
    SqliteStatement& bind(int idx, std::string_view v);
    // Binds the text without copying it: the caller keeps it alive and unchanged until the
    // parameter is bound again or the statement is finalised (a reset keeps bindings).
    SqliteStatement& bindUncopied(int idx, std::string_view v);
    SqliteStatement& bind(int idx, double v);
    SqliteStatement& bind(int idx, int64_t v);

    // One step: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps until done (for statements that return no rows).
    Status run();
    // Makes the statement ready to run again; bindings stay unless rebound.
    void reset();

    // Column values of the current row, numbered from 0.
    enum class Type { Integer, Float, Text, Blob, Null };
    Type columnType(int col) const;
    std::string columnText(int col) const;  // text form; empty for NULL
    int64_t columnInt(int col) const;
    double columnDouble(int col) const;

    void finalize();

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
};

class SqliteConnection {
public:
    SqliteConnection() = default;
    ~SqliteConnection();
    SqliteConnection(SqliteConnection&& o) noexcept;
    SqliteConnection& operator=(SqliteConnection&& o) noexcept;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Opens the file by plain path (read-write, created when absent). The error is SQLite's
    // message, e.g. "unable to open database file".
    static Result<SqliteConnection> open(const std::string& path);

    bool isOpen() const { return db_ != nullptr; }
    // Runs one or more statements without parameters (schema, pragmas, transaction control).
    Status exec(const std::string& sql);
    Result<SqliteStatement> prepare(std::string_view sql);
    void setBusyTimeout(int ms);
    // The last error message of this connection.
    std::string errmsg() const;
    sqlite3* handle() const { return db_; }
    void close();

private:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

}  // namespace vg
