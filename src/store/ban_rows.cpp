/*
 * Queues ban-row writes and deletes under mu_ and applies them to the Database one by one, with
 * mu_ released during each call so callers never wait for the database. applyMu_ keeps the worker
 * and drain() from interleaving, which keeps rows in queue order.
 */
#include "store/ban_rows.hpp"

#include "core/shutdown.hpp"

namespace vg {

void BanRowQueue::persistBan(const std::string& ip, TimePoint expires) {
    push(Op{.remove = false, .ip = ip, .expires = expires});
}

void BanRowQueue::removeBan(const std::string& ip) { push(Op{.remove = true, .ip = ip, .expires = {}}); }

void BanRowQueue::push(Op op) {
    {
        std::lock_guard lk(mu_);
        queue_.push_back(std::move(op));
    }
    cv_.notify_one();
}

size_t BanRowQueue::pending() const {
    std::lock_guard lk(mu_);
    return queue_.size() + inFlight_;
}

void BanRowQueue::applyQueued() {
    std::lock_guard apply(applyMu_);
    for (;;) {
        Op op;
        {
            std::lock_guard lk(mu_);
            if (queue_.empty()) return;
            op = std::move(queue_.front());
            queue_.pop_front();
            // Counting the row before mu_ is released means pending() never drops to zero while a
            // row is still being written.
            ++inFlight_;
        }
        if (op.remove) {
            db_.removeBan(op.ip);
        } else {
            db_.persistBan(op.ip, op.expires);
        }
        std::lock_guard lk(mu_);
        --inFlight_;
    }
}

void BanRowQueue::drain() { applyQueued(); }

void BanRowQueue::startBanRowWriter(ShutdownSignal& shutdown) {
    shutdown.onTrigger([this] {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
    });
    for (;;) {
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
            // Rows queued before the stop signal are still applied.
            if (stopping_ && queue_.empty()) return;
        }
        applyQueued();
    }
}

}  // namespace vg
