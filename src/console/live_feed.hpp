// The console's live feed over WebSocket: the client registry, the connection snapshot and
// the broadcast operations other subsystems call when their state changes.
//
// Writes never block the caller: each connection has its own ordered send queue drained by a
// single writer under a 1 s write deadline (the per-connection write lock of the design). A
// client whose write fails, passes the deadline or falls behind by a full queue is closed;
// the next broadcast then removes it from `clients`.
//
// Ban lists are coalesced: broadcastBans only marks the list stale and a thread of the feed's
// own sends it, reading the table when it runs, at most once per kBanListInterval. A ban storm
// therefore costs each ban a flag and a wake-up instead of a copy of the whole table, and the
// last list sent always follows the last change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/views.hpp"
#include "core/event.hpp"
#include "detect/ban_types.hpp"
#include "net/router.hpp"
#include "util/error.hpp"

namespace vg::console {

// Where the feed reads the node's state. app/node.cpp fills these once before the console starts;
// an empty function reads as "nothing held".
struct LiveFeedSources {
    std::function<std::vector<Event>()> eventsHeld;  // history, oldest first (the last 15 suffice)
    std::function<std::map<std::string, BanTime>()> banTable;        // copy taken under banMutex
    FingerprintLabels labels;
    std::function<std::map<std::string, TrapView>()> trapSnapshot;
    std::function<std::optional<std::vector<IfaceInfo>>()> collectIfaces;  // nullopt: cannot list
    std::function<std::optional<std::string>()> peerSnapshotJson;    // nullopt: mesh not running
    std::function<int()> mode;
};

class LiveFeed {
public:
    static constexpr std::chrono::milliseconds kBanListInterval{100};

    explicit LiveFeed(LiveFeedSources sources = {}) : src_(std::move(sources)) {}
    ~LiveFeed();
    LiveFeed(const LiveFeed&) = delete;
    LiveFeed& operator=(const LiveFeed&) = delete;
    // Before any broadcast.
    void setSources(LiveFeedSources sources) { src_ = std::move(sources); }

    // Registry.
    void registerClient(const std::shared_ptr<net::WsConnection>& conn);
    // Removes and closes; a second call for the same connection finds it gone. Once the last
    // client is gone no ban list is being built, so the sources may go away after that.
    void removeClient(const std::shared_ptr<net::WsConnection>& conn);
    size_t clientCount() const;

    // Queues {"type":type,"data":data}\n to one client. Error "websocket not registered"
    // when the connection is not in the registry, or the connection's own send error.
    Status wsWrite(const std::shared_ptr<net::WsConnection>& conn, std::string_view type, std::string_view dataJson);
    // To every registered client; a client whose write fails is removed and closed.
    void broadcastWS(std::string_view type, std::string_view dataJson);

    // traps, bans, ifaces, peers, mode, then the last 15 events when any are held.
    void sendSnapshot(const std::shared_ptr<net::WsConnection>& conn);

    void broadcastEvent(const Event& e);
    // Returns at once; the list goes out on the feed's ban thread (see above).
    void broadcastBans();
    void broadcastTraps();
    void broadcastIfaces();
    void broadcastPeers();
    void broadcastMode();

    // The payloads, built at call time from the sources.
    std::string bansJson() const;
    std::string trapsJson() const;
    std::string ifacesJson() const;
    std::string peersJson() const;
    std::string modeJson() const;

private:
    static std::shared_ptr<const std::string> envelope(std::string_view type, std::string_view dataJson);
    Status send(const std::shared_ptr<net::WsConnection>& conn, const std::shared_ptr<const std::string>& msg);
    // Without the wait of removeClient: a broadcast may drop a client while building a list.
    void dropClient(const std::shared_ptr<net::WsConnection>& conn);
    void banListLoop();

    LiveFeedSources src_;
    mutable std::mutex clientsMu;
    std::map<const net::WsConnection*, std::shared_ptr<net::WsConnection>> clients;

    std::mutex banListMu;  // guards the four below
    std::condition_variable banListCv;
    bool banListStale = false;
    bool banListStop = false;
    std::thread banListThread;  // started by the first ban broadcast with a client connected
    std::mutex banListRunMu;    // held while a ban list is read and sent
};

}  // namespace vg::console
