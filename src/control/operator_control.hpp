// OperatorControl: everything an operator can read or change, as the web console's REST
// handlers, its live feed and the terminal console reach it. src/app implements it once over
// the owning subsystems (event pipeline, ban engine, allowlist, kernel filter, trap manager,
// runtime state), so a call can be followed from a handler straight to the engine doing it.
//
// Every operation has a neutral default (nothing held, nothing changed) so that a test fake
// overrides only what it exercises and a new operation does not break existing fakes; the
// node's implementation overrides them all. Calls may come from any console thread; none
// waits on the network or the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ban_time.hpp"
#include "core/event.hpp"
#include "detect/ban_types.hpp"
#include "exchange/exchange_control.hpp"
#include "mesh/mesh_control.hpp"
#include "util/error.hpp"
#include "util/ip.hpp"

namespace vg {

// One host interface as the system lists it.
struct HostIfaceEntry {
    std::string name;
    bool up = false;
    bool loopback = false;
    std::vector<IPAddr> addrs;
};

// A trap's run state: running, and the last start error.
using TrapRunState = std::pair<bool, std::string>;

class OperatorControl {
public:
    virtual ~OperatorControl() = default;

    // --- events ---
    // History, oldest first; limit <= 0 means all.
    virtual std::vector<Event> snapshotEvents(long /*limit*/) const { return {}; }
    virtual size_t eventCount() const { return 0; }
    // Events lost to a full queue: telemetry (log queue) and database (store queue).
    virtual uint64_t droppedTelemetry() const { return 0; }
    virtual uint64_t droppedDB() const { return 0; }

    // --- bans (the ban engine's operations) ---
    // The list as consoles show it; see BanEngine::consoleBanList. keep may be empty.
    virtual std::map<std::string, BanTime> banList(const std::function<bool(const std::string&)>& /*keep*/) {
        return {};
    }
    // The table as it is (keys uncleaned), copied under its lock.
    virtual std::map<std::string, BanTime> banSnapshot() const { return {}; }
    virtual size_t banCount() const { return 0; }
    virtual std::optional<BanMeta> banMetaFor(const std::string& /*ip*/) const { return std::nullopt; }
    // Addresses of the ban table whose kernel write failed (the map refused them).
    virtual std::set<std::string> bansNotInKernel() const { return {}; }
    virtual void triggerBan(const BanRequest& /*req*/) {}
    // Never shortens; returns the expiry in force.
    virtual BanTime extendBan(const std::string& /*ip*/, BanTime wanted) { return wanted; }
    virtual void releaseBan(const std::string& /*ip*/) {}
    // "mesh:A|B", "local" or "".
    virtual std::string banSourceForIP(std::string_view /*ip*/) const { return ""; }
    virtual size_t remoteBanCount() const { return 0; }
    virtual uint64_t localThreats() const { return 0; }
    virtual int mode() const { return 0; }
    virtual void setMode(int /*mode*/) {}

    // --- allow overrides ---
    virtual bool hasAllowOverride(const std::string& /*ip*/) const { return false; }
    // Exempts ip for ttl (<= 0: 24 h) and lifts its bans; broadcast passes it to the mesh.
    virtual void allowIP(const std::string& /*ip*/, const std::string& /*reason*/, std::chrono::seconds /*ttl*/,
                         bool /*broadcast*/) {}

    // --- allowlist ---
    // Adds or removes address/32 (/128) in the trusted peers (not saved).
    virtual void addTrustedPeerIP(const std::string& /*ip*/) {}
    virtual void removeTrustedPeerIP(const std::string& /*ip*/) {}
    // Rebuilds the base allowlist, refreshes the trusted-peer and whitelist ranges and pushes
    // the allowlist into the packet filter.
    virtual void applyAllowlist(const std::vector<std::string>& /*base*/, const std::vector<std::string>& /*trustedPeers*/,
                                const std::vector<std::string>& /*whitelist*/) {}

    // --- kernel filter and interfaces ---
    virtual Status applyInterfaceMode(const std::string& /*name*/, const std::string& /*mode*/) { return {}; }
    virtual std::string ifaceMode(const std::string& /*name*/) const { return ""; }  // "" when never set
    // An error means the interfaces cannot be listed (views show them as unknown).
    virtual Result<std::vector<HostIfaceEntry>> listInterfaces() const { return Error{"no interface list"}; }
    virtual int64_t activeFilterInterfaces() const { return 0; }
    // The address this node gives its peers (see KernelFilter::advertiseAddr); "" when none.
    virtual std::string advertiseAddr() const { return ""; }

    // --- traps ---
    virtual std::map<std::string, TrapRunState> trapStatus() const { return {}; }  // by port
    virtual void startTrap(const std::string& /*port*/) {}  // UDP or TCP by the trap's proto
    virtual void stopTrap(const std::string& /*port*/) {}
    virtual void armWatchdog(const std::string& /*port*/, bool /*on*/) {}

    // --- runtime state ---
    virtual bool saveConfig() { return true; }
    virtual Status persistInterfaceSelection(const std::string& /*name*/, bool /*on*/) { return {}; }
    virtual std::string clusterId() const { return ""; }

    // --- the mesh and the exchange, one port each ---
    virtual MeshControl& mesh() { return nullMesh_; }
    virtual const MeshControl& mesh() const { return nullMesh_; }
    virtual ExchangeControl& exchange() { return nullExchange_; }
    virtual const ExchangeControl& exchange() const { return nullExchange_; }

private:
    NullMeshControl nullMesh_;
    NullExchangeControl nullExchange_;
};

}  // namespace vg
