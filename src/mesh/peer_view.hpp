// The console's view of the mesh peers: one record per reachable peer address with its
// health and how many live remote bans it sourced. Pure functions over copies of the mesh
// server's tables, so the live feed and the REST answer build the same list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/wire.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace vg {

struct PeerView {
    std::string address;  // console form: "host:port", "[v6]:port"
    TimePoint lastSeen{};
    int64_t ageS = 0;
    bool healthy = false;
    int64_t bans = 0;
    std::string state;  // "online", "warning", "offline"
};

// "https://10.0.0.5:9000/mesh" → "10.0.0.5:9000"; "fe80::1" → "[fe80::1]:9000"; a missing
// port is 9000; an empty or unspecified host ("0.0.0.0", "::") gives "".
std::string normalizePeerAddrUI(std::string_view addr);

// Console address → number of live remote bans (expiry after now) naming it as a source.
// Takes copies of the remote-ban cache and its source sets (see BanEngine's snapshots).
std::map<std::string, int64_t> peerBanCounts(const std::map<std::string, TimePoint>& remoteBans,
                                             const std::map<std::string, std::set<std::string>>& sources,
                                             TimePoint now);

struct PeerSnapshotInput {
    std::map<std::string, TimePoint> contacted;   // PeerTables::PeerStats()
    std::map<std::string, TimePoint> known;       // PeerTables::KnownPeerStats()
    std::map<std::string, PeerStats> detailed;    // PeerTables::PeerStatsDetailed()
    std::string advertiseAddr;                    // this node's advertised address
    int meshPort = 9000;
    std::map<std::string, int64_t> banCounts;     // peerBanCounts()
    TimePoint now{};
};

// Contacted peers first (expanded to the addresses they report for themselves), then known
// peers seen within 80 s that are not shown yet. This node's own address never appears.
std::vector<PeerView> peerSnapshot(const PeerSnapshotInput& in);

void writePeerView(JsonWriter& w, const PeerView& p);
// The list as the console sends it; null when the mesh server does not run.
std::string encodePeerViews(const std::optional<std::vector<PeerView>>& peers);

}  // namespace vg
