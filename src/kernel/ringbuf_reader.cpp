#include "kernel/ringbuf_reader.hpp"

#include <bpf/libbpf.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "kernel/sys_error.hpp"
#include "vg_filter_types.h"

namespace vg {

Result<std::unique_ptr<RingbufReader>> RingbufReader::open(int mapFd) {
    std::unique_ptr<RingbufReader> r(new RingbufReader());
    r->rb_ = ring_buffer__new(mapFd, &RingbufReader::onRecord, r.get(), nullptr);
    if (!r->rb_) return Error{"open ring buffer: " + errnoText(errno)};
    // libbpf's own epoll set indexes its rings by the event data, so a foreign fd must not go
    // into it; an outer epoll set holds both the ring's epoll fd and the wake-up eventfd.
    r->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (r->wakeFd_ < 0) return Error{"ring buffer wake-up: " + errnoText(errno)};
    r->epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (r->epollFd_ < 0) return Error{"ring buffer epoll: " + errnoText(errno)};
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u32 = 0;
    if (::epoll_ctl(r->epollFd_, EPOLL_CTL_ADD, ring_buffer__epoll_fd(r->rb_), &ev) != 0)
        return Error{"ring buffer epoll: " + errnoText(errno)};
    ev.data.u32 = 1;
    if (::epoll_ctl(r->epollFd_, EPOLL_CTL_ADD, r->wakeFd_, &ev) != 0)
        return Error{"ring buffer epoll: " + errnoText(errno)};
    return r;
}

RingbufReader::~RingbufReader() {
    if (epollFd_ >= 0) ::close(epollFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (rb_) ring_buffer__free(rb_);
}

int RingbufReader::onRecord(void* ctx, void* data, size_t size) {
    auto* self = static_cast<RingbufReader*>(ctx);
    if (self->handler_) (*self->handler_)(data, size);
    ++self->handled_;
    return 0;
}

Result<size_t> RingbufReader::poll(int timeoutMs, const Handler& handler) {
    // The program wakes the reader only once a batch has piled up, so records are also
    // collected every VG_RINGBUF_COLLECT_MS while waiting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (closed_.load()) return Error{kClosed};
        int slice = VG_RINGBUF_COLLECT_MS;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            slice = static_cast<int>(std::clamp<int64_t>(left.count(), 0, VG_RINGBUF_COLLECT_MS));
        }
        struct epoll_event evs[2];
        int n = ::epoll_wait(epollFd_, evs, 2, slice);
        if (n < 0 && errno != EINTR) return Error{"ring buffer wait: " + errnoText(errno)};
        if (closed_.load()) return Error{kClosed};
        handler_ = &handler;
        handled_ = 0;
        int rc = ring_buffer__consume(rb_);
        handler_ = nullptr;
        if (rc < 0) return Error{"ring buffer read: " + bpfErrText(rc)};
        if (handled_ > 0) return handled_;
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return size_t{0};
    }
}

void RingbufReader::close() {
    closed_.store(true);
    uint64_t one = 1;
    // A full counter still wakes the waiter, so the result needs no check.
    [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace vg
