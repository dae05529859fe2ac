// Connects the ban engine and the ring-buffer reader to the real kernel filter and database.
// The ban engine reaches the host's own addresses through the same kernel adapter.
// The node creates one of each next to the objects they wrap; unit tests use fakes instead.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "detect/ban_engine.hpp"
#include "detect/ban_ports.hpp"
#include "detect/ringbuf_source.hpp"
#include "kernel/kernel_filter.hpp"
#include "store/ban_rows.hpp"
#include "store/database.hpp"

namespace vg {

class KernelFilterBanMaps final : public KernelBanMaps {
public:
    explicit KernelFilterBanMaps(KernelFilter& filter) : filter_(filter) {}
    Status banIP(const std::string& address) override { return filter_.banIP(address); }
    void unbanIP(const std::string& address) override { filter_.unbanIP(address); }
    size_t banMapCapacity() const override { return KernelFilter::banMapCapacity(); }
    std::vector<std::string> localIfaceIPs() const override { return filter_.localIfaceIPs(); }

private:
    KernelFilter& filter_;
};

// Ban rows go through the queue, so the ban engine never waits for SQLite. Both sides use
// TimePoint::max() for the permanent expiry, so expiries pass unchanged.
class DatabaseBanStore final : public BanStore {
public:
    explicit DatabaseBanStore(BanRowQueue& rows) : rows_(rows) {}
    void persistBan(const std::string& address, BanTime expiry) override { rows_.persistBan(address, expiry); }
    void removeBan(const std::string& address) override { rows_.removeBan(address); }

private:
    BanRowQueue& rows_;
};

// The filter's event ring buffer as the pipeline's record source.
class KernelRingbufSource final : public RingbufSource {
public:
    explicit KernelRingbufSource(const KernelFilter& filter) : filter_(filter) {}
    Status open() override;
    RingbufReadStatus read(const RecordFn& fn, Error* err) override;
    void close() override;

private:
    const KernelFilter& filter_;
    std::mutex mu_;  // guards reader_ against a close() racing open()
    std::unique_ptr<RingbufReader> reader_;
    bool closed_ = false;
};

// Start-up step: the stored bans into the ban engine's expiry table.
size_t loadBansIntoEngine(Database& db, const Clock& clock, BanEngine& bans);

}  // namespace vg
