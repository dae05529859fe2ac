/*
 * Wraps the SQLite C API in two move-only owners. SqliteConnection holds the sqlite3 handle and
 * hands out SqliteStatement objects from prepare. Each statement keeps the connection handle it
 * takes error messages from, plus the prepared statement it finalises. Failures come back as
 * Status or Result values carrying SQLite's text instead of exceptions. Moves leave the source
 * empty, so only one object finalises or closes each handle.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace vg {

SqliteStatement::~SqliteStatement() { finalize(); }

SqliteStatement::SqliteStatement(SqliteStatement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), st_(std::exchange(o.st_, nullptr)) {}

// The statement already held is finalised before o's is taken; the self-check stops a self-move
// from finalising the statement it would then keep.
SqliteStatement& SqliteStatement::operator=(SqliteStatement&& o) noexcept {
    if (this != &o) {
        finalize();
        db_ = std::exchange(o.db_, nullptr);
        st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
}

// Clearing st_ makes any later call do nothing, including the one from the destructor after an
// explicit finalize.
void SqliteStatement::finalize() {
    if (st_) sqlite3_finalize(st_);
    st_ = nullptr;
}

// Bind errors (a wrong index, out of memory) surface at the next step() as the
// connection's error, so the binders need not report them.
SqliteStatement& SqliteStatement::bind(int idx, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text before returning, so v may view a temporary.
    sqlite3_bind_text64(st_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

SqliteStatement& SqliteStatement::bindUncopied(int idx, std::string_view v) {
    // SQLITE_STATIC makes SQLite read v.data() at each later step rather than copying it.
    sqlite3_bind_text64(st_, idx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int idx, double v) {
    sqlite3_bind_double(st_, idx, v);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int idx, int64_t v) {
    sqlite3_bind_int64(st_, idx, v);
    return *this;
}

// Any other code, such as busy or a constraint failure, becomes an Error holding the connection's
// current message.
Result<bool> SqliteStatement::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Error{sqlite3_errmsg(db_)};
}

// Rows a statement does return are stepped over and discarded; the first error ends the loop and
// is returned.
Status SqliteStatement::run() {
    for (;;) {
        auto r = step();
        if (!r) return r.error();
        if (!*r) return Status::ok();
    }
}

void SqliteStatement::reset() { sqlite3_reset(st_); }

// Every code not listed, SQLITE_NULL included, maps to Null.
SqliteStatement::Type SqliteStatement::columnType(int col) const {
    switch (sqlite3_column_type(st_, col)) {
        case SQLITE_INTEGER: return Type::Integer;
        case SQLITE_FLOAT: return Type::Float;
        case SQLITE_TEXT: return Type::Text;
        case SQLITE_BLOB: return Type::Blob;
        default: return Type::Null;
    }
}

std::string SqliteStatement::columnText(int col) const {
    // A NULL value gives a null pointer and so an empty string. The byte count is read after the
    // text call, so it is the length of the text form, and passing it keeps embedded zero bytes.
    const unsigned char* p = sqlite3_column_text(st_, col);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

int64_t SqliteStatement::columnInt(int col) const { return sqlite3_column_int64(st_, col); }
double SqliteStatement::columnDouble(int col) const { return sqlite3_column_double(st_, col); }

SqliteConnection::~SqliteConnection() { close(); }

SqliteConnection::SqliteConnection(SqliteConnection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& o) noexcept {
    if (this != &o) {
        close();
        db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
}

Result<SqliteConnection> SqliteConnection::open(const std::string& path) {
    sqlite3* db = nullptr;
    // NOMUTEX: the owner serialises every call on the connection itself.
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open may still yield a handle, whose message is more specific than the generic
        // text for rc; the handle is closed either way.
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return Error{std::move(msg)};
    }
    // With 0, this connection reports only primary result codes.
    sqlite3_extended_result_codes(db, 0);
    return SqliteConnection(db);
}

Status SqliteConnection::exec(const std::string& sql) {
    if (!db_) return Error{"database is closed"};
    char* err = nullptr;
    // The error text is allocated by SQLite, so it is copied into msg before sqlite3_free releases
    // it; with no text, the generic message for rc is used.
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return Status::ok();
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Error{std::move(msg)};
}

Result<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
    if (!db_) return Error{"database is closed"};
    sqlite3_stmt* st = nullptr;
    // The explicit length means sql need not be zero-terminated.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(st);
        return Error{sqlite3_errmsg(db_)};
    }
    return SqliteStatement(db_, st);
}

// Does nothing on a closed connection.
void SqliteConnection::setBusyTimeout(int ms) {
    if (db_) sqlite3_busy_timeout(db_, ms);
}

std::string SqliteConnection::errmsg() const { return db_ ? sqlite3_errmsg(db_) : "database is closed"; }

void SqliteConnection::close() {
    // db_ is cleared so that the destructor, after an explicit close, does nothing.
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

}  // namespace vg
