// The in-memory history: a ring of the last 10000 events, allocated on first use.
//
// Thread safety: all access under logMutex. The terminal console reads slots in place through
// visit(), which holds the lock for the duration of its callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/event.hpp"

namespace vg {

class EventHistory {
public:
    static constexpr size_t kCapacity = 10000;

    void addEvent(Event e);
    // The newest `limit` events (all when limit <= 0), oldest first.
    std::vector<Event> snapshotEvents(long limit) const;
    size_t eventCount() const;
    // Events ever added, including those the ring has since overwritten: rates stay exact
    // once the ring is full.
    uint64_t totalAdded() const;

    // fn(slots, eventIdx, eventCnt) under logMutex; slots is empty before the first event.
    template <class Fn>
    void visit(Fn&& fn) const {
        std::lock_guard lk(logMutex);
        fn(static_cast<const std::vector<Event>&>(eventLog), eventIdx, eventCnt);
    }

private:
    mutable std::mutex logMutex;
    std::vector<Event> eventLog;
    size_t eventIdx = 0;
    size_t eventCnt = 0;
    uint64_t eventTotal = 0;
};

}  // namespace vg
