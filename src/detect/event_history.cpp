/*
 * A ring of kCapacity events. addEvent writes at eventIdx and advances it modulo the capacity, so
 * once the ring is full each new event overwrites the oldest. snapshotEvents copies the newest n
 * events, reading backward from eventIdx.
 */
#include "detect/event_history.hpp"

namespace vg {

void EventHistory::addEvent(Event e) {
    std::lock_guard lk(logMutex);
    if (eventLog.empty()) eventLog.resize(kCapacity);
    eventLog[eventIdx] = std::move(e);
    eventIdx = (eventIdx + 1) % kCapacity;
    if (eventCnt < kCapacity) ++eventCnt;
    ++eventTotal;
}

uint64_t EventHistory::totalAdded() const {
    std::lock_guard lk(logMutex);
    return eventTotal;
}

std::vector<Event> EventHistory::snapshotEvents(long limit) const {
    std::lock_guard lk(logMutex);
    size_t n = eventCnt;
    if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
    std::vector<Event> out;
    out.reserve(n);
    // Example: with capacity 10000, eventIdx 3 and n 5, start is 9998. Slots 9998, 9999, 0, 1 and
    // 2 are copied, oldest first.
    const size_t start = (eventIdx + kCapacity - n) % kCapacity;
    for (size_t i = 0; i < n; ++i) out.push_back(eventLog[(start + i) % kCapacity]);
    return out;
}

size_t EventHistory::eventCount() const {
    std::lock_guard lk(logMutex);
    return eventCnt;
}

}  // namespace vg
