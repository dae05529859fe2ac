#include "traps/trap_manager.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/log.hpp"
#include "fingerprint/tls_fingerprint.hpp"
#include <boost/asio/ip/v6_only.hpp>

#include "net/io_runtime.hpp"
#include "traps/asio.hpp"
#include "traps/emulators.hpp"
#include "traps/limiters.hpp"
#include "traps/trap_conn.hpp"
#include "traps/trap_logic.hpp"
#include "traps/udp_reply_limiter.hpp"
#include "traps/wire_formats.hpp"
#include "util/text.hpp"

namespace vg {

namespace {

using boost::system::error_code;
using std::chrono::steady_clock;

constexpr auto kConnectionDeadline = std::chrono::seconds(15);
constexpr int64_t kDefaultMaxConns = 64;
constexpr size_t kUDPBuffer = 2048;
constexpr int kUDPSampleLimit = 200;

// One start's stop signal: the loop of that start watches exactly this flag.
struct StopSignal {
    std::atomic<bool> raised{false};
};

// Ends one connection from outside its strand: the interrupt ends whatever the emulator
// awaits on the connection, and everything it would await later.
struct ConnCloser {
    asio::any_io_executor strand;     // the connection's
    std::function<void()> interrupt;  // run on the strand only
};

// Run-time members of one trap, kept per port for the life of the process.
struct TrapMembers {
    std::mutex mu;  // guards the four members below; never held across I/O
    bool IsRunning = false;
    std::shared_ptr<StopSignal> stopChan;
    std::vector<std::function<void()>> listeners;  // each closes one socket on its strand
    std::shared_ptr<TrySemaphore> connSem;
    std::atomic<uint64_t> touches{0};  // every accepted connection or datagram, for metrics

    // Connections holding a per-trap slot, by source address.
    std::mutex connsMu;
    std::unordered_multimap<std::string, std::shared_ptr<ConnCloser>> conns;

    // Refusals at max_conns, and when the next one may be logged (the clock's ticks).
    std::atomic<uint64_t> refusals{0};
    std::atomic<int64_t> nextRefusalLog{0};
};

constexpr auto kRefusalLogInterval = std::chrono::minutes(1);

// Go prints system errors in lower case ("bind: address already in use").
std::string goErrText(const error_code& ec) {
    std::string m = ec.message();
    if (!m.empty() && std::isupper(static_cast<unsigned char>(m[0])) &&
        (m.size() < 2 || !std::isupper(static_cast<unsigned char>(m[1])))) {
        m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    }
    return m;
}

bool parsePort(const std::string& port, unsigned short& out) {
    if (port.empty() || port.size() > 5) return false;
    unsigned v = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return false;
    out = static_cast<unsigned short>(v);
    return true;
}

// Opens a socket of the given protocol on all addresses (dual-stack when IPv6 is there),
// bound to port. Errors read like Go's: "listen tcp :22: bind: address already in use".
template <class Socket, class Protocol>
Status openOnAllAddresses(Socket& s, const std::string& network, const std::string& port, bool reuse) {
    const std::string where = "listen " + network + " :" + port;
    unsigned short num = 0;
    if (!parsePort(port, num)) return Error{where + ": invalid port"};
    error_code ec;
    bool v6 = true;
    s.open(Protocol::v6(), ec);
    if (ec) {
        v6 = false;
        s.open(Protocol::v4(), ec);
        if (ec) return Error{where + ": socket: " + goErrText(ec)};
    }
    if (v6) s.set_option(asio::ip::v6_only(false), ec);
    if (reuse) s.set_option(asio::socket_base::reuse_address(true), ec);
    const auto any = v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
    s.bind(typename Protocol::endpoint(any, num), ec);
    if (ec) {
        error_code ignored;
        s.close(ignored);
        return Error{where + ": bind: " + goErrText(ec)};
    }
    return {};
}

// A listener's closer for stopTrap. The socket is closed on its own loop (its accept or
// receive may be completing on that thread); a caller outside the I/O threads waits for
// the close, so that a start right after a stop finds the port free again.
template <class Sock>
std::function<void()> closerFor(std::shared_ptr<Sock> s, asio::io_context& io) {
    return [s, &io] {
        auto doClose = [s] {
            error_code ignored;
            s->close(ignored);
        };
        if (io.stopped()) {
            doClose();
            return;
        }
        if (io.get_executor().running_in_this_thread()) {
            asio::post(s->get_executor(), doClose);
            return;
        }
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        asio::post(s->get_executor(), [doClose, done] {
            doClose();
            done->set_value();
        });
        f.wait_for(std::chrono::seconds(2));
    };
}

void logTaskFailure(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        logf("[TRAP] Connection task failed: {}", x.what());
    } catch (...) {
        logf("[TRAP] Connection task failed");
    }
}

}  // namespace

struct TrapManager::Impl : std::enable_shared_from_this<TrapManager::Impl> {
    Impl(net::IoRuntime& io, ConfigStore& config, const Clock& clock, TrapHooks hooks)
        : io(io), config(config), clock(clock), hooks(std::move(hooks)),
          trapSem(config.get()->effectiveMaxTrapConcurrency()) {}

    net::IoRuntime& io;  // each listener, and each connection it accepts, on a loop of its own
    ConfigStore& config;
    const Clock& clock;
    TrapHooks hooks;

    AsyncSemaphore trapSem;
    std::atomic<int64_t> openConns{0};
    std::atomic<int64_t> globalHeld{0};

    mutable std::mutex trapStatusMu;
    std::map<std::string, trapRuntime> trapStatus;

    std::mutex membersMu;  // guards the map only; each entry has its own mu
    std::map<std::string, std::shared_ptr<TrapMembers>> members;

    std::atomic<int64_t> trapStartupExpected{0};
    std::atomic<int64_t> trapStartupCount{0};
    std::mutex startupMu;
    std::condition_variable startupCv;
    bool trapStartupDone = false;

    std::shared_ptr<TrapMembers> membersOf(const std::string& port) {
        std::lock_guard lk(membersMu);
        auto& m = members[port];
        if (!m) m = std::make_shared<TrapMembers>();
        return m;
    }

    std::optional<TrapState> trapOf(const std::string& port) const {
        auto cfg = config.get();
        auto it = cfg->traps.find(port);
        if (it == cfg->traps.end()) return std::nullopt;
        return it->second;
    }

    void raiseStartupDone() {
        {
            std::lock_guard lk(startupMu);
            trapStartupDone = true;
        }
        startupCv.notify_all();
    }

    void markTrapStartup() {
        const int64_t expected = trapStartupExpected.load();
        if (expected <= 0) return;
        if (trapStartupCount.fetch_add(1) + 1 >= expected) raiseStartupDone();
    }

    void setTrapStatus(const std::string& port, bool running, const std::string& error, bool watchdog) {
        {
            std::lock_guard lk(trapStatusMu);
            trapStatus[port] = trapRuntime{running, error, watchdog};
        }
        if (hooks.statusChanged) hooks.statusChanged(port);
    }

    void emit(Event&& ev) {
        if (hooks.offerEvent && hooks.offerEvent(std::move(ev))) return;
        if (hooks.eventDropped) hooks.eventDropped();
    }

    // Unwinds a start whose bind failed.
    void failStart(const std::string& port, TrapMembers& m, const std::string& err, bool watchdog) {
        setTrapStatus(port, false, err, watchdog);
        {
            std::lock_guard lk(m.mu);
            m.IsRunning = false;
            if (m.stopChan) m.stopChan->raised = true;
            m.stopChan.reset();
        }
        markTrapStartup();
    }

    void startSingleTrap(const std::string& port);
    void startUDPTrap(const std::string& port);
    void stopTrap(const std::string& port);
    void noteRefusal(const std::string& port, TrapMembers& m);
    void closeConnectionsFrom(const std::string& address);

    // Each task holds `self` from its creation, so the manager's state outlives every task.
    awaitable<void> acceptLoop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<StopSignal> stop,
                               std::shared_ptr<TrapMembers> m, std::string port);
    awaitable<void> handleTrapConnection(std::shared_ptr<Impl> self, tcp::socket sock, std::string peer, std::string port,
                                         std::shared_ptr<TrapMembers> m);
    awaitable<void> receiveLoop(std::shared_ptr<Impl> self, std::shared_ptr<udp::socket> sock, std::shared_ptr<StopSignal> stop,
                                std::string port);
};

namespace {

struct PreambleResult {
    std::string bytes;
    std::string sample;
    tlsFingerprints fp;
};

// Captures the client's first bytes (and on TLS ports its whole ClientHello) before any
// emulator speaks. Bytes already there are taken at once; otherwise it waits for them holding
// no buffer: thousands of silent clients in their preamble wait cost no buffer each (nor the
// memory malloc keeps after such a burst).
awaitable<PreambleResult> readTrapPreamble(TrapConn& conn, const std::string& port, const Config& cfg) {
    PreambleCollector pc(preambleMaxBytes(cfg), getJA3PortSet(cfg).contains(port));
    const auto restore = conn.readDeadline();
    conn.setReadDeadline(steady_clock::now() + preambleTimeout(cfg));
    std::vector<char> buf;
    while (!pc.full()) {
        const error_code ec = conn.readNow(buf);
        if (ec == asio::error::would_block) {
            if (co_await conn.waitReadable()) break;
            continue;
        }
        if (!buf.empty() && pc.feed(std::string_view(buf.data(), buf.size()))) break;
        if (ec) break;
    }
    conn.setReadDeadline(restore);
    co_return PreambleResult{pc.held(), pc.sample(), pc.fingerprints()};
}

// Gives a slot back when the connection's handling ends, whatever the path.
template <class Sem>
struct SlotGuard {
    Sem* sem;
    std::atomic<int64_t>* counter = nullptr;
    ~SlotGuard() {
        if (counter) counter->fetch_sub(1);
        sem->release();
    }
};

// Lists a connection among its trap's open ones while it holds its slot.
struct ConnRegistration {
    TrapMembers& m;
    std::unordered_multimap<std::string, std::shared_ptr<ConnCloser>>::iterator it;
    ConnRegistration(TrapMembers& members, const std::string& source, std::shared_ptr<ConnCloser> c) : m(members) {
        std::lock_guard lk(m.connsMu);
        it = m.conns.emplace(source, std::move(c));
    }
    ~ConnRegistration() {
        std::lock_guard lk(m.connsMu);
        m.conns.erase(it);
    }
    ConnRegistration(const ConnRegistration&) = delete;
    ConnRegistration& operator=(const ConnRegistration&) = delete;
};

struct CountGuard {
    std::atomic<int64_t>& n;
    explicit CountGuard(std::atomic<int64_t>& c) : n(c) { n.fetch_add(1); }
    ~CountGuard() { n.fetch_sub(1); }
};

}  // namespace

void TrapManager::Impl::startSingleTrap(const std::string& port) {
    auto trap = trapOf(port);
    if (!trap) return;
    auto m = membersOf(port);
    std::shared_ptr<StopSignal> stop;
    int64_t maxConns = trap->max_conns;
    {
        std::lock_guard lk(m->mu);
        if (m->IsRunning) return;
        stop = m->stopChan = std::make_shared<StopSignal>();
        m->IsRunning = true;
        if (maxConns <= 0) maxConns = kDefaultMaxConns;
        if (!m->connSem) m->connSem = std::make_shared<TrySemaphore>(maxConns);
    }
    if (trap->max_conns <= 0) {
        // The default is written into the trap's record, as the consoles show it.
        config.update([&](Config& c) {
            if (auto it = c.traps.find(port); it != c.traps.end() && it->second.max_conns <= 0) {
                it->second.max_conns = kDefaultMaxConns;
            }
        });
    }

    auto acc = std::make_shared<tcp::acceptor>(io.loop(0));
    Status st = openOnAllAddresses<tcp::acceptor, tcp>(*acc, "tcp", port, true);
    if (st.isOk()) {
        error_code ec;
        acc->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) st = Error{"listen tcp :" + port + ": listen: " + goErrText(ec)};
    }
    // Every loop accepts from the one listening socket (a duplicate descriptor each) and serves
    // what it accepted itself: a new connection never crosses threads.
    std::vector<std::shared_ptr<tcp::acceptor>> accs{acc};
    for (size_t i = 1; st.isOk() && i < io.size(); ++i) {
        auto dup = std::make_shared<tcp::acceptor>(io.loop(i));
        error_code ec;
        const int fd = ::dup(acc->native_handle());
        if (fd < 0) {
            ec.assign(errno, asio::error::get_system_category());
        } else {
            dup->assign(acc->local_endpoint(ec).protocol(), fd, ec);
            if (ec) ::close(fd);
        }
        if (ec) st = Error{"listen tcp :" + port + ": dup: " + goErrText(ec)};
        accs.push_back(dup);
    }
    if (!st.isOk()) {
        for (auto& a : accs) {
            error_code ignored;
            a->close(ignored);
        }
        logf("[TRAP] Failed to bind {}: {}", ":" + port, st.message());
        failStart(port, *m, st.message(), trap->watchdog);
        return;
    }
    setTrapStatus(port, true, "", trap->watchdog);
    {
        std::lock_guard lk(m->mu);
        for (size_t i = 0; i < accs.size(); ++i) m->listeners.push_back(closerFor(accs[i], io.loop(i)));
    }
    logf("[TRAP] Listening on {} ({})", ":" + port, trap->proto);
    markTrapStartup();
    for (auto& a : accs) asio::co_spawn(a->get_executor(), acceptLoop(shared_from_this(), a, stop, m, port), logTaskFailure);
}

awaitable<void> TrapManager::Impl::acceptLoop(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<StopSignal> stop,
                                              std::shared_ptr<TrapMembers> m, std::string port) {
    asio::steady_timer backoff(acc->get_executor());
    for (;;) {
        // The peer's address comes from accept itself: a client that resets before its event is
        // built (during the preamble, or while queued for a global slot) is still recorded.
        tcp::endpoint peer;
        auto [ec, sock] = co_await acc->async_accept(peer, useTuple);
        if (ec) {
            if (stop->raised) co_return;
            // Out of descriptors or buffers: pause instead of spinning on the same error.
            const bool exhausted = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                                   ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
            backoff.expires_after(exhausted ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1));
            co_await backoff.async_wait(useTuple);
            if (stop->raised) co_return;
            continue;
        }
        auto ex = sock.get_executor();
        asio::co_spawn(ex, handleTrapConnection(self, std::move(sock), trapPeerHost(peer.address().to_string()), port, m),
                       logTaskFailure);
    }
}

awaitable<void> TrapManager::Impl::handleTrapConnection(std::shared_ptr<Impl> /*keeps this alive*/, tcp::socket sock, std::string peer,
                                                        std::string port, std::shared_ptr<TrapMembers> m) {
    CountGuard open(openConns);
    m->touches.fetch_add(1, std::memory_order_relaxed);
    const auto sockStrand = sock.get_executor();
    TrapConn conn(std::move(sock), std::move(peer));  // closed when this frame ends, after the slot guards
    conn.setDeadline(steady_clock::now() + kConnectionDeadline);

    const auto cfg = config.get();
    PreambleResult pre = co_await readTrapPreamble(conn, port, *cfg);
    if (!pre.bytes.empty()) conn.setPrefix(std::move(pre.bytes));

    if (!m->connSem->tryAcquire()) {
        noteRefusal(port, *m);
        co_return;
    }
    SlotGuard<TrySemaphore> perTrap{m->connSem.get()};
    co_await trapSem.acquire();
    globalHeld.fetch_add(1);
    SlotGuard<AsyncSemaphore> global{&trapSem, &globalHeld};

    // The trap's settings as they are now: a banner changed from a console applies at once.
    const TrapState trap = trapOf(port).value_or(TrapState{});
    TrapTouch touch;
    touch.attacker = conn.peerHost();
    touch.port = port;
    touch.service = trap.proto;
    touch.payload = chooseTrapPayload(pre.sample, trap.banner, port);
    touch.fp = std::move(pre.fp);
    emit(buildTrapEvent(touch, cfg->bind_ip, clock));

    // Registered while it holds its slot, so a ban on the source can end it early.
    ConnRegistration reg(*m, touch.attacker, std::make_shared<ConnCloser>(ConnCloser{sockStrand, conn.interrupter()}));
    if (cfg->security.trap_close_banned && hooks.isBanned && hooks.isBanned(touch.attacker)) co_return;
    co_await handleTCPTrap(port, trap, conn);
}

void TrapManager::Impl::noteRefusal(const std::string& port, TrapMembers& m) {
    const uint64_t total = m.refusals.fetch_add(1) + 1;
    const int64_t now = clock.now().time_since_epoch().count();
    int64_t next = m.nextRefusalLog.load();
    if (now < next) return;
    const int64_t after = now + std::chrono::duration_cast<TimePoint::duration>(kRefusalLogInterval).count();
    if (!m.nextRefusalLog.compare_exchange_strong(next, after)) return;  // another thread logs
    logf("[TRAP] :{} is full ({} connections); {} refused since start", port, m.connSem->slots(), total);
}

void TrapManager::Impl::closeConnectionsFrom(const std::string& address) {
    std::vector<std::shared_ptr<TrapMembers>> all;
    {
        std::lock_guard lk(membersMu);
        for (auto& [port, m] : members) all.push_back(m);
    }
    for (auto& m : all) {
        std::vector<std::shared_ptr<ConnCloser>> found;
        {
            std::lock_guard lk(m->connsMu);
            auto [b, e] = m->conns.equal_range(address);
            for (auto it = b; it != e; ++it) found.push_back(it->second);
        }
        for (auto& c : found) {
            asio::post(c->strand, [c] { c->interrupt(); });
        }
    }
}

void TrapManager::Impl::startUDPTrap(const std::string& port) {
    auto trap = trapOf(port);
    if (!trap) return;
    auto m = membersOf(port);
    std::shared_ptr<StopSignal> stop;
    {
        std::lock_guard lk(m->mu);
        if (m->IsRunning) return;
        stop = m->stopChan = std::make_shared<StopSignal>();
        m->IsRunning = true;
    }
    asio::io_context& loop = io.next();
    auto sock = std::make_shared<udp::socket>(loop);
    Status st = openOnAllAddresses<udp::socket, udp>(*sock, "udp", port, false);
    if (!st.isOk()) {
        logf("[TRAP] Failed to bind UDP {}: {}", ":" + port, st.message());
        if (trap->watchdog) logf("[TRAP] Watchdog active for UDP {} via XDP (no socket bind)", ":" + port);
        failStart(port, *m, st.message(), trap->watchdog);
        return;
    }
    setTrapStatus(port, true, "", trap->watchdog);
    {
        std::lock_guard lk(m->mu);
        m->listeners.push_back(closerFor(sock, loop));
    }
    logf("[TRAP] Listening on {} ({})", ":" + port, trap->proto);
    markTrapStartup();
    asio::co_spawn(sock->get_executor(), receiveLoop(shared_from_this(), sock, stop, port), logTaskFailure);
}

awaitable<void> TrapManager::Impl::receiveLoop(std::shared_ptr<Impl> /*keeps this alive*/, std::shared_ptr<udp::socket> sock, std::shared_ptr<StopSignal> stop,
                                               std::string port) {
    std::array<char, kUDPBuffer> buf;
    asio::steady_timer backoff(sock->get_executor());
    const auto m = membersOf(port);
    UDPReplyLimiter replies(clock);
    for (;;) {
        udp::endpoint sender;
        auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), sender, useTuple);
        if (ec) {
            if (stop->raised) co_return;
            backoff.expires_after(std::chrono::milliseconds(1));
            co_await backoff.async_wait(useTuple);
            continue;
        }
        m->touches.fetch_add(1, std::memory_order_relaxed);
        const std::string_view datagram(buf.data(), n);
        const auto cfg = config.get();
        const TrapState trap = trapOf(port).value_or(TrapState{});

        TrapTouch touch;
        touch.attacker = trapPeerHost(sender.address().to_string());
        touch.port = port;
        touch.service = "udp";
        touch.payload = sanitizePayload(datagram, kUDPSampleLimit);
        emit(buildTrapEvent(touch, cfg->bind_ip, clock));

        // handleUDPTrap: DNS gets its REFUSED answer; anything else only the banner. The
        // source may be forged, so replies are bounded (see UDPReplyLimiter).
        std::string reply = port == "53" ? buildDNSRefused(datagram) : std::string();
        if (!reply.empty()) {
            if (!protocolReplyFits(reply)) continue;
        } else {
            reply = boundedBannerReply(trap.banner);
        }
        if (reply.empty()) continue;
        if (hooks.isBanned && hooks.isBanned(touch.attacker)) continue;
        if (!replies.allow(touch.attacker)) continue;
        co_await sock->async_send_to(asio::buffer(reply), sender, useTuple);
    }
}

void TrapManager::Impl::stopTrap(const std::string& port) {
    std::shared_ptr<TrapMembers> m;
    {
        std::lock_guard lk(membersMu);
        auto it = members.find(port);
        if (it == members.end()) return;
        m = it->second;
    }
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lk(m->mu);
        if (!m->IsRunning) return;
        if (m->stopChan) m->stopChan->raised = true;
        m->stopChan.reset();
        listeners.swap(m->listeners);
        m->IsRunning = false;
    }
    for (auto& close : listeners) close();
    // Only a port still listed among the traps gets its record written.
    if (auto trap = trapOf(port)) setTrapStatus(port, false, "", trap->watchdog);
}

TrapManager::TrapManager(net::IoRuntime& io, ConfigStore& config, const Clock& clock, TrapHooks hooks)
    : impl_(std::make_shared<Impl>(io, config, clock, std::move(hooks))) {}

TrapManager::~TrapManager() { stopAll(); }

void TrapManager::startTraps() {
    raiseOpenFileLimit();
    logf("[TRAPS] Starting configured traps...");
    const auto cfg = impl_->config.get();
    int64_t enabled = 0;
    for (const auto& [port, trap] : cfg->traps) enabled += trap.enabled ? 1 : 0;
    impl_->trapStartupCount = 0;
    impl_->trapStartupExpected = enabled;
    if (enabled == 0) impl_->raiseStartupDone();
    for (const auto& [port, trap] : cfg->traps) {
        if (!trap.enabled) continue;
        if (toLower(trap.proto) == "udp") {
            impl_->startUDPTrap(port);
        } else {
            impl_->startSingleTrap(port);
        }
    }
}

void TrapManager::waitForTrapStartup(std::chrono::milliseconds limit) {
    if (impl_->trapStartupExpected.load() <= 0) return;
    std::unique_lock lk(impl_->startupMu);
    impl_->startupCv.wait_for(lk, limit, [this] { return impl_->trapStartupDone; });
}

void TrapManager::markTrapStartup() { impl_->markTrapStartup(); }
void TrapManager::startSingleTrap(const std::string& port) { impl_->startSingleTrap(port); }
void TrapManager::startUDPTrap(const std::string& port) { impl_->startUDPTrap(port); }
void TrapManager::stopTrap(const std::string& port) { impl_->stopTrap(port); }

void TrapManager::startTrap(const std::string& port) {
    auto trap = impl_->trapOf(port);
    if (!trap) return;
    if (toLower(trap->proto) == "udp") {
        impl_->startUDPTrap(port);
    } else {
        impl_->startSingleTrap(port);
    }
}

Status TrapManager::setTrapEnabled(const std::string& port, bool enabled) {
    bool known = false;
    impl_->config.update([&](Config& c) {
        if (auto it = c.traps.find(port); it != c.traps.end()) {
            it->second.enabled = enabled;
            known = true;
        }
    });
    if (!known) return Error{"unknown trap port"};
    Status saved = impl_->hooks.saveConfig ? impl_->hooks.saveConfig() : Status{};
    if (enabled) {
        startTrap(port);
    } else {
        stopTrap(port);
    }
    return saved;
}

void TrapManager::armWatchdog(const std::string& port, bool flag) {
    if (!flag) return;
    logf("[TRAP] Watchdog armed for :{} (no listener)", port);
    impl_->setTrapStatus(port, false, "", true);
}

void TrapManager::setTrapStatus(const std::string& port, bool running, const std::string& error, bool watchdog) {
    impl_->setTrapStatus(port, running, error, watchdog);
}

std::map<std::string, trapRuntime> TrapManager::trapStatusSnapshot() const {
    std::lock_guard lk(impl_->trapStatusMu);
    return impl_->trapStatus;
}

trapRuntime TrapManager::trapStatus(const std::string& port) const {
    std::lock_guard lk(impl_->trapStatusMu);
    auto it = impl_->trapStatus.find(port);
    return it == impl_->trapStatus.end() ? trapRuntime{} : it->second;
}

void TrapManager::startWatchdogLoop(const ShutdownSignal& shutdown) {
    // Watchdog verdicts are taken per event by the pipeline; a tick has nothing to do.
    while (!shutdown.waitFor(std::chrono::seconds(30))) {
    }
}

void TrapManager::stopAll() {
    std::vector<std::string> ports;
    {
        std::lock_guard lk(impl_->membersMu);
        for (const auto& [port, m] : impl_->members) ports.push_back(port);
    }
    for (const auto& p : ports) impl_->stopTrap(p);
}

std::map<std::string, uint64_t> TrapManager::trapTouchCounts() const {
    std::map<std::string, uint64_t> out;
    std::lock_guard lk(impl_->membersMu);
    for (const auto& [port, m] : impl_->members) out[port] = m->touches.load(std::memory_order_relaxed);
    return out;
}

void TrapManager::closeConnectionsFrom(const std::string& address) { impl_->closeConnectionsFrom(address); }

uint64_t TrapManager::trapRefusals(const std::string& port) const {
    std::lock_guard lk(impl_->membersMu);
    auto it = impl_->members.find(port);
    return it == impl_->members.end() ? 0 : it->second->refusals.load();
}

int64_t TrapManager::openConnections() const { return impl_->openConns.load(); }
int64_t TrapManager::globalSlotsInUse() const { return impl_->globalHeld.load(); }

void raiseOpenFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    constexpr rlim_t kWanted = 1 << 20;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kWanted) {
        rlimit raised{kWanted, kWanted};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    }
    if (lim.rlim_cur != lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace vg
