// Blocking reads from the filter's event ring buffer. The records are handed over as raw
// bytes (56 each, layout in filter_types.hpp); decoding them is the event pipeline's job.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "util/error.hpp"

struct ring_buffer;

namespace vg {

class RingbufReader {
public:
    using Handler = std::function<void(const void* data, size_t size)>;

    // Reads the ring buffer map behind mapFd (not owned; it must outlive the reader).
    static Result<std::unique_ptr<RingbufReader>> open(int mapFd);

    ~RingbufReader();
    RingbufReader(const RingbufReader&) = delete;
    RingbufReader& operator=(const RingbufReader&) = delete;

    // Waits up to timeoutMs (-1: without limit) for records, then hands every available
    // record to handler, in ring order, on the calling thread. Returns how many were handed
    // over (0 on time-out). A record reaches the handler at most VG_RINGBUF_COLLECT_MS (50 ms)
    // after it was written, because the program only wakes the reader for batches. After
    // close() it returns at once with the error kClosed. Only one thread may poll at a time.
    Result<size_t> poll(int timeoutMs, const Handler& handler);

    // Ends a poll that is waiting now and every later one. Safe from any thread, any number of
    // times (e.g. from ShutdownSignal::onTrigger).
    void close();
    bool closed() const { return closed_.load(); }

    static constexpr const char* kClosed = "ring buffer reader closed";

private:
    RingbufReader() = default;
    static int onRecord(void* ctx, void* data, size_t size);

    ::ring_buffer* rb_ = nullptr;
    int epollFd_ = -1;  // waits on the ring buffer's own epoll fd and on wakeFd_
    int wakeFd_ = -1;   // eventfd written by close()
    std::atomic<bool> closed_{false};
    const Handler* handler_ = nullptr;
    size_t handled_ = 0;
};

}  // namespace vg
