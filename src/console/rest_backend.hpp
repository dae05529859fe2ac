// What the REST handlers read and change, reached through functions that main.cpp binds to the
// owning subsystems (event pipeline, ban engine, allowlist and trust, kernel filter, database,
// trap manager, runtime state). An empty function reads as "nothing" and changes nothing.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/views.hpp"
#include "core/config.hpp"
#include "core/event.hpp"
#include "detect/ban_types.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/ip.hpp"

namespace vg::console {

class LiveFeed;
struct LiveFeedSources;
struct ConsoleRoute;

// One host interface as the system lists it.
struct HostIfaceEntry {
    std::string name;
    bool up = false;
    bool loopback = false;
    std::vector<IPAddr> addrs;
};

// Values of the health answer that belong to the mesh and the exchange. The defaults are those
// of a node whose mesh server does not run and whose exchange is not configured.
struct MeshExchangeHealth {
    bool identityEstablished = false;
    std::string nodeId;
    std::string clusterId;
    bool exchangeConfigured = false;
    bool exchangeConnected = false;
    std::vector<std::string> trustedClusters;
    std::string knownClustersJson = "null";  // list of exchangeClusterView
    std::string exchangeStatus;
    std::string lastPush, lastPull, lastHeartbeat;
    int64_t peerTotal = 0;
    int64_t peersOnline = 0;          // peers seen in the last 60 s
    int64_t peerIfacesOnline = 0;     // their reported addresses (1 each when none reported)
    int64_t meshSurface = 0;
    int64_t remoteBanReports = 0;
    int64_t meshIntelReceived = 0, meshIntelRejected = 0, meshIntelContributed = 0;
    std::map<std::string, int64_t> rejectionReasons;
};

struct RestBackend {
    // Event history, oldest first; limit <= 0 means all.
    std::function<std::vector<Event>(long limit)> snapshotEvents;
    std::function<size_t()> eventCount;

    // Ban engine.
    std::function<void(const std::function<void(std::map<std::string, BanTime>&)>&)> withBanTable;  // under banMutex
    std::function<std::optional<BanMeta>(const std::string&)> banMetaFor;
    std::function<void(const BanRequest&)> triggerBan;
    std::function<bool(std::string_view)> eraseBan;  // table entry, then metadata
    std::function<std::string(std::string_view)> banSourceForIP;
    std::function<size_t()> remoteBanCount;
    std::function<uint64_t()> localThreats;
    std::function<int()> mode;
    std::function<void(int)> setMode;

    // Peer allow overrides and allowing (trust).
    std::function<bool(const std::string&)> hasAllowOverride;  // unexpired override under that key
    std::function<void(const std::string& ip, const std::string& reason, std::chrono::seconds ttl, bool broadcast)>
        allowIP;
    std::function<bool()> isLocalAuthoritative;

    // Kernel filter and database.
    std::function<void(const std::string&)> unbanIP;
    std::function<void(const std::string&, BanTime)> persistBan;
    std::function<void(const std::string&)> removeBan;
    std::function<Status(const std::string& name, const std::string& mode)> applyInterfaceMode;
    std::function<std::string(const std::string&)> ifaceMode;  // "" when never set
    std::function<Result<std::vector<HostIfaceEntry>>()> listInterfaces;
    std::function<int64_t()> activeFilterInterfaces;  // interfaces with an active filter mode

    // Traps.
    std::function<std::map<std::string, std::pair<bool, std::string>>()> trapStatus;  // port → running, last error
    std::function<void(const std::string&)> startTrap;  // UDP or TCP by the trap's proto
    std::function<void(const std::string&)> stopTrap;
    std::function<void(const std::string&, bool)> armWatchdog;

    // Runtime state.
    std::function<bool()> saveConfig;
    std::function<Status(const std::string&, bool)> persistInterfaceSelection;

    // Read by /api/health on a connection's I/O thread: like the other counters it reads,
    // it must only copy state under short locks (or read a small local file), never wait
    // on the network or on another task.
    std::function<MeshExchangeHealth()> meshExchangeHealth;
};

struct RestContext {
    ConfigStore* config = nullptr;
    const Clock* clock = nullptr;
    LiveFeed* feed = nullptr;
    RestBackend backend;
    FingerprintLabels labels;
    TimePoint startedAt;  // for uptime_s
};

// The REST routes of events, bans, mode, health, traps and interfaces, for ConsoleContext::routes.
// ctx must outlive the server.
std::vector<ConsoleRoute> restRoutes(const RestContext& ctx);

// The live feed's sources read through the same backend (peers stay empty until the mesh
// fills LiveFeedSources::peerSnapshotJson). ctx must outlive the feed.
LiveFeedSources liveFeedSourcesFrom(const RestContext& ctx);

// The algorithms shared with the live feed.
std::map<std::string, TrapView> trapSnapshot(const RestContext& ctx);
std::optional<std::vector<IfaceInfo>> collectIfaces(const RestContext& ctx);

}  // namespace vg::console
