// A small trap node for the end-to-end tests and benchmarks: builds a TrapManager from a JSON
// configuration file (the node's own format), prints every trap event as one JSON line on
// standard output, and takes commands on standard input:
//   start <port> | stop <port> | status <port> | count | quit
// Log lines go to standard error. "ready" is printed once the start-up wait is over.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "core/config.hpp"
#include "core/log.hpp"
#include "net/io_runtime.hpp"
#include "traps/trap_manager.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace {

std::mutex outMu;

void printLine(const std::string& s) {
    std::lock_guard lk(outMu);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string eventJson(const vg::Event& e) {
    vg::JsonWriter w;
    w.beginObject()
        .field("timestamp", e.timestamp)
        .field("attacker", e.attacker)
        .field("target_ip", e.target_ip)
        .field("target", e.target)
        .field("service", e.service)
        .field("type", e.type)
        .field("payload", e.payload)
        .field("entropy", e.entropy)
        .field("interface", e.interface)
        .field("ja4", e.ja4)
        .field("ja3", e.ja3)
        .field("tls_fingerprint_family", e.tls_fingerprint_family)
        .field("tls_fingerprint_version", e.tls_fingerprint_version)
        .field("tls_fingerprint_confidence", e.tls_fingerprint_confidence)
        .endObject();
    return w.take();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: trapd <config.json> [--quiet]\n");
        return 2;
    }
    const bool quiet = argc > 2 && std::string(argv[2]) == "--quiet";
    auto text = vg::readFile(argv[1]);
    if (!text) {
        std::fprintf(stderr, "%s\n", text.message().c_str());
        return 1;
    }
    auto cfg = vg::parseConfigJson(*text);
    if (!cfg) {
        std::fprintf(stderr, "config: %s\n", cfg.message().c_str());
        return 1;
    }
    vg::ConfigStore config(std::move(*cfg));
    vg::SystemClock clock;
    std::atomic<int64_t> events{0};

    vg::net::IoRuntime pool;
    vg::TrapHooks hooks;
    hooks.offerEvent = [&](vg::Event&& e) {
        events.fetch_add(1);
        if (!quiet) printLine(eventJson(e));
        return true;
    };
    vg::TrapManager traps(pool, config, clock, hooks);
    traps.startTraps();
    traps.waitForTrapStartup(std::chrono::seconds(5));
    printLine("ready");

    std::string cmd, port;
    while (std::cin >> cmd) {
        if (cmd == "quit") break;
        if (cmd == "count") {
            printLine("{\"events\":" + std::to_string(events.load()) +
                      ",\"open\":" + std::to_string(traps.openConnections()) +
                      ",\"global\":" + std::to_string(traps.globalSlotsInUse()) + "}");
            continue;
        }
        if (!(std::cin >> port)) break;
        if (cmd == "start") {
            traps.startTrap(port);
            continue;
        }
        if (cmd == "stop") {
            traps.stopTrap(port);
            continue;
        }
        const auto st = traps.trapStatus(port);
        vg::JsonWriter w;
        w.beginObject().field("status", port).field("running", st.Running).field("error", st.LastError).endObject();
        printLine(w.take());
    }
    traps.stopAll();
    pool.stop();
    return 0;
}
