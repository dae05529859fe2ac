// The two connection limiters: a per-trap one that is only ever tried (a full trap refuses),
// and the node-wide one that connection tasks wait for.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "traps/asio.hpp"

namespace vg {

class TrySemaphore {
public:
    explicit TrySemaphore(int64_t slots) : free_(slots), slots_(slots) {}
    bool tryAcquire() {
        int64_t cur = free_.load();
        while (cur > 0) {
            if (free_.compare_exchange_weak(cur, cur - 1)) return true;
        }
        return false;
    }
    void release() { free_.fetch_add(1); }
    int64_t slots() const { return slots_; }

private:
    std::atomic<int64_t> free_;
    int64_t slots_;
};

// Waiters park on a timer of their own that release() cancels; the semaphore never owns a
// waiting task, so dropping it cannot destroy one. acquire() must run on a strand (or a
// single-threaded executor): the waiter queues itself and starts waiting in one step.
class AsyncSemaphore {
public:
    explicit AsyncSemaphore(int64_t slots) : free_(slots) {}

    awaitable<void> acquire() {
        auto ex = co_await asio::this_coro::executor;
        std::shared_ptr<asio::steady_timer> timer;
        {
            std::lock_guard lk(mu_);
            if (free_ > 0) {
                --free_;
                co_return;
            }
            timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
            waiters_.push_back(timer);
        }
        // Wakes only through release(), which has already handed this waiter its slot.
        co_await timer->async_wait(useTuple);
    }

    void release() {
        std::shared_ptr<asio::steady_timer> next;
        {
            std::lock_guard lk(mu_);
            if (waiters_.empty()) {
                ++free_;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        asio::post(next->get_executor(), [next] {
            // A past expiry wakes a wait in progress and one that has not started yet alike.
            next->expires_at(asio::steady_timer::time_point{});
        });
    }

    int64_t available() const {
        std::lock_guard lk(mu_);
        return free_;
    }

private:
    mutable std::mutex mu_;
    int64_t free_;
    std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace vg
