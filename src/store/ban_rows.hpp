// Ban rows written behind the ban path: callers queue a write or a delete and return at once;
// one worker applies them to the database in the order they were queued. The ban engine
// queues under banMutex, so the rows follow its table without any lock waiting for SQLite
// (the event writer may hold the connection for a whole batch).
//
// Thread safety: every method may be called from any thread. Nothing queued is dropped: the
// worker drains the queue before it returns at shutdown, and drain() applies whatever a
// late caller queued after that.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "store/database.hpp"
#include "util/clock.hpp"

namespace vg {

class ShutdownSignal;

class BanRowQueue {
public:
    explicit BanRowQueue(Database& db) : db_(db) {}

    void persistBan(const std::string& ip, TimePoint expires);
    void removeBan(const std::string& ip);

    // The worker: applies queued rows until the shutdown signal, then what is still queued.
    // The queue must outlive the signal's trigger.
    void startBanRowWriter(ShutdownSignal& shutdown);
    // Applies everything queued so far on the calling thread.
    void drain();
    // Rows queued and not yet applied (for tests and health figures).
    size_t pending() const;

private:
    struct Op {
        bool remove = false;
        std::string ip;
        TimePoint expires{};
    };
    void push(Op op);
    // Applies queued rows one at a time; only one thread applies at once, so order holds.
    void applyQueued();

    Database& db_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Op> queue_;
    size_t inFlight_ = 0;   // taken from the queue, not yet applied
    bool stopping_ = false;
    std::mutex applyMu_;    // one applier at a time (worker or drain)
};

}  // namespace vg
