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

class FakeKernel : public KernelBanMaps {
public:
    void banIP(const std::string& a) override {
        std::lock_guard lk(mu);
        banned.insert(a);
    }
    void unbanIP(const std::string& a) override {
        std::lock_guard lk(mu);
        banned.erase(a);
    }
    bool has(const std::string& a) {
        std::lock_guard lk(mu);
        return banned.count(a) > 0;
    }
    std::mutex mu;
    std::set<std::string> banned;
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
