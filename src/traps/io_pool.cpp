/*
 * Runs one shared io_context on a fixed set of threads, kept alive by a work guard until stop().
 * Each thread calls io.run() again after a handler throws, logging the exception, and leaves only
 * when run() returns normally, which happens after stop() or once the guard is gone and no work
 * remains.
 */
#include "traps/io_pool.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "core/log.hpp"
#include "traps/asio.hpp"

namespace vg {

struct IoThreadPool::Impl {
    asio::io_context io;
    // Optional so stop() can drop the guard; while it exists run() does not return on an idle
    // context.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
};

IoThreadPool::IoThreadPool(size_t threads) : impl_(std::make_unique<Impl>()) {
    // hardware_concurrency() may report 0, so taking the max with 2 gives at least two threads.
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    impl_->work.emplace(impl_->io.get_executor());
    for (size_t i = 0; i < threads; ++i) {
        // The threads reach the Impl through this, so they must be joined before impl_ goes away,
        // which the destructor does by calling stop().
        impl_->threads.emplace_back([this] {
            for (;;) {
                try {
                    impl_->io.run();
                    return;
                } catch (const std::exception& e) {
                    // A handler that throws must not take the whole node down.
                    logf("[TRAP] I/O task failed: {}", e.what());
                }
            }
        });
    }
}

IoThreadPool::~IoThreadPool() { stop(); }

asio::io_context& IoThreadPool::context() { return impl_->io; }

void IoThreadPool::stop() {
    // The guard is dropped and the context stopped before the joins, so run() returns even with
    // work queued; a second call finds no threads left to join.
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
    impl_->threads.clear();
}

}  // namespace vg
