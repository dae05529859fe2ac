// A complete detection stack on a movable clock, with fakes for the kernel maps and the
// database and a capture of every log line.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/log.hpp"
#include "support/log_capture.hpp"
#include "detect/allowlist.hpp"
#include "detect/ban_engine.hpp"
#include "detect/enforcement_mode.hpp"
#include "detect/event_pipeline.hpp"
#include "detect/fingerprint_blocklists.hpp"
#include "util/clock.hpp"

namespace vg::testing {

// An IPv4 and an IPv6 ban map of `capacity` entries each, refusing new keys once full as the kernel's hash maps
// do; `own` lists the host's interface addresses.
class FakeKernel : public KernelBanMaps {
public:
    Status banIP(const std::string& a) override {
        std::lock_guard lk(mu);
        ++writes;
        const bool v6 = a.find(':') != std::string::npos;
        const auto inMap = std::count_if(banned.begin(), banned.end(),
                                         [&](const std::string& b) { return (b.find(':') != std::string::npos) == v6; });
        if (!banned.contains(a) && (refuseAll || size_t(inMap) >= capacity)) return Error{"insert failed: map full"};
        banned.insert(a);
        return {};
    }
    void unbanIP(const std::string& a) override {
        std::lock_guard lk(mu);
        banned.erase(a);
    }
    size_t banMapCapacity() const override { return capacity; }
    std::vector<std::string> localIfaceIPs() const override {
        std::lock_guard lk(mu);
        ++listings;
        return own;
    }
    bool has(const std::string& a) {
        std::lock_guard lk(mu);
        return banned.count(a) > 0;
    }
    mutable std::mutex mu;
    std::set<std::string> banned;
    size_t capacity = 65536;
    bool refuseAll = false;
    std::vector<std::string> own;
    int writes = 0;
    mutable int listings = 0;
};

class FakeStore : public BanStore {
public:
    void persistBan(const std::string& a, BanTime e) override {
        std::lock_guard lk(mu);
        rows[a] = e;
    }
    void removeBan(const std::string& a) override {
        std::lock_guard lk(mu);
        rows.erase(a);
    }
    std::mutex mu;
    std::map<std::string, BanTime> rows;
};

using LogCapture = vgtest::LogCapture;

class DetectTest : public ::testing::Test {
protected:
    DetectTest() {
        allowlist.initAllowlist(baseAllowlistRanges());
    }

    BanTime now() const { return banNow(clock); }

    Event event(const std::string& attacker, const std::string& target, const std::string& type = "XDP") {
        Event e;
        e.attacker = attacker;
        e.target_ip = "198.51.100.1";
        e.target = target;
        e.service = "tcp";
        e.type = type;
        e.interface = type == "TRAP" ? "trap" : "xdp";
        return e;
    }

    // Expiry of the address's ban relative to now, in seconds; -1 when not banned.
    long long banSeconds(const std::string& a) {
        auto snap = bans.banSnapshot();
        auto it = snap.find(a);
        if (it == snap.end()) return -1;
        return std::chrono::duration_cast<std::chrono::seconds>(it->second - now()).count();
    }

    LogCapture logs;
    ManualClock clock;
    ConfigStore config;
    EnforcementMode mode;
    Allowlist allowlist{config, clock};
    FingerprintBlocklists blocklists{config, clock, mode};
    FakeKernel kernel;
    FakeStore store;
    BanEngine bans{config, clock, mode, allowlist, blocklists, kernel, store};
    EventPipeline pipeline{config, clock, allowlist, blocklists, bans};
};

}  // namespace vg::testing
