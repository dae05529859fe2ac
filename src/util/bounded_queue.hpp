// A bounded multi-producer queue whose producers never wait: a push into a full queue fails
// at once (the caller counts the loss). Consumers block until an item, a timeout, or close().
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace vg {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

    // False when the queue is full or closed; never blocks.
    bool tryPush(T v) {
        {
            std::lock_guard lk(mu_);
            if (closed_ || q_.size() >= cap_) return false;
            q_.push_back(std::move(v));
        }
        cv_.notify_one();
        return true;
    }

    // Pushes items in order under one lock and one wake-up until the queue is full or closed;
    // returns how many went in. The items pushed are moved from; the rest are left as they were.
    template <class It>
    size_t tryPushAll(It first, It last) {
        size_t n = 0;
        {
            std::lock_guard lk(mu_);
            for (; first != last && !closed_ && q_.size() < cap_; ++first, ++n) q_.push_back(std::move(*first));
        }
        if (n > 0) cv_.notify_one();
        return n;
    }

    // Waits up to d for an item; nullopt on timeout. Once closed it returns nullopt at once:
    // items still queued at shutdown are left unprocessed.
    template <class Rep, class Period>
    std::optional<T> popFor(std::chrono::duration<Rep, Period> d) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, d, [this] { return closed_ || !q_.empty(); })) return std::nullopt;
        if (closed_ || q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }

    std::optional<T> tryPop() {
        std::lock_guard lk(mu_);
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }

    // Wakes every consumer; further pushes fail.
    void close() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    size_t size() const {
        std::lock_guard lk(mu_);
        return q_.size();
    }
    size_t capacity() const { return cap_; }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> q_;
    size_t cap_;
    bool closed_ = false;
};

}  // namespace vg
