// The seam between the ring-buffer reader and the kernel: whatever delivers the filter's
// records (the real ring buffer, or a scripted source in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "util/error.hpp"

namespace vg {

enum class RingbufReadStatus { ok, closed, failed };

class RingbufSource {
public:
    using RecordFn = std::function<void(std::span<const uint8_t>)>;
    virtual ~RingbufSource() = default;

    virtual Status open() = 0;
    // Blocks until records are available and hands each to fn in order (ok; returning ok with
    // none delivered after an internal timeout is allowed), until the source is closed
    // (closed), or until a read fails (failed, with *err set).
    virtual RingbufReadStatus read(const RecordFn& fn, Error* err) = 0;
    // From any thread: a pending read and every later one return closed.
    virtual void close() = 0;
};

}  // namespace vg
