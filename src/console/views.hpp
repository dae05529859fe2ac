// The records the console shows, encoded exactly as the page and other clients read them:
// eventView, the ban list, the mode object, trapView and ifaceInfo.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event.hpp"
#include "detect/ban_types.hpp"
#include "util/json.hpp"

namespace vg::console {

// Labels of JA4 and JA3 fingerprints from the fingerprint blocklists; "" when none.
struct FingerprintLabels {
    std::function<std::string(std::string_view)> ja4;
    std::function<std::string(std::string_view)> ja3;
};

struct TrapView {
    bool enabled = false;
    bool watchdog = false;
    std::string proto;
    std::string banner;
    bool running = false;
    std::string status;  // "watchdog", "off", "listening", "error"
    std::string error;   // left out of the JSON when empty
};

struct IfaceInfo {
    std::string name;
    std::string ips;   // addresses joined by ", "
    std::string mode;  // "enforce", "off" or "" when never set
    bool is_up = true;
    bool is_set = false;
};

// decorateEvent: the event's fields with the two labels, keys in eventView order.
void writeEventView(JsonWriter& w, const Event& e, const FingerprintLabels& labels);
// decorateEvents: a JSON list in order, or null for an empty input.
std::string eventViewsJson(const std::vector<Event>& events, const FingerprintLabels& labels);

// An instant as RFC 3339 with up to nine fraction digits in the local zone ("Z" for UTC);
// the permanent expiry as 9999-12-31T23:59:59Z.
std::string formatBanInstant(BanTime t);
// The ban list: address → instant, keys in ascending byte order.
std::string banListJson(const std::map<std::string, BanTime>& bans);

// {"mode":"TEST"|"ENFORCE"|"LOCKDOWN"|"UNKNOWN"}
std::string modeObjectJson(int mode);
std::string modeNameOrUnknown(int mode);

// The trap list keyed by port text; keys in ascending byte order.
std::string trapListJson(const std::map<std::string, TrapView>& traps);
// A list of ifaceInfo; null when the interfaces could not be listed or none qualified.
std::string ifaceListJson(const std::optional<std::vector<IfaceInfo>>& ifaces);

}  // namespace vg::console
