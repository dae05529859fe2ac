/*
 * Maps a mode code to three things: whether to enforce, the default ban duration and the console
 * name. Each switch has its own fallback for codes outside TEST, ENFORCE and LOCKDOWN: no
 * enforcement, 300 s and an empty name.
 */
#include "detect/enforcement_mode.hpp"

namespace vg {

bool EnforcementMode::shouldEnforce(int severity) const {
    switch (Mode()) {
        case kLockdownMode: return true;
        case kEnforceMode: return severity > 0;
        default: return false;
    }
}

std::chrono::seconds modeDefaultDuration(int mode) {
    using namespace std::chrono_literals;
    switch (mode) {
        case kTestMode: return 60s;
        case kEnforceMode: return 5h;
        case kLockdownMode: return 24h;
        default: return 300s;
    }
}

const char* modeName(int mode) {
    switch (mode) {
        case kTestMode: return "TEST";
        case kEnforceMode: return "ENFORCE";
        case kLockdownMode: return "LOCKDOWN";
        default: return "";
    }
}

}  // namespace vg
