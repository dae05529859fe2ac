// The one process-wide shutdown signal. Every background worker waits on it together with
// its own timer or queue and returns once it is given. Given at most once; thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace vg {

class ShutdownSignal {
public:
    // Gives the signal: wakes every waiter and runs the registered callbacks once.
    void trigger() {
        std::vector<std::function<void()>> cbs;
        {
            std::lock_guard lk(mu_);
            if (fired_) return;
            fired_ = true;
            cbs.swap(callbacks_);
        }
        cv_.notify_all();
        for (auto& cb : cbs) cb();
    }

    bool triggered() const {
        std::lock_guard lk(mu_);
        return fired_;
    }

    // Sleeps for d or until the signal; true when the signal was given.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> d) const {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, d, [this] { return fired_; });
    }

    void wait() const {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return fired_; });
    }

    // Runs cb when the signal is given (at once if it already was). Used to wake blocking
    // readers and asynchronous tasks that cannot wait on the condition variable.
    void onTrigger(std::function<void()> cb) {
        {
            std::lock_guard lk(mu_);
            if (!fired_) {
                callbacks_.push_back(std::move(cb));
                return;
            }
        }
        cb();
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool fired_ = false;
    std::vector<std::function<void()>> callbacks_;
};

}  // namespace vg
