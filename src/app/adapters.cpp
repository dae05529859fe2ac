#include "app/adapters.hpp"

namespace vg {

Status KernelRingbufSource::open() {
    auto r = filter_.openRingbufReader();
    if (!r) return r.error();
    std::lock_guard lk(mu_);
    reader_ = std::move(*r);
    if (closed_) reader_->close();
    return {};
}

RingbufReadStatus KernelRingbufSource::read(const RecordFn& fn, Error* err) {
    RingbufReader* reader;
    {
        std::lock_guard lk(mu_);
        if (!reader_ || closed_) return RingbufReadStatus::closed;
        reader = reader_.get();
    }
    // The reader is owned until this object dies, so polling outside the lock is safe; a
    // close() meanwhile wakes the poll through the reader's own wake-up.
    auto n = reader->poll(-1, [&](const void* data, size_t size) {
        fn(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
    });
    if (n) return RingbufReadStatus::ok;
    if (reader->closed()) return RingbufReadStatus::closed;
    *err = n.error();
    return RingbufReadStatus::failed;
}

void KernelRingbufSource::close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (reader_) reader_->close();
}

size_t loadBansIntoEngine(Database& db, const Clock& clock, BanEngine& bans) {
    return db.loadBansFromDB(clock, [&](const std::string& key, TimePoint expires) { bans.setBanExpiry(key, expires); });
}

}  // namespace vg
