#include "detect/enforcement_mode.hpp"

namespace vg {

bool EnforcementMode::shouldEnforce(int severity) const {
    switch (Mode()) {
        case kModeLockdown: return true;
        case kModeEnforce: return severity > 0;
        default: return false;
    }
}

std::chrono::seconds modeDefaultDuration(int mode) {
    using namespace std::chrono_literals;
    switch (mode) {
        case kModeTest: return 60s;
        case kModeEnforce: return 5h;
        case kModeLockdown: return 24h;
        default: return 300s;
    }
}

const char* modeName(int mode) {
    switch (mode) {
        case kModeTest: return "TEST";
        case kModeEnforce: return "ENFORCE";
        case kModeLockdown: return "LOCKDOWN";
        default: return "";
    }
}

}  // namespace vg
