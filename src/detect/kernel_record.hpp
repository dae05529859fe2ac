// The 56-byte record the kernel filter puts into its ring buffer, and its translation into an
// Event. Pure functions; the layout is fixed by the filter program (little-endian).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/event.hpp"
#include "util/error.hpp"

namespace vg {

struct KernelRecord {
    uint64_t ts = 0;                      // kernel monotonic ns; not used for events
    std::array<uint8_t, 4> src_ip{};      // network order
    std::array<uint8_t, 4> dst_ip{};
    std::array<uint8_t, 16> src_ip6{};
    std::array<uint8_t, 16> dst_ip6{};
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    uint8_t proto = 0;
    uint8_t action = 0;  // 1 dropped, 0 passed
    uint8_t reason = 0;  // 1 banned, 0 sampled pass
};

constexpr size_t kKernelRecordSize = 56;

// Decodes the first 56 bytes; a shorter record fails with "EOF" (no bytes) or
// "unexpected EOF". Bytes beyond 56 are ignored.
Result<KernelRecord> decodeKernelRecord(std::span<const uint8_t> bytes);

// The event for a record read at `timestamp` on node `node`.
Event kernelRecordToEvent(const KernelRecord& r, const std::string& node, const std::string& timestamp);

// The reader's own 1-in-N sampling of passed packets, on top of the kernel's. N below 2
// keeps everything; drops are never sampled. Single-threaded (one reader).
class PassSampler {
public:
    explicit PassSampler(int64_t n) : n_(n < 2 ? 1 : static_cast<uint64_t>(n)) {}
    bool keep(const KernelRecord& r) {
        if (r.action != 0 || n_ <= 1) return true;
        ++counter_;
        return counter_ % n_ == 0;
    }

private:
    uint64_t n_;
    uint64_t counter_ = 0;
};

}  // namespace vg
