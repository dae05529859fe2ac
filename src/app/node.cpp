#include "app/node.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "app/metrics.hpp"
#include "app/service_notify.hpp"
#include "console/console_server.hpp"
#include "console/live_feed.hpp"
#include "console/rest_backend.hpp"
#include "core/banner.hpp"
#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "core/sys_error.hpp"
#include "core/workers.hpp"
#include "detect/allow_override.hpp"
#include "detect/allowlist.hpp"
#include "detect/ban_engine.hpp"
#include "detect/enforcement_mode.hpp"
#include "detect/event_pipeline.hpp"
#include "detect/fingerprint_blocklists.hpp"
#include "detect/node_adapters.hpp"
#include "kernel/host_ifaces.hpp"
#include "kernel/kernel_filter.hpp"
#include "kernel/memlock.hpp"
#include "store/database.hpp"
#include "traps/io_pool.hpp"
#include "traps/trap_manager.hpp"
#include "tui/terminal_console.hpp"
#include "util/crypto.hpp"

namespace vg {
namespace {

using namespace std::chrono_literals;

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Kernels before 5.11 charge eBPF maps against RLIMIT_MEMLOCK; later ones charge the memory
// cgroup instead, so there the limit does not matter and a service manager that withholds
// CAP_SYS_RESOURCE must not stop the node.
bool kernelChargesBpfToMemlock() {
    struct utsname u {};
    if (::uname(&u) != 0) return true;
    int major = 0, minor = 0;
    if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return true;
    return major < 5 || (major == 5 && minor < 11);
}

void raiseMemlockForBpf() {
    Status st = raiseMemlockLimit();
    if (!st && kernelChargesBpfToMemlock()) fatalf("[BOOT] Failed to raise memlock limit: {}", st.message());
}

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
    int fd = ::open("tui.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;  // logging stays where it was
    Logger::setOutputFd(fd);
}

size_t enabledTrapCount(const Config& c) {
    size_t n = 0;
    for (const auto& [port, t] : c.traps)
        if (t.enabled) ++n;
    return n;
}

// Every subsystem, built once in dependency order; members are destroyed in reverse.
class Node {
public:
    Node(NodeConfig& config, ClusterIdStore& cluster) : config_(config), cluster_(cluster) {}

    int run() {
        raiseMemlockForBpf();                                                  // 1
        config_.rebuildTrustedRanges = [this](const Config& c) {
            allowlist_.refreshWhitelistCIDRs(c.security.whitelist);
            allowlist_.refreshTrustedCIDRs(c.security.trusted_peers);
        };
        config_.loadConfig();                                                  // 2
        auto cfg = config_.get();
        if (cfg->drop_privileges) {                                            // 3
            if (::geteuid() == 0)
                fatalf("[SEC] drop_privileges is obsolete; start the vellgrid system service as its dedicated user");
            logf("[SEC] drop_privileges is obsolete; process identity is managed by the system service");
        }
        allowlist_.initAllowlist(cfg->allowlistBase() ? baseAllowlistRanges()  // 5
                                                      : std::vector<std::string>{});
        blocklists_.seedJA4BlacklistFromConfig();                              // 7
        blocklists_.seedJA3BlacklistFromConfig();
        createTrapManager();                                                   // 8

        if (Status st = kernel_.loadBpfObjects(); !st)                         // 9
            fatalf("[Vellgrid] Failed to load eBPF objects: {}", st.message());
        if (Status st = kernel_.setSampleRate(cfg->effectiveEventSampleN()); !st)  // 10
            logf("[XDP] Failed to set event sample rate: {}", st.message());
        kernel_.syncWhitelist(cfg->security.whitelist);                        // 11

        if (Status st = db_.initDB("vellgrid.db"); !st) fatalLine(st.message());  // 12
        db_.loadHistoryFromDB([this](const Event& e) { pipeline_.addEvent(e); });  // 13
        logf("[BOOT]\u2b21 History load complete");
        logf("[BOOT]\u2b21 Loading bans from DB");                             // 14
        loadBansIntoEngine(db_, clock_, bans_);
        logf("[BOOT]\u2b21 Ban load complete");

        // Before the writer and the first ban: the exporter's histograms hook into both.
        metrics_ = startMetrics(*cfg, MetricsInputs{pipeline_, bans_, *traps_, kernel_, db_, feed_});

        logf("[BOOT]\u2b21 Starting background workers");                      // 16
        wireConsoleState();
        workers_.start("ringbuf", [this] {
            pipeline_.startRingbufReader(kernel_.fds().event_ringbuf >= 0 ? &ringbuf_ : nullptr, shutdown_);
        });
        workers_.start("logworker", [this] { pipeline_.startLogWorker(shutdown_); });
        workers_.start("dbwriter", [this] { db_.startDBWriter(pipeline_.storeChan(), shutdown_); });
        workers_.start("telemetry", [this] { pipeline_.startTelemetryMonitor(shutdown_); });
        workers_.start("scanclean", [this] { pipeline_.startScanCleanup(shutdown_); });
        workers_.start("banclean", [this] { bans_.startBanCleanup(shutdown_); });
        workers_.start("ja3clean", [this] { blocklists_.startJA3Cleanup(shutdown_); });
        workers_.start("remoteban", [this] { bans_.startRemoteBanCleanup(shutdown_); });
        workers_.start("trapwatch", [this] { traps_->startWatchdogLoop(shutdown_); });

        traps_->startTraps();                                                  // 17
        logf("[BOOT]\u2b21 Background workers running");                        // 18
        ensureAdminToken(config_);                                             // 19

        bans_.reapplyBansToKernel();                                           // 25
        cfg = config_.get();
        if (!cfg->interfaces.empty()) {                                        // 26
            logf("[BOOT] Attaching interfaces ({})...", cfg->interfaces.size());
            for (const auto& name : cfg->interfaces)
                if (Status st = kernel_.applyInterfaceMode(name, kModeEnforce); !st)
                    fatalf("[BOOT] Interface attach failed: {}", st.message());
            logf("[BOOT] Interface attach complete");
        }
        if (enabledTrapCount(*cfg) > 0) traps_->waitForTrapStartup(5s);        // 27
        pipeline_.waitForRingbufStartup(5s);

        if (cfg->uiIsTUI()) {                                                  // 28
            redirectLogToTuiLog();
            logf("[BOOT]\u2b21 Admin token available in the private configuration");
            std::cout << startupBanner() << std::flush;
            tui::TuiDeps td;  // no mesh yet: the console shows it as not running
            td.rest = &rest_;
            td.history = &pipeline_.history();
            td.droppedTelemetry = [this] { return pipeline_.droppedTelemetryCount(); };
            td.droppedDB = [this] { return pipeline_.droppedDBCount(); };
            td.version = kVersionLabel;
            tui::startTUI(std::move(td), shutdown_, workers_);  // joined with the workers at shutdown
        } else {
            startWebConsole(*cfg);
            logf("[BOOT]\u2b21 Admin token available in the private configuration");
            std::cout << startupBanner() << std::flush;
        }

        notifyServiceReady();
        waitForStopSignal();                                                   // 29
        stop();
        return 0;
    }

private:
    // The trap manager owns the global connection limiter (max_trap_concurrency slots).
    void createTrapManager() {
        TrapHooks th;
        th.offerEvent = [this](Event&& e) { return pipeline_.offerEvent(std::move(e)); };
        th.eventDropped = [] {};  // offerEvent already counts the loss
        th.statusChanged = [this](const std::string&) { feed_.broadcastTraps(); };
        th.saveConfig = [this]() -> Status {
            if (!config_.saveConfig()) return Error{"save runtime state"};
            return {};
        };
        traps_ = std::make_unique<TrapManager>(io_.context(), config_.store(), clock_, std::move(th));
    }

    // The consoles' view of the node: the REST backend bound to the owning subsystems, the live
    // feed reading through it, and the broadcast hooks of the pipeline, bans and traps.
    void wireConsoleState() {
        rest_.config = &config_.store();
        rest_.clock = &clock_;
        rest_.feed = &feed_;
        rest_.startedAt = clock_.now();
        rest_.labels.ja4 = [this](std::string_view v) { return blocklists_.ja4LabelFor(v); };
        rest_.labels.ja3 = [this](std::string_view v) { return blocklists_.ja3LabelFor(v); };
        auto& b = rest_.backend;
        b.snapshotEvents = [this](long limit) { return pipeline_.snapshotEvents(limit); };
        b.eventCount = [this] { return pipeline_.eventCount(); };
        b.withBanTable = [this](const std::function<void(std::map<std::string, BanTime>&)>& fn) {
            bans_.withBanTable(fn);
        };
        b.banMetaFor = [this](const std::string& ip) { return bans_.banMetaFor(ip); };
        b.triggerBan = [this](const BanRequest& r) { bans_.triggerBan(r); };
        b.eraseBan = [this](std::string_view ip) { return bans_.eraseBan(ip); };
        b.banSourceForIP = [this](std::string_view ip) { return bans_.banSourceForIP(ip); };
        b.remoteBanCount = [this] { return bans_.remoteBanSnapshot().size(); };
        b.localThreats = [this] { return bans_.localThreatCount(); };
        b.mode = [this] { return mode_.Mode(); };
        b.setMode = [this](int m) { mode_.SetMode(m); };
        b.hasAllowOverride = [this](const std::string& ip) { return allowlist_.hasRemoteAllow(ip); };
        b.allowIP = [this](const std::string& ip, const std::string& reason, std::chrono::seconds ttl, bool broadcast) {
            allowIP(AllowOverrideDeps{allowlist_, bans_, kernelMaps_, banStore_, clock_, [this] { feed_.broadcastBans(); }, {}},
                    ip, reason, ttl, broadcast);
        };
        b.isLocalAuthoritative = [] { return false; };  // no mesh: never an authoritative peer
        b.unbanIP = [this](const std::string& ip) { kernel_.unbanIP(ip); };
        b.persistBan = [this](const std::string& ip, BanTime t) { db_.persistBan(ip, t); };
        b.removeBan = [this](const std::string& ip) { db_.removeBan(ip); };
        b.applyInterfaceMode = [this](const std::string& name, const std::string& mode) {
            return kernel_.applyInterfaceMode(name, mode);
        };
        b.ifaceMode = [this](const std::string& name) { return kernel_.GetIfaceMode(name); };
        b.listInterfaces = []() -> Result<std::vector<console::HostIfaceEntry>> {
            auto ifs = listHostInterfaces();
            if (!ifs) return ifs.error();
            std::vector<console::HostIfaceEntry> out;
            for (auto& i : *ifs) out.push_back({i.name, i.up, i.loopback, i.addrs});
            return out;
        };
        b.activeFilterInterfaces = [this] { return static_cast<int64_t>(kernel_.attachedInterfaces().size()); };
        b.trapStatus = [this] {
            std::map<std::string, std::pair<bool, std::string>> out;
            for (auto& [port, st] : traps_->trapStatusSnapshot()) out[port] = {st.Running, st.LastError};
            return out;
        };
        b.startTrap = [this](const std::string& port) { traps_->startTrap(port); };
        b.stopTrap = [this](const std::string& port) { traps_->stopTrap(port); };
        b.armWatchdog = [this](const std::string& port, bool on) { traps_->armWatchdog(port, on); };
        b.saveConfig = [this] { return config_.saveConfig(); };
        b.persistInterfaceSelection = [this](const std::string& name, bool on) {
            return config_.persistInterfaceSelection(name, on);
        };
        b.meshExchangeHealth = [this] {
            console::MeshExchangeHealth h;
            h.clusterId = cluster_.GetOrGenerateClusterID();
            return h;
        };
        feed_.setSources(console::liveFeedSourcesFrom(rest_));

        BanHooks bh;
        bh.broadcastBans = [this] { feed_.broadcastBans(); };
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
        auto srv = console::ConsoleServer::startSecureDashboard(std::move(cc), cfg.web_port);
        if (!srv) fatalf("[DASHBOARD] Startup failed: {}", srv.message());
        console_ = std::move(*srv);
        logf("[DASHBOARD] SOC Console running on https://{}:{}", cfg.bind_ip, cfg.web_port);
    }

    static void waitForStopSignal() {
        sigset_t set = stopSignals();
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
    }

    void stop() {
        logf("[Vellgrid] Shutdown signal received...");                       // 1
        notifyServiceStopping();
        shutdown_.trigger();                                                   // 2
        if (console_) {                                                        // 4
            if (Status st = console_->shutdown(5s); !st) logf("[DASHBOARD] Shutdown: {}", st.message());
        }
        if (metrics_) metrics_->shutdown();
        traps_->stopAll();
        std::this_thread::sleep_for(200ms);                                    // 5
        workers_.joinAll();
        io_.stop();
        kernel_.detachFirewall();                                              // 6
        db_.close();                                                           // 7
    }

    NodeConfig& config_;
    ClusterIdStore& cluster_;
    SystemClock clock_;
    ShutdownSignal shutdown_;
    EnforcementMode mode_;
    Allowlist allowlist_{config_.store(), clock_};
    FingerprintBlocklists blocklists_{config_.store(), clock_, mode_};
    KernelFilter kernel_;
    Database db_;
    KernelFilterBanMaps kernelMaps_{kernel_};
    DatabaseBanStore banStore_{db_};
    BanEngine bans_{config_.store(), clock_, mode_, allowlist_, blocklists_, kernelMaps_, banStore_};
    EventPipeline pipeline_{config_.store(), clock_, allowlist_, blocklists_, bans_};
    KernelRingbufSource ringbuf_{kernel_};
    console::LiveFeed feed_;
    console::RestContext rest_;
    IoThreadPool io_;  // after everything its socket tasks call into
    std::unique_ptr<TrapManager> traps_;
    std::unique_ptr<console::ConsoleServer> console_;
    std::unique_ptr<NodeMetrics> metrics_;
    WorkerGroup workers_;  // last: joined before anything it uses goes away
};

}  // namespace

void blockStopSignals() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int runNode(NodeConfig& config, ClusterIdStore& cluster) {
    Node node(config, cluster);
    return node.run();
}

}  // namespace vg
