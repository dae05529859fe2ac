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
    TimePoint startedAt;  // for uptime_s
};

// The REST routes of events, bans, mode, health, traps and interfaces, for ConsoleContext::routes.
// ctx must outlive the server.
std::vector<ConsoleRoute> restRoutes(const RestContext& ctx);

// The live feed's sources, read through the same operator interface. ctx must outlive the feed.
LiveFeedSources liveFeedSourcesFrom(const RestContext& ctx);

// The algorithms shared with the live feed.
std::map<std::string, TrapView> trapSnapshot(const RestContext& ctx);
std::optional<std::vector<IfaceInfo>> collectIfaces(const RestContext& ctx);

}  // namespace vg::console
