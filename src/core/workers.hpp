// Background workers: each runs on its own thread until the shutdown signal, and the group
// joins them all at shutdown. Workers must return promptly once the signal is given.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vg {

class WorkerGroup {
public:
    WorkerGroup() = default;
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;
    ~WorkerGroup() { joinAll(); }

    void start(std::string name, std::function<void()> fn) {
        threads_.emplace_back([n = std::move(name), f = std::move(fn)]() mutable {
            pthread_setname_np(pthread_self(), n.substr(0, 15).c_str());
            f();
        });
    }

    void joinAll() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

private:
    std::vector<std::thread> threads_;
};

}  // namespace vg
