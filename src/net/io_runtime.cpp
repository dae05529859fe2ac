#include "net/io_runtime.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.hpp"

namespace vg::net {

namespace asio = boost::asio;

struct IoRuntime::Guards {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
};

IoRuntime::IoRuntime(size_t threads) : guards_(std::make_unique<Guards>()) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (size_t i = 0; i < threads; ++i) {
        // Concurrency hint 1: each loop is run by exactly one thread.
        loops_.push_back(std::make_unique<asio::io_context>(1));
        guards_->work.push_back(asio::make_work_guard(*loops_.back()));
    }
    for (auto& loop : loops_) {
        threads_.emplace_back([this, io = loop.get()] {
            for (;;) {
                try {
                    io->run();
                    break;
                } catch (const std::exception& e) {
                    // A handler that throws must not take the whole node down.
                    logf("[NET] I/O task failed: {}", e.what());
                }
            }
            std::lock_guard lk(mu_);
            ++finished_;
            cv_.notify_all();
        });
    }
}

IoRuntime::~IoRuntime() { stop(); }

asio::io_context& IoRuntime::next() { return *loops_[next_++ % loops_.size()]; }

void IoRuntime::stop(std::chrono::milliseconds grace) {
    guards_->work.clear();
    {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, grace, [&] { return finished_ == threads_.size(); });
    }
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // the last owner let go on one of these threads: it ends on its own
        else
            t.join();
    }
}

}  // namespace vg::net
