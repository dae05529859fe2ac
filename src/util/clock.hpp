// Injectable wall clock: expiry, windows, decay and rate limits read time through this,
// so tests move time instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>

namespace vg {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Whole seconds since 1970 UTC.
    int64_t unixNow() const {
        return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    }
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};

// A clock that only moves when told to. Thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000)))
        : ns_(start.time_since_epoch().count()) {}
    TimePoint now() const override { return TimePoint(TimePoint::duration(ns_.load())); }
    void advance(std::chrono::nanoseconds d) {
        ns_ += std::chrono::duration_cast<TimePoint::duration>(d).count();
    }
    void set(TimePoint t) { ns_ = t.time_since_epoch().count(); }

private:
    std::atomic<TimePoint::rep> ns_;
};

}  // namespace vg
