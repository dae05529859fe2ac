// The io_context the node's sockets run on, and the small pool of threads that runs it.
// Create it before anything that opens sockets on it; stop() it before destroying what the
// socket tasks call into.
#pragma once

#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace vg {

class IoThreadPool {
public:
    // threads == 0 picks the number of cores (at least 2).
    explicit IoThreadPool(size_t threads = 0);
    ~IoThreadPool();  // stop()
    IoThreadPool(const IoThreadPool&) = delete;
    IoThreadPool& operator=(const IoThreadPool&) = delete;

    boost::asio::io_context& context();
    // Ends the run loops and joins the threads; pending tasks are dropped. Idempotent.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vg
