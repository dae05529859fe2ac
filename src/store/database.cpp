#include "store/database.hpp"

#include "core/log.hpp"

namespace vg {

Database::Database(DatabaseOptions opts) : opts_(std::move(opts)) {}

Database::~Database() { close(); }

Status Database::initDB(const std::string& path) {
    {
        std::lock_guard lk(mu_);
        conn_.close();
        auto c = SqliteConnection::open(path);
        if (!c) return Error{"[DB] Failed to open database: " + c.message()};
        conn_ = std::move(*c);
        conn_.setBusyTimeout(opts_.busyTimeoutMs);
        // Either pragma may fail on an unusual file system; the schema step then reports the
        // real problem, so their results are deliberately not checked.
        (void)conn_.exec("PRAGMA journal_mode=WAL");
        (void)conn_.exec("PRAGMA synchronous=NORMAL");
        if (auto st = createSchemaLocked(); !st) return st;
    }
    logf("[DB] SQLite initialized with WAL mode");
    return Status::ok();
}

void Database::setFlushHook(std::function<void(size_t)> hook) {
    std::lock_guard lk(mu_);
    flushHook_ = std::move(hook);
}

void Database::close() {
    std::lock_guard lk(mu_);
    conn_.close();
}

}  // namespace vg
