/*
 * Runs a whole node: one Node object owns every subsystem as a member, built in declaration order
 * so each can take references to those declared before it. run() starts the subsystems in phases,
 * then blocks in sigwait until SIGINT, SIGTERM or SIGHUP arrives. stop() then triggers the shared
 * ShutdownSignal that every worker loop watches and takes the subsystems down roughly in reverse.
 * Any failure during start-up ends the process through fatalf or fatalLine, so run() only returns
 * 0. blockStopSignals must run before any thread exists, so that every thread inherits the blocked
 * mask and the main thread's sigwait receives the stop signals.
 */
#include "app/node.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "app/adapters.hpp"
#include "app/config_check.hpp"
#include "app/mesh_node.hpp"
#include "app/exchange_node.hpp"
#include "app/metrics.hpp"
#include "app/node_control.hpp"
#include "app/service_notify.hpp"
#include "app/trust_port.hpp"
#include "console/console_server.hpp"
#include "console/live_feed.hpp"
#include "console/rest_backend.hpp"
#include "core/banner.hpp"
#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "core/sys_error.hpp"
#include "core/workers.hpp"
#include "detect/allowlist.hpp"
#include "detect/ban_engine.hpp"
#include "detect/enforcement_mode.hpp"
#include "detect/event_pipeline.hpp"
#include "detect/fingerprint_blocklists.hpp"
#include "kernel/kernel_filter.hpp"
#include "kernel/memlock.hpp"
#include "mesh/trust.hpp"
#include "net/io_runtime.hpp"
#include "store/ban_rows.hpp"
#include "store/database.hpp"
#include "traps/trap_manager.hpp"
#include "tui/terminal_console.hpp"
#include "util/crypto.hpp"

namespace vg {
namespace {

using namespace std::chrono_literals;

// SIGHUP stops cleanly too: a hang-up must not end the node without detaching the filter
// and draining its queues (there is no reload).
sigset_t stopSignals() {
    // The one definition of the stop set, shared by blockStopSignals and waitForStopSignal so that
    // the blocked signals and the awaited signals cannot drift apart.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Kernels before 5.11 charge eBPF maps against RLIMIT_MEMLOCK; later ones charge the memory
// cgroup instead, so there the limit does not matter and a service manager that withholds
// CAP_SYS_RESOURCE must not stop the node.
bool kernelChargesBpfToMemlock() {
    // If uname fails or the release does not start with "major.minor", the kernel is treated as
    // old, so a memlock failure stays fatal. For example, "5.10.0-21" parses to 5 and 10 and
    // returns true, while "5.11.0" and "6.1.0" return false.
    struct utsname u {};
    if (::uname(&u) != 0) return true;
    int major = 0, minor = 0;
    if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return true;
    return major < 5 || (major == 5 && minor < 11);
}

// A failure to raise the limit is ignored on newer kernels and fatal only where eBPF maps are
// charged to RLIMIT_MEMLOCK.
void raiseMemlockForBpf() {
    Status st = raiseMemlockLimit();
    if (!st && kernelChargesBpfToMemlock()) fatalf("[BOOT] Failed to raise memlock limit: {}", st.message());
}

// An empty token is replaced by 16 random bytes, hex-encoded to 32 characters, and written to the
// store and to disk. A failure at either step is fatal, so the node never runs with an unsaved
// token.
void ensureAdminToken(NodeConfig& config) {
    if (!config.get()->admin_token.empty()) return;
    auto raw = randomBytes(16);
    if (!raw) fatalf("[BOOT]\u2b21 Failed to generate admin token: {}", raw.message());
    config.store().update([&](Config& c) { c.admin_token = hexEncode(*raw); });
    if (!config.saveConfig()) fatalf("[BOOT]\u2b21 Could not save generated admin token");
    logf("[BOOT]\u2b21 Generated and saved admin token");
}

// Terminal mode logs to tui.log so the screen stays the console's own.
void redirectLogToTuiLog() {
    // O_APPEND keeps earlier runs' lines, mode 0600 keeps the log readable only by its owner, and
    // O_CLOEXEC keeps the descriptor out of child processes.
    int fd = ::open("tui.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;  // logging stays where it was
    Logger::setOutputFd(fd);
}

// Counts only trap entries whose enabled flag is set; both the readiness wait and the heartbeat's
// surface figures use this count.
size_t enabledTrapCount(const Config& c) {
    size_t n = 0;
    for (const auto& [port, t] : c.traps)
        if (t.enabled) ++n;
    return n;
}

// Every subsystem, built once in dependency order; members are destroyed in reverse.
// run() brings them up phase by phase in the order the node must start; stop() takes them
// down in reverse.
class Node {
public:
    // Only the three references and values are stored here; every other member is built by its
    // initializer in declaration order.
    Node(NodeConfig& config, ClusterIdStore& cluster, TimePoint started)
        : config_(config), cluster_(cluster), started_(started) {}

    // The order is load-bearing: loadState creates traps_, which startWorkers and startTraps
    // dereference, and bans are loaded from the database before restoreKernelBans pushes them into
    // the kernel maps.
    int run() {
        loadState();
        startWorkers();
        startTraps();
        ensureAdminToken(config_);
        startMesh();
        restoreKernelBans();
        attachInterfaces();
        awaitReadiness();
        startOperatorInterface();
        notifyServiceReady();
        stop(waitForStopSignal());
        return 0;
    }

private:
    // Configuration, the allowlist and blocklists, the kernel filter, the database with the
    // stored history and bans. Every failure here is fatal.
    void loadState() {
        // This must happen before loadBpfObjects below creates the eBPF maps.
        raiseMemlockForBpf();
        // The hook is installed before the first loadConfig, so it is already in place if loading
        // calls it; it refreshes both the whitelist and the trusted-peer ranges from the given
        // config.
        config_.rebuildTrustedRanges = [this](const Config& c) {
            allowlist_.refreshWhitelistCIDRs(c.security.whitelist);
            allowlist_.refreshTrustedCIDRs(c.security.trusted_peers);
        };
        config_.loadConfig();
        auto cfg = config_.get();
        // A restarted service keeps protecting when the operator asks for it.
        mode_.SetMode(cfg->startModeCode());
        logf("[BOOT]\u2b21 Enforcement mode at start: {}", modeName(cfg->startModeCode()));
        // With drop_privileges set, the node refuses to run as effective root and only logs a
        // warning for any other user.
        if (cfg->drop_privileges) {
            if (::geteuid() == 0)
                fatalf("[SEC] drop_privileges is obsolete; start the vellgrid system service as its dedicated user");
            logf("[SEC] drop_privileges is obsolete; process identity is managed by the system service");
        }
        mesh_.initIdentity();
        allowlist_.initAllowlist(cfg->allowlistBase() ? baseAllowlistRanges() : std::vector<std::string>{});
        blocklists_.seedJA4BlacklistFromConfig();
        blocklists_.seedJA3BlacklistFromConfig();
        createTrapManager();

        // A failure to load the eBPF objects is fatal, while a failure to set the sample rate is
        // only logged and the node keeps its current rate.
        if (Status st = kernel_.loadBpfObjects(); !st)
            fatalf("[Vellgrid] Failed to load eBPF objects: {}", st.message());
        if (Status st = kernel_.setSampleRate(cfg->effectiveEventSampleN()); !st)
            logf("[XDP] Failed to set event sample rate: {}", st.message());
        kernel_.syncWhitelist(cfg->security.whitelist);

        if (Status st = db_.initDB("vellgrid.db"); !st) fatalLine(st.message());
        db_.setEventRetention({.maxAge = cfg->eventsMaxAge(), .maxRows = cfg->events_max_rows, .clock = &clock_});
        // The line is logged only when at least one limit is active. For example, with
        // events_max_rows 0 and a non-empty events_max_age, it prints that age and "off" for rows.
        if (cfg->eventsMaxAge().count() > 0 || cfg->events_max_rows > 0)
            logf("[DB] Event retention: max age {}, max rows {}",
                 cfg->events_max_age.empty() ? std::string("off") : cfg->events_max_age,
                 cfg->events_max_rows > 0 ? std::to_string(cfg->events_max_rows) : std::string("off"));
        // Stored events are replayed into the pipeline before the bans are loaded and before any
        // worker starts.
        db_.loadHistoryFromDB([this](const Event& e) { pipeline_.addEvent(e); });
        logf("[BOOT]\u2b21 History load complete");
        logf("[BOOT]\u2b21 Loading bans from DB");
        loadBansIntoEngine(db_, clock_, bans_);
        logf("[BOOT]\u2b21 Ban load complete");
        logf("[BOOT]\u2b21 Loading trust store");
        trust_.initTrustStore();
        logf("[BOOT]\u2b21 Trust store ready");
    }

    void startWorkers() {
        // Before the writer and the first ban: the exporter's histograms hook into both.
        metrics_ = startMetrics(*config_.get(), MetricsInputs{pipeline_, bans_, *traps_, kernel_, db_, feed_});
        if (metrics_) metrics_->addSource(meshMetricsSource(mesh_));
        if (metrics_) metrics_->addSource(exchangeMetricsSource(exchange_.runtime()));

        logf("[BOOT]\u2b21 Starting background workers");
        // The pipeline and ban hooks are installed here, before any worker below can produce an
        // event or a ban.
        wireOperatorInterface();
        workers_.start("ringbuf", [this] {
            // A negative ring buffer descriptor means the kernel filter has none, and the reader
            // is then given no source.
            pipeline_.startRingbufReader(kernel_.fds().event_ringbuf >= 0 ? &ringbuf_ : nullptr, shutdown_);
        });
        workers_.start("logworker", [this] { pipeline_.startLogWorker(shutdown_); });
        workers_.start("dbwriter", [this] { db_.startDBWriter(pipeline_.storeChan(), shutdown_); });
        workers_.start("banrows", [this] { banRows_.startBanRowWriter(shutdown_); });
        workers_.start("telemetry", [this] { pipeline_.startTelemetryMonitor(shutdown_); });
        workers_.start("scanclean", [this] { pipeline_.startScanCleanup(shutdown_); });
        workers_.start("banclean", [this] { bans_.startBanCleanup(shutdown_); });
        workers_.start("ja3clean", [this] { blocklists_.startJA3Cleanup(shutdown_); });
        workers_.start("remoteban", [this] { bans_.startRemoteBanCleanup(shutdown_); });
        workers_.start("trustclean", [this] { trust_.startTrustCleanup(shutdown_); });
        workers_.start("trustrows", [this] { trust_.startTrustRowWriter(shutdown_); });
        // The exchange adds its own tasks to workers_, so joinAll at stop also waits for them.
        exchange_.start(workers_, shutdown_);
        workers_.start("trapwatch", [this] { traps_->startWatchdogLoop(shutdown_); });
    }

    void startTraps() {
        traps_->startTraps();
        logf("[BOOT]\u2b21 Background workers running");
    }

    void startMesh() { mesh_.start(); }

    void restoreKernelBans() { bans_.reapplyBansToKernel(); }

    void attachInterfaces() {
        const auto cfg = config_.get();
        // With no interfaces configured, nothing is attached and no attach messages are logged.
        if (cfg->interfaces.empty()) return;
        logf("[BOOT] Attaching interfaces ({})...", cfg->interfaces.size());
        for (const auto& name : cfg->interfaces) {
            // Each interface is put in enforce mode, and the first failure is fatal. When the name
            // does not resolve to an index, a note from the stored state is appended, followed by
            // the hint about -check-config.
            if (Status st = kernel_.applyInterfaceMode(name, kModeEnforce); !st) {
                std::string note;
                if (::if_nametoindex(name.c_str()) == 0) note = stateInterfaceNote(config_, name);
                if (!note.empty()) note += "; -check-config lists such interfaces";
                fatalf("[BOOT] Interface attach failed: {}{}", st.message(), note);
            }
        }
        logf("[BOOT] Interface attach complete");
    }

    void awaitReadiness() {
        // The trap wait happens only when at least one trap is enabled; the ring buffer wait
        // always happens. Both are bounded at 5 seconds.
        if (enabledTrapCount(*config_.get()) > 0) traps_->waitForTrapStartup(5s);
        pipeline_.waitForRingbufStartup(5s);
    }

    void startOperatorInterface() {
        const auto cfg = config_.get();
        // In terminal mode the log is redirected first, so the token message goes to tui.log. In
        // web mode the console must start before the same message and the banner are printed.
        if (cfg->uiIsTUI()) {
            redirectLogToTuiLog();
            logf("[BOOT]\u2b21 Admin token available in the private configuration");
            std::cout << startupBanner() << std::flush;
            tui::TuiDeps td;
            td.rest = &rest_;
            td.history = &pipeline_.history();
            td.version = kVersionLabel;
            tui::startTUI(std::move(td), shutdown_, workers_);  // joined with the workers at shutdown
        } else {
            startWebConsole(*cfg);
            logf("[BOOT]\u2b21 Admin token available in the private configuration");
            std::cout << startupBanner() << std::flush;
        }
    }

    // The trap manager owns the global connection limiter (max_trap_concurrency slots).
    void createTrapManager() {
        // The hooks capture this, and every member they reach (pipeline_, feed_, bans_, config_)
        // is declared before traps_.
        TrapHooks th;
        th.offerEvent = [this](Event&& e) { return pipeline_.offerEvent(std::move(e)); };
        th.eventDropped = [] {};  // offerEvent already counts the loss
        th.statusChanged = [this](const std::string&) { feed_.broadcastTraps(); };
        // The boolean result of saveConfig is turned into a Status, with a fixed message on
        // failure.
        th.saveConfig = [this]() -> Status {
            if (!config_.saveConfig()) return Error{"save runtime state"};
            return {};
        };
        th.isBanned = [this](const std::string& address) { return bans_.isCurrentlyBanned(address); };
        traps_ = std::make_unique<TrapManager>(io_, config_.store(), clock_, std::move(th));
    }

    // The consoles' view of the node: the operator interface over the owning subsystems, the
    // live feed reading through it, and the broadcast hooks of the pipeline and bans.
    void wireOperatorInterface() {
        // NodeControl holds references to the subsystems and reads *traps_, so it requires the
        // trap manager to exist.
        control_ = std::make_unique<NodeControl>(NodeParts{
            .config = config_,
            .cluster = cluster_,
            .clock = clock_,
            .mode = mode_,
            .allowlist = allowlist_,
            .bans = bans_,
            .banRows = banRows_,
            .pipeline = pipeline_,
            .kernel = kernel_,
            .traps = *traps_,
            .mesh = mesh_,
            .exchange = exchange_,
        });
        // rest_ is filled before liveFeedSourcesFrom reads it, so the live feed sees every field
        // set.
        rest_.config = &config_.store();
        rest_.clock = &clock_;
        rest_.feed = &feed_;
        rest_.node = control_.get();
        rest_.startedAt = started_;
        rest_.labels.ja4 = [this](std::string_view v) { return blocklists_.ja4LabelFor(v); };
        rest_.labels.ja3 = [this](std::string_view v) { return blocklists_.ja3LabelFor(v); };
        feed_.setSources(console::liveFeedSourcesFrom(rest_));

        // trustPort_ is built before mesh_ with no mesh, so the mesh is supplied here, once both
        // exist.
        trustPort_.setMesh(mesh_);
        BanHooks bh;
        bh.broadcastBans = [this] { feed_.broadcastBans(); };
        bh.shareBanWithMesh = [this](const BanSignalFacts& f) { return mesh_.shareBan(f); };
        bh.publishCorvaneBan = [this](const ExchangeBanFacts& ban) { exchange_.publish(ban); };
        // The identity is fetched from the mesh on every call rather than copied once.
        exchange_.setIdentitySource([this] { return mesh_.identity(); });
        // Banned scanners must not keep trap slots from fresh attackers.
        bh.banApplied = [this](const std::string& address) {
            // trap_close_banned is read from the current config at each ban, so changing it takes
            // effect without a restart.
            if (config_.get()->security.trap_close_banned) traps_->closeConnectionsFrom(address);
        };
        bans_.setHooks(std::move(bh));
        PipelineHooks ph;
        ph.broadcastEvent = [this](const Event& e) { feed_.broadcastEvent(e); };
        pipeline_.setHooks(std::move(ph));
    }

    void startWebConsole(const Config& cfg) {
        console::ConsoleContext cc;
        cc.config = &config_.store();
        cc.clock = &clock_;
        cc.feed = &feed_;
        cc.routes = console::restRoutes(rest_);
        // The console's connections share the same IoRuntime as the traps and the mesh, and they
        // end when io_ stops.
        cc.serverOptions.runtime = &io_;  // the traps' loops serve the console too
        auto srv = console::ConsoleServer::startSecureDashboard(std::move(cc), cfg.web_port);
        if (!srv) fatalf("[DASHBOARD] Startup failed: {}", srv.message());
        console_ = std::move(*srv);
        logf("[DASHBOARD] SOC Console running on https://{}:{}", cfg.bind_ip, cfg.web_port);
    }

    // What outgoing heartbeats tell peers about this node.
    HeartbeatStats heartbeatStats() const {
        // This is called through the mesh's heartbeatStats lambda whenever a heartbeat is built,
        // so each heartbeat counts the traps enabled at that moment.
        const SurfaceStats s = kernel_.localSurfaceStats(static_cast<int>(enabledTrapCount(*config_.get())));
        return HeartbeatStats{s.traps, s.interfaces, s.surface, kernel_.localIfaceIPs()};
    }

    static int waitForStopSignal() {
        sigset_t set = stopSignals();
        int sig = 0;
        // The loop retries while sigwait reports an error, so the function returns only with a
        // signal from the set.
        while (sigwait(&set, &sig) != 0) {
        }
        return sig;
    }

    // The shutdown signal is triggered first so that every worker loop can end. Services that
    // accept calls (mesh, exchange, console, metrics, traps) stop before joinAll, and the
    // IoRuntime stops after them. The filter is detached after the workers are joined, and the ban
    // rows and trust rows are written before the database closes.
    void stop(int sig) {
        if (sig == SIGHUP)
            logf("[Vellgrid] SIGHUP received: stopping as for SIGTERM (reload is not supported)");
        logf("[Vellgrid] Shutdown signal received...");
        notifyServiceStopping();
        shutdown_.trigger();
        mesh_.stop(5s);
        exchange_.stop();  // ends calls in flight before the workers are joined
        if (console_) {
            if (Status st = console_->shutdown(5s); !st) logf("[DASHBOARD] Shutdown: {}", st.message());
        }
        if (metrics_) metrics_->shutdown();
        traps_->stopAll();
        std::this_thread::sleep_for(200ms);
        workers_.joinAll();
        io_.stop();
        kernel_.detachFirewall();
        banRows_.drain();  // rows queued by the last tasks to stop
        trust_.flushTrustRows();
        db_.close();
    }

    NodeConfig& config_;
    ClusterIdStore& cluster_;
    TimePoint started_;
    SystemClock clock_;
    ShutdownSignal shutdown_;
    EnforcementMode mode_;
    Allowlist allowlist_{config_.store(), clock_};
    FingerprintBlocklists blocklists_{config_.store(), clock_, mode_};
    KernelFilter kernel_;
    Database db_;
    // This queue takes the database by reference, so db_ must be declared before it.
    BanRowQueue banRows_{db_};
    KernelFilterBanMaps kernelMaps_{kernel_};
    DatabaseBanStore banStore_{banRows_};
    BanEngine bans_{config_.store(), clock_, mode_, allowlist_, blocklists_, kernelMaps_, banStore_};
    EventPipeline pipeline_{config_.store(), clock_, allowlist_, blocklists_, bans_};
    KernelRingbufSource ringbuf_{kernel_};
    console::LiveFeed feed_;
    // The mesh slot is left empty here because mesh_ is declared later; wireOperatorInterface
    // fills it in.
    NodeTrustPort trustPort_{TrustPortParts{config_, bans_, kernel_, nullptr}};
    TrustStore trust_{config_.store(), mode_, &db_, trustPort_, clock_};
    NodeExchange exchange_{ExchangeNodeParts{config_, cluster_, mode_, bans_, clock_}};
    console::RestContext rest_;
    net::IoRuntime io_;  // after everything its socket tasks call into
    // Its server's connections and client tasks run on io_; released once io_ has stopped.
    MeshNode mesh_{MeshNodeParts{
        .config = config_,
        .cluster = cluster_,
        .clock = clock_,
        .trust = trust_,
        .bans = bans_,
        .allowlist = allowlist_,
        .kernel = kernel_,
        .pipeline = pipeline_,
        .feed = feed_,
        .io = io_,
        .heartbeatStats = [this] { return heartbeatStats(); },
    }};
    // traps_ stays null until createTrapManager runs in loadState.
    std::unique_ptr<TrapManager> traps_;
    std::unique_ptr<NodeControl> control_;
    std::unique_ptr<console::ConsoleServer> console_;
    std::unique_ptr<NodeMetrics> metrics_;
    WorkerGroup workers_;  // last: joined before anything it uses goes away
};

}  // namespace

// This blocks the signals only in the calling thread. Threads created afterwards inherit the mask,
// which leaves waitForStopSignal's sigwait as the receiver of the stop signals.
void blockStopSignals() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The Node lives on this stack frame. When run returns, its members are destroyed in reverse
// declaration order, so workers_ is joined before anything its tasks use goes away.
int runNode(NodeConfig& config, ClusterIdStore& cluster, TimePoint started) {
    Node node(config, cluster, started);
    return node.run();
}

}  // namespace vg
