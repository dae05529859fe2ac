// The trap manager on loopback: start-up accounting, limits, status records, stop and start,
// events. Ports are ephemeral, so every trap here runs the generic emulator unless stated.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "core/log.hpp"
#include "net/io_runtime.hpp"
#include "socket_client.hpp"
#include "traps/trap_manager.hpp"
#include "traps/udp_reply_limiter.hpp"
#include "util/bounded_queue.hpp"

namespace vg {
namespace {

using namespace std::chrono_literals;

// Fixture owning everything the manager is built over: config store, clock, I/O runtime, an event
// queue and counters the hooks feed, and captured log lines. mgr is declared last, so it is
// destroyed before the members its hooks capture through this.
class TrapManagerTest : public ::testing::Test {
protected:
    // The event queue holds at most 64 events. Tests take them one at a time with nextEvent, and
    // the largest burst below is 20.
    TrapManagerTest() : events(64) {}

    // Every log line is captured so logged() can look for exact lines. The lock matters because
    // lines may arrive on other threads while the test reads them.
    void SetUp() override {
        Logger::setCapture([this](const std::string& l) {
            std::lock_guard lk(logMu);
            logs.push_back(l);
        });
    }
    // The runtime is stopped before log capture is switched off, so trap work has ended while the
    // lambda that refers to this fixture is still installed.
    void TearDown() override {
        pool.stop();
        Logger::setCapture({});
    }

    // Builds a TCP trap that is enabled unless told otherwise. Every other field keeps its
    // default; for max_conns, FailedBind checks that this becomes 64 in the store.
    TrapState trap(bool enabled = true) {
        TrapState t;
        t.enabled = enabled;
        t.proto = "tcp";
        return t;
    }

    // Builds the manager over cfg; a short preamble keeps the tests quick.
    TrapManager& make(Config cfg, std::function<bool(const std::string&)> isBanned = {}) {
        // A zero ja3 timeout becomes 100 ms, so each connection's preamble ends quickly. A test
        // that sets its own value keeps it, like the 1000 ms in ClientThatResets.
        if (cfg.security.ja3_timeout_ms == 0) cfg.security.ja3_timeout_ms = 100;
        // The manager reads configuration through this store. Tests later call config.get() to see
        // what the manager wrote back.
        config.set(std::move(cfg));
        TrapHooks hooks;
        hooks.isBanned = std::move(isBanned);
        // The hook returns whether the queue took the event. After events.close() every push
        // fails, which FullQueueDropsEventButServes expects to show up as exactly one eventDropped
        // call.
        hooks.offerEvent = [this](Event&& e) { return events.tryPush(std::move(e)); };
        hooks.eventDropped = [this] { ++dropped; };
        hooks.statusChanged = [this](const std::string&) { ++statusWrites; };
        // Each call replaces the previous manager. The runtime, store and clock belong to the
        // fixture, so they outlive it.
        mgr = std::make_unique<TrapManager>(pool, config, clock, hooks);
        return *mgr;
    }

    // Returns nullopt when nothing arrives in time. Tests pass a short wait to show that no event
    // was produced.
    std::optional<Event> nextEvent(std::chrono::milliseconds d = 2s) { return events.popFor(d); }

    // Matches whole lines only, so callers give the full text, prefix included.
    bool logged(const std::string& text) {
        std::lock_guard lk(logMu);
        for (const auto& l : logs) {
            if (l == text) return true;
        }
        return false;
    }

    BoundedQueue<Event> events;
    std::atomic<int> dropped{0};
    std::atomic<int> statusWrites{0};
    std::mutex logMu;
    std::vector<std::string> logs;
    ConfigStore config;
    SystemClock clock;
    net::IoRuntime pool{2};
    std::unique_ptr<TrapManager> mgr;
};

// A disabled trap with its watchdog set gives startup nothing to wait for, so waitForTrapStartup
// returns well inside 100 ms of its 5 s bound.
TEST_F(TrapManagerTest, NoEnabledTrapsMeansNoStartupWait) {
    Config cfg;
    cfg.traps["4444"] = trap(false);
    cfg.traps["4444"].watchdog = true;
    auto& m = make(cfg);
    m.startTraps();
    const auto start = std::chrono::steady_clock::now();
    m.waitForTrapStartup(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(m.trapStatusSnapshot().size(), 0u);  // a watchdog-only trap opens nothing
    EXPECT_TRUE(logged("[TRAPS] Starting configured traps..."));
}

TEST_F(TrapManagerTest, FailedBindIsReportedAndCounted) {
    // Two free ports: one is occupied below so its bind fails, and the other must still start
    // normally.
    const int busy = testing::freePort();
    const int good = testing::freePort();
    // Hold the port the way another server would.
    int holder = ::socket(AF_INET6, SOCK_STREAM, 0);
    // An IPv6 wildcard listener on the busy port, so the trap's own bind gets address-in-use.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(busy));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 4), 0);

    Config cfg;
    cfg.traps[std::to_string(busy)] = trap();
    cfg.traps[std::to_string(busy)].watchdog = true;
    cfg.traps[std::to_string(good)] = trap();
    auto& m = make(cfg);
    m.startTraps();
    const auto start = std::chrono::steady_clock::now();
    m.waitForTrapStartup(5s);
    // A failed bind counts as settled, so startup does not wait out the 5 s bound for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    const std::string err = "listen tcp :" + std::to_string(busy) + ": bind: address already in use";
    // The failed trap reports not running with the bind error text. The third value is true for
    // the trap configured with watchdog and false for the other one.
    EXPECT_EQ(m.trapStatus(std::to_string(busy)), (trapRuntime{false, err, true}));
    EXPECT_EQ(m.trapStatus(std::to_string(good)), (trapRuntime{true, "", false}));
    EXPECT_TRUE(logged("[TRAP] Failed to bind :" + std::to_string(busy) + ": " + err));
    EXPECT_TRUE(logged("[TRAP] Listening on :" + std::to_string(good) + " (tcp)"));
    // The good trap was built without max_conns; after start, the stored config shows 64 for it.
    EXPECT_EQ(config.get()->traps.at(std::to_string(good)).max_conns, 64);

    // The failed trap is stopped, so a later start tries the bind again.
    ::close(holder);
    // Running is checked as soon as the call returns, so the new bind has taken effect by then.
    m.startSingleTrap(std::to_string(busy));
    EXPECT_TRUE(m.trapStatus(std::to_string(busy)).Running);
}

// One client sends and one stays silent; each connection produces exactly one event.
TEST_F(TrapManagerTest, EventOfATouch) {
    const int port = testing::freePort();
    Config cfg;
    // The client still reaches the trap over loopback, yet the event reports this configured
    // address as target_ip.
    cfg.bind_ip = "192.0.2.10";
    cfg.traps[std::to_string(port)] = trap();
    cfg.traps[std::to_string(port)].banner = "hello\r\n";
    auto& m = make(cfg);
    m.startTraps();
    {
        testing::Client c(port);
        // The payload is cleaned before it is recorded: the \x01 byte becomes '.' and the trailing
        // CRLF is gone, giving "probe.".
        c.send("probe\x01\r\n");
        EXPECT_EQ(c.readAll(), "hello\r\n");
    }
    auto ev = nextEvent();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->type, "TRAP");
    EXPECT_EQ(ev->attacker, "127.0.0.1");
    EXPECT_EQ(ev->target, std::to_string(port));
    EXPECT_EQ(ev->target_ip, "192.0.2.10");
    EXPECT_EQ(ev->service, "tcp");
    EXPECT_EQ(ev->payload, "probe.");
    EXPECT_EQ(ev->interface, "trap");

    // A silent client: the banner is the payload.
    {
        testing::Client c(port);
        EXPECT_EQ(c.readAll(), "hello\r\n");
    }
    ev = nextEvent();
    ASSERT_TRUE(ev);
    // With nothing received, the recorded payload is the banner itself, CRLF kept.
    EXPECT_EQ(ev->payload, "hello\r\n");
}

TEST_F(TrapManagerTest, ClientThatResetsInThePreambleKeepsItsAddress) {
    const int port = testing::freePort();
    Config cfg;
    // A 1 s preamble keeps the connection waiting long enough to reset it before the trap has read
    // anything.
    cfg.security.ja3_timeout_ms = 1000;
    cfg.traps[std::to_string(port)] = trap();
    auto& m = make(cfg);
    m.startTraps();
    testing::Client c(port);
    // Polls for up to 5 s until the manager counts the accepted connection, so the reset cannot
    // race ahead of the accept.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (m.openConnections() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(m.openConnections(), 1) << "the trap never accepted";
    // SO_LINGER on with a zero time makes close send a reset instead of a normal shutdown.
    const linger rst{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &rst, sizeof rst);
    c.close();
    auto ev = nextEvent(5s);
    ASSERT_TRUE(ev);
    // The event still carries the source address although the peer was gone before the trap
    // finished.
    EXPECT_EQ(ev->attacker, "127.0.0.1");
}

TEST_F(TrapManagerTest, FullQueueDropsEventButServes) {
    const int port = testing::freePort();
    Config cfg;
    cfg.traps[std::to_string(port)] = trap();
    cfg.traps[std::to_string(port)].banner = "x";
    auto& m = make(cfg);
    events.close();  // every offer now fails
    m.startTraps();
    testing::Client c(port);
    // The client still gets the banner; the event that could not be queued counts once in dropped.
    EXPECT_EQ(c.readAll(), "x");
    EXPECT_EQ(dropped.load(), 1);
}

// With max_conns 1 and a 1.5 s tarpit, the first client holds the only slot while the second
// arrives.
TEST_F(TrapManagerTest, PerTrapLimitClosesExtraConnectionSilently) {
    const int port = testing::freePort();
    Config cfg;
    auto t = trap();
    t.max_conns = 1;
    t.tarpit = true;
    t.tarpit_delay = "1500ms";
    t.banner = "B";
    cfg.traps[std::to_string(port)] = t;
    auto& m = make(cfg);
    m.startTraps();

    testing::Client first(port);
    EXPECT_EQ(first.readN(1), "B");
    ASSERT_TRUE(nextEvent());

    testing::Client second(port);
    // The extra connection is accepted and then closed without sending the banner.
    EXPECT_EQ(second.readAll(), "");
    EXPECT_TRUE(second.closedByPeer());
    EXPECT_FALSE(nextEvent(300ms)) << "a refused connection must not be recorded";

    // The slot comes back once the first connection ends.
    EXPECT_EQ(first.readAll(), "");
    // first.readAll returned only once the tarpit ended and the trap closed it, so the slot is
    // free again here.
    testing::Client third(port);
    EXPECT_EQ(third.readN(1), "B");
    EXPECT_TRUE(nextEvent());
}

TEST_F(TrapManagerTest, RefusalsAreCountedAndABanFreesTheSourcesSlots) {
    const int port = testing::freePort();
    const std::string p = std::to_string(port);
    Config cfg;
    auto t = trap();
    t.max_conns = 2;
    t.tarpit = true;
    t.tarpit_delay = "30s";  // far longer than any wait below
    t.banner = "B";
    cfg.traps[p] = t;
    auto& m = make(cfg);
    m.startTraps();

    testing::Client a(port), b(port);
    EXPECT_EQ(a.readN(1), "B");
    EXPECT_EQ(b.readN(1), "B");
    ASSERT_TRUE(nextEvent());
    ASSERT_TRUE(nextEvent());
    // Three more connections while both slots are held by 30 s tarpits; each is closed with no
    // data.
    for (int i = 0; i < 3; ++i) {
        testing::Client refused(port);
        EXPECT_EQ(refused.readAll(), "");
    }
    EXPECT_EQ(m.trapRefusals(p), 3u);
    // A port with no trap reports zero refusals rather than failing.
    EXPECT_EQ(m.trapRefusals("1"), 0u);
    std::vector<std::string> refusalLines;
    {
        std::lock_guard lk(logMu);
        for (const auto& l : logs)
            if (l.starts_with("[TRAP] :" + p + " is full")) refusalLines.push_back(l);
    }
    // Three refusals produce one log line, and its count is 1. So the line is written at the first
    // refusal, and the next two are only counted.
    EXPECT_EQ(refusalLines, std::vector<std::string>{"[TRAP] :" + p + " is full (2 connections); 1 refused since start"})
        << "one line a minute, however many refusals";

    // The ban ends both tarpits at once (the client's read time-out is 5 s, the tarpit 30 s).
    m.closeConnectionsFrom("198.51.100.9");  // somebody else: nothing happens
    m.closeConnectionsFrom("127.0.0.1");
    EXPECT_EQ(a.readAll(), "");
    // closedByPeer shows the trap ended the read, not the client's own 5 s time-out.
    EXPECT_TRUE(a.closedByPeer());
    EXPECT_EQ(b.readAll(), "");
    EXPECT_TRUE(b.closedByPeer());
    testing::Client fresh(port);
    EXPECT_EQ(fresh.readN(1), "B") << "the slots came back";
}

// With trap_close_banned, a source that isBanned accepts is closed without the banner, yet the
// connection is still recorded as an event.
TEST_F(TrapManagerTest, WithCloseBannedABannedSourceIsRecordedButNotServed) {
    const int port = testing::freePort();
    Config cfg;
    auto t = trap();
    t.banner = "B";
    cfg.traps[std::to_string(port)] = t;
    cfg.security.trap_close_banned = true;
    auto& m = make(cfg, [](const std::string& a) { return a == "127.0.0.1"; });
    m.startTraps();
    testing::Client c(port);
    EXPECT_EQ(c.readAll(), "");
    EXPECT_TRUE(c.closedByPeer());
    auto ev = nextEvent();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->attacker, "127.0.0.1");
}

// max_trap_concurrency 1 is one slot for all traps. Unlike max_conns, a connection over this limit
// waits for the slot instead of being closed.
TEST_F(TrapManagerTest, GlobalLimitQueuesConnections) {
    const int port = testing::freePort();
    Config cfg;
    cfg.max_trap_concurrency = 1;
    auto t = trap();
    t.tarpit = true;
    t.tarpit_delay = "1s";
    t.banner = "B";
    cfg.traps[std::to_string(port)] = t;
    auto& m = make(cfg);
    m.startTraps();

    testing::Client a(port), b(port);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(a.readN(1), "B");
    EXPECT_EQ(m.globalSlotsInUse(), 1) << "a holds the only slot through its tarpit";
    EXPECT_EQ(b.readN(1), "B");  // served only after a's slot is given back
    // b gets its banner only after a's 1 s tarpit ends; 900 ms leaves room for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_TRUE(nextEvent());
    EXPECT_TRUE(nextEvent());
}

TEST_F(TrapManagerTest, StopClosesListenerAndStartReopens) {
    const int port = testing::freePort();
    const std::string p = std::to_string(port);
    Config cfg;
    cfg.traps[p] = trap();
    cfg.traps[p].banner = "up";
    auto& m = make(cfg);
    m.startTraps();
    EXPECT_EQ(testing::Client(port).readAll(), "up");

    m.stopTrap(p);
    // A stopped trap reports not running, no error and no watchdog.
    EXPECT_EQ(m.trapStatus(p), (trapRuntime{false, "", false}));
    bool refused = false;
    for (int i = 0; i < 50 && !refused; ++i) {  // the close runs on the listener's strand
        refused = !testing::Client(port).connected();
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);

    m.startSingleTrap(p);
    m.startSingleTrap(p);  // already running: nothing happens
    EXPECT_TRUE(m.trapStatus(p).Running);
    // The reopened listener serves the same banner, so the trap's settings survived the stop.
    EXPECT_EQ(testing::Client(port).readAll(), "up");
}

TEST_F(TrapManagerTest, ToggleSavesAndWatchdogArms) {
    const int port = testing::freePort();
    const std::string p = std::to_string(port);
    Config cfg;
    cfg.traps[p] = trap(false);
    // m comes from make and has no save hook; below it is used only for the watchdog calls.
    auto& m = make(cfg);
    int saves = 0;
    // Hooks are fixed at construction; rebuild with a save hook.
    TrapHooks hooks;
    hooks.saveConfig = [&] {
        ++saves;
        return Status{};
    };
    // A second manager over the same store, runtime and clock, living until the test ends.
    TrapManager withSave(pool, config, clock, hooks);
    // Enabling the disabled trap writes enabled into the store, starts its listener at once and
    // calls the save hook.
    EXPECT_TRUE(withSave.setTrapEnabled(p, true).isOk());
    EXPECT_TRUE(config.get()->traps.at(p).enabled);
    EXPECT_TRUE(withSave.trapStatus(p).Running);
    EXPECT_TRUE(withSave.setTrapEnabled(p, false).isOk());
    EXPECT_FALSE(withSave.trapStatus(p).Running);
    // One save for each setTrapEnabled call that succeeded.
    EXPECT_EQ(saves, 2);
    // A port absent from the config is refused with this message and no save.
    EXPECT_EQ(withSave.setTrapEnabled("1", true).message(), "unknown trap port");

    // Arming false for a port with no record adds none. Arming true adds a record that is not
    // running but has its watchdog flag, and logs that no listener exists.
    m.armWatchdog("7", false);
    EXPECT_EQ(m.trapStatusSnapshot().count("7"), 0u);
    m.armWatchdog("7", true);
    EXPECT_EQ(m.trapStatus("7"), (trapRuntime{false, "", true}));
    EXPECT_TRUE(logged("[TRAP] Watchdog armed for :7 (no listener)"));
}

TEST_F(TrapManagerTest, UDPTrapRecordsAndAnswersWithBanner) {
    const int port = testing::freePort(SOCK_DGRAM);
    const std::string p = std::to_string(port);
    Config cfg;
    auto t = trap();
    // The protocol name is matched without regard to case; the event still reports service "udp".
    t.proto = "UDP";
    t.banner = "pong";
    cfg.traps[p] = t;
    auto& m = make(cfg);
    m.startTraps();
    // UDP has no handshake, so the test waits for the bind before sending; a datagram sent earlier
    // could be lost.
    m.waitForTrapStartup(1s);
    ASSERT_TRUE(m.trapStatus(p).Running);

    testing::Client c(port, SOCK_DGRAM);
    c.send(std::string("hi\tthere\x7f", 9));
    EXPECT_EQ(c.readN(4), "pong");
    auto ev = nextEvent();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->service, "udp");
    // Control bytes are cleaned: the tab becomes a blank and the 0x7f byte becomes '.'.
    EXPECT_EQ(ev->payload, "hi there.");
    EXPECT_EQ(ev->attacker, "127.0.0.1");
}

// Replies to a burst of datagrams from one source, counted until none arrives for 300 ms.
std::vector<size_t> udpBurst(int port, int datagrams, const std::string& payload) {
    // The 300 ms time-out makes recv fail once replies stop, which ends the loop below.
    testing::Client c(port, SOCK_DGRAM, 300ms);
    for (int i = 0; i < datagrams; ++i) c.send(payload);
    std::vector<size_t> replies;
    // 64 KiB holds any UDP datagram, so no reply is cut short on receipt.
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n < 0) break;
        replies.push_back(static_cast<size_t>(n));
    }
    return replies;
}

TEST_F(TrapManagerTest, UDPBurstFromOneSourceGetsOneBoundedReply) {
    const int port = testing::freePort(SOCK_DGRAM);
    Config cfg;
    auto t = trap();
    t.proto = "udp";
    // The 1400-byte banner is longer than kMaxUDPReply, since the one reply expected below has
    // exactly that size.
    t.banner = std::string(1400, 'B');
    cfg.traps[std::to_string(port)] = t;
    auto& m = make(cfg);
    m.startTraps();
    m.waitForTrapStartup(1s);

    // A byte that is no protocol message at all, as a reflection attack sends it.
    EXPECT_EQ(udpBurst(port, 20, "x"), std::vector<size_t>{kMaxUDPReply});
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(nextEvent()) << "every datagram is still recorded (" << i << ")";
}

TEST_F(TrapManagerTest, UDPTrapNeverAnswersABannedSource) {
    const int port = testing::freePort(SOCK_DGRAM);
    Config cfg;
    auto t = trap();
    t.proto = "udp";
    t.banner = "pong";
    cfg.traps[std::to_string(port)] = t;
    auto& m = make(cfg, [](const std::string& a) { return a == "127.0.0.1"; });
    m.startTraps();
    m.waitForTrapStartup(1s);
    // A banned source gets no reply at all, though each of its three datagrams is still recorded
    // below.
    EXPECT_TRUE(udpBurst(port, 3, "x").empty());
    for (int i = 0; i < 3; ++i) {
        auto ev = nextEvent();
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->attacker, "127.0.0.1");
    }
}

}  // namespace
}  // namespace vg
