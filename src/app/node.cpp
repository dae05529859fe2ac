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

#include "core/banner.hpp"
#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "core/sys_error.hpp"
#include "core/workers.hpp"
#include "util/crypto.hpp"

namespace vg {
namespace {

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

void raiseMemlockLimit() {
    struct rlimit rl {RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_MEMLOCK, &rl) != 0 && kernelChargesBpfToMemlock())
        fatalf("[BOOT] Failed to raise memlock limit: {}", errnoText(errno));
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

}  // namespace

void blockStopSignals() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int runNode(NodeConfig& config, ClusterIdStore& /*cluster*/) {
    raiseMemlockLimit();                                                     // 1
    config.loadConfig();                                                     // 2
    if (config.get()->drop_privileges) {                                     // 3
        if (::geteuid() == 0)
            fatalf("[SEC] drop_privileges is obsolete; start the vellgrid system service as its dedicated user");
        logf("[SEC] drop_privileges is obsolete; process identity is managed by the system service");
    }

    logf("[BOOT]\u2b21 Starting background workers");                        // 16
    ShutdownSignal shutdown;
    WorkerGroup workers;

    logf("[BOOT]\u2b21 Background workers running");                          // 18
    ensureAdminToken(config);                                                // 19

    if (config.get()->uiIsTUI()) {                                           // 28
        redirectLogToTuiLog();
        logf("[BOOT]\u2b21 Admin token available in the private configuration");
        std::cout << startupBanner() << std::flush;
    } else {
        logf("[BOOT]\u2b21 Admin token available in the private configuration");
        std::cout << startupBanner() << std::flush;
    }

    sigset_t set = stopSignals();                                            // 29
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }

    logf("[Vellgrid] Shutdown signal received...");                          // shutdown 1
    shutdown.trigger();                                                      // 2
    std::this_thread::sleep_for(std::chrono::milliseconds(200));             // 5
    workers.joinAll();
    return 0;                                                                // 8
}

}  // namespace vg
