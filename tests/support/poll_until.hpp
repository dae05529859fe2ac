// Waiting on a condition with a deadline instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vgtest {

// True as soon as cond holds; false when it still does not at the deadline.
inline bool pollUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                      std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(every);
    }
    return cond();
}

}  // namespace vgtest
