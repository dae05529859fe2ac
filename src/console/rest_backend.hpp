// What the REST handlers and the live feed work with: the node's operator interface and the
// few console-side values next to it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "console/views.hpp"
#include "control/operator_control.hpp"
#include "core/config.hpp"
#include "util/clock.hpp"

namespace vg::console {

class LiveFeed;
struct LiveFeedSources;
struct ConsoleRoute;

struct RestContext {
    ConfigStore* config = nullptr;
    const Clock* clock = nullptr;
    LiveFeed* feed = nullptr;
    OperatorControl* node = nullptr;  // must be set before any handler runs
    FingerprintLabels labels;
    TimePoint startedAt;  // process start, for uptime_s
};

// The REST routes of events, bans, mode, health, traps and interfaces, for ConsoleContext::routes.
// ctx must outlive the server.
std::vector<ConsoleRoute> restRoutes(const RestContext& ctx);

// The live feed's sources, read through the same operator interface. ctx must outlive the feed.
LiveFeedSources liveFeedSourcesFrom(const RestContext& ctx);

// The algorithms shared with the live feed.
std::map<std::string, TrapView> trapSnapshot(const RestContext& ctx);
std::optional<std::vector<IfaceInfo>> collectIfaces(const RestContext& ctx);

// The local attack surface as both consoles show it: enabled traps × entries of the interface
// view with an active filter mode.
struct LocalSurface {
    int64_t traps = 0;
    int64_t interfaces = 0;
    int64_t surface = 0;
};
LocalSurface localSurface(const Config& cfg, const std::optional<std::vector<IfaceInfo>>& ifaces);

}  // namespace vg::console
