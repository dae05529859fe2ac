// The node-wide enforcement mode. It starts as TEST at every process start and is never
// stored; the console and the terminal change it.
#pragma once

#include <chrono>
#include <mutex>
#include <shared_mutex>

namespace vg {

constexpr int kTestMode = 0;
constexpr int kEnforceMode = 1;
constexpr int kLockdownMode = 2;

class EnforcementMode {
public:
    int Mode() const {
        std::shared_lock lk(ModeMu);
        return GlobalMode;
    }
    void SetMode(int code) {
        std::unique_lock lk(ModeMu);
        GlobalMode = code;
    }

    // TEST never, LOCKDOWN always, ENFORCE for any positive severity. Other codes never.
    bool shouldEnforce(int severity) const;

private:
    mutable std::shared_mutex ModeMu;
    int GlobalMode = kTestMode;
};

// The duration used where no detection supplies one (manual bans, extensions, blocklist
// entries added without a time to live, remote bans): TEST 60 s, ENFORCE 5 h,
// LOCKDOWN 24 h, any other code 300 s.
std::chrono::seconds modeDefaultDuration(int mode);

// Name as the console shows it: "TEST", "ENFORCE", "LOCKDOWN"; "" for an unknown code.
const char* modeName(int mode);

}  // namespace vg
