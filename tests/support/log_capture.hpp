// Collects the node's log lines (without the time prefix) while alive, so tests can check the
// exact texts operators see. Thread-safe: workers may log while a test reads.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace vgtest {

class LogCapture {
public:
    LogCapture() {
        vg::Logger::setCapture([this](const std::string& l) {
            std::lock_guard lk(mu_);
            lines_.push_back(l);
        });
    }
    ~LogCapture() { vg::Logger::setCapture({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lk(mu_);
        return lines_;
    }
    size_t count(const std::string& exact) const {
        auto l = lines();
        return static_cast<size_t>(std::count(l.begin(), l.end(), exact));
    }
    bool contains(const std::string& exact) const { return count(exact) > 0; }
    std::vector<std::string> withPrefix(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& l : lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    bool hasPrefix(const std::string& prefix) const { return !withPrefix(prefix).empty(); }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace vgtest
