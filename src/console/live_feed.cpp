#include "console/live_feed.hpp"

#include "util/json.hpp"

namespace vg::console {

void LiveFeed::registerClient(const std::shared_ptr<net::WsConnection>& conn) {
    std::lock_guard lk(clientsMu);
    clients[conn.get()] = conn;
}

LiveFeed::~LiveFeed() {
    {
        std::lock_guard lk(banListMu);
        banListStop = true;
    }
    banListCv.notify_all();
    if (banListThread.joinable()) banListThread.join();
}

void LiveFeed::dropClient(const std::shared_ptr<net::WsConnection>& conn) {
    {
        std::lock_guard lk(clientsMu);
        clients.erase(conn.get());
    }
    conn->close();
}

void LiveFeed::removeClient(const std::shared_ptr<net::WsConnection>& conn) {
    dropClient(conn);
    // The console closes its clients before the node takes the ban table away: a list still
    // being built from it must be finished first.
    if (!clientCount()) {
        std::lock_guard run(banListRunMu);
    }
}

size_t LiveFeed::clientCount() const {
    std::lock_guard lk(clientsMu);
    return clients.size();
}

std::shared_ptr<const std::string> LiveFeed::envelope(std::string_view type, std::string_view dataJson) {
    JsonWriter w;
    w.beginObject().field("type", type).key("data").raw(dataJson).endObject();
    std::string s = w.take();
    s += '\n';
    return std::make_shared<const std::string>(std::move(s));
}

Status LiveFeed::send(const std::shared_ptr<net::WsConnection>& conn, const std::shared_ptr<const std::string>& msg) {
    {
        std::lock_guard lk(clientsMu);
        if (!clients.contains(conn.get())) return Error{"websocket not registered"};
    }
    return conn->sendText(msg);
}

Status LiveFeed::wsWrite(const std::shared_ptr<net::WsConnection>& conn, std::string_view type,
                         std::string_view dataJson) {
    return send(conn, envelope(type, dataJson));
}

void LiveFeed::broadcastWS(std::string_view type, std::string_view dataJson) {
    std::vector<std::shared_ptr<net::WsConnection>> targets;
    {
        std::lock_guard lk(clientsMu);
        targets.reserve(clients.size());
        for (const auto& [k, c] : clients) targets.push_back(c);
    }
    if (targets.empty()) return;
    auto msg = envelope(type, dataJson);
    for (const auto& c : targets)
        if (!send(c, msg).isOk()) dropClient(c);
}

std::string LiveFeed::bansJson() const { return banListJson(src_.banTable ? src_.banTable() : std::map<std::string, BanTime>{}); }
std::string LiveFeed::trapsJson() const {
    return trapListJson(src_.trapSnapshot ? src_.trapSnapshot() : std::map<std::string, TrapView>{});
}
std::string LiveFeed::ifacesJson() const { return ifaceListJson(src_.collectIfaces ? src_.collectIfaces() : std::nullopt); }
std::string LiveFeed::peersJson() const {
    auto p = src_.peerSnapshotJson ? src_.peerSnapshotJson() : std::nullopt;
    return p ? *p : "null";
}
std::string LiveFeed::modeJson() const { return modeObjectJson(src_.mode ? src_.mode() : 0); }

void LiveFeed::sendSnapshot(const std::shared_ptr<net::WsConnection>& conn) {
    // State is read before any write is queued; failed sends are ignored here, the next
    // broadcast or the reader's end removes the client.
    std::vector<Event> events = src_.eventsHeld ? src_.eventsHeld() : std::vector<Event>{};
    const std::string bans = bansJson();
    (void)wsWrite(conn, "traps", trapsJson());
    (void)wsWrite(conn, "bans", bans);
    (void)wsWrite(conn, "ifaces", ifacesJson());
    (void)wsWrite(conn, "peers", peersJson());
    (void)wsWrite(conn, "mode", modeJson());
    if (!events.empty()) {
        constexpr size_t kSnapshotEvents = 15;
        if (events.size() > kSnapshotEvents) events.erase(events.begin(), events.end() - kSnapshotEvents);
        (void)wsWrite(conn, "events", eventViewsJson(events, src_.labels));
    }
}

void LiveFeed::broadcastEvent(const Event& e) {
    if (!clientCount()) return;  // the pipeline calls this for every event
    JsonWriter w;
    writeEventView(w, e, src_.labels);
    broadcastWS("event", w.str());
}

// With no client connected the payload is not built: nobody would see it, and building the
// interface list or copying the ban table is the costly part of a broadcast.
void LiveFeed::broadcastBans() {
    if (!clientCount()) return;
    {
        std::lock_guard lk(banListMu);
        if (banListStop) return;
        banListStale = true;
        if (!banListThread.joinable()) banListThread = std::thread([this] { banListLoop(); });
    }
    banListCv.notify_one();
}

void LiveFeed::banListLoop() {
    auto last = std::chrono::steady_clock::now() - kBanListInterval;
    std::unique_lock lk(banListMu);
    for (;;) {
        banListCv.wait(lk, [&] { return banListStale || banListStop; });
        // Changes arriving within the interval join this list.
        if (banListCv.wait_until(lk, last + kBanListInterval, [&] { return banListStop; })) return;
        banListStale = false;  // before the table is read: a later change marks it again
        lk.unlock();
        {
            std::lock_guard run(banListRunMu);
            if (clientCount()) broadcastWS("bans", bansJson());
        }
        last = std::chrono::steady_clock::now();
        lk.lock();
    }
}
void LiveFeed::broadcastTraps() {
    if (clientCount()) broadcastWS("traps", trapsJson());
}
void LiveFeed::broadcastIfaces() {
    if (clientCount()) broadcastWS("ifaces", ifacesJson());
}
void LiveFeed::broadcastPeers() {
    if (clientCount()) broadcastWS("peers", peersJson());
}
void LiveFeed::broadcastMode() {
    if (clientCount()) broadcastWS("mode", modeJson());
}

}  // namespace vg::console
