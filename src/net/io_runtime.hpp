// The node's I/O runtime: a few threads, each running an event loop (io_context) of its own.
// A socket is created on one loop and stays there, so all of a connection's work runs on one
// thread and no two threads contend for one event queue. The HTTPS servers hand each accepted
// connection to next(), round robin; a trap listens on every loop (loop(i)) and serves each
// connection on the loop that accepted it. The trap listeners and the HTTPS servers run on it.
//
// Create it before anything that opens sockets on it; stop() it before destroying what the
// socket tasks call into. A handler that throws is logged and its loop goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace vg::net {

class IoRuntime {
public:
    // threads == 0 picks the number of cores (at least 1).
    explicit IoRuntime(size_t threads = 0);
    ~IoRuntime();  // stop() without grace
    IoRuntime(const IoRuntime&) = delete;
    IoRuntime& operator=(const IoRuntime&) = delete;

    size_t size() const { return loops_.size(); }
    boost::asio::io_context& first() { return *loops_.front(); }
    boost::asio::io_context& next();  // round robin, for the next socket
    boost::asio::io_context& loop(size_t i) { return *loops_.at(i); }

    // Lets each loop finish the work it still has for up to `grace`, then stops the loops and
    // joins their threads; work still queued is dropped. Idempotent. Called on one of the
    // runtime's own threads, it leaves that thread to end on its own.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

private:
    struct Guards;
    // Declared first so the loops, and any handler still queued in them, go last.
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::unique_ptr<Guards> guards_;
    std::vector<std::thread> threads_;
    std::atomic<size_t> next_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    size_t finished_ = 0;  // guarded by mu_
};

}  // namespace vg::net
