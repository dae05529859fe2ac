// The node's decoy services: one listener (TCP) or socket (UDP) per enabled trap, a task per
// connection, limits per trap and for the whole node, and a status record per port for the
// consoles. Every touch becomes a "TRAP" event offered to the event pipeline without waiting.
//
// Thread-safety: every operation may be called from any thread. Sockets live on the loops of
// the I/O runtime given at construction, each connection on one loop. Connection tasks keep
// the manager's internals alive, so the runtime may be stopped and destroyed after the
// manager, but the hooks must stay callable until the runtime has stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/config.hpp"
#include "core/event.hpp"
#include "core/shutdown.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace vg::net {
class IoRuntime;
}

namespace vg {

// The status record of one trap port, as the consoles show it. A port never written reads
// as the default (not running, no error, watchdog off).
struct trapRuntime {
    bool Running = false;
    std::string LastError;
    bool WatchdogActive = false;
    bool operator==(const trapRuntime&) const = default;
};

// What the traps need from the rest of the node, filled once by the composition root.
struct TrapHooks {
    // Offers one event to the log queue without waiting; false when the queue is full.
    std::function<bool(Event&&)> offerEvent;
    // Counts an event the full queue refused (the pipeline's droppedTelemetry).
    std::function<void()> eventDropped;
    // A port's status record was written; the consoles refresh their trap view.
    std::function<void(const std::string& port)> statusChanged;
    // Persists the configuration after setTrapEnabled changed it (saveConfig).
    std::function<Status()> saveConfig;
    // True while the address (key form) is banned: a UDP trap does not answer it.
    std::function<bool(const std::string& address)> isBanned;
};

class TrapManager {
public:
    // Creates the global connection limiter (trapSem) from max_trap_concurrency.
    TrapManager(net::IoRuntime& io, ConfigStore& config, const Clock& clock, TrapHooks hooks);
    // Closes every listener; connections in progress finish on their own.
    ~TrapManager();
    TrapManager(const TrapManager&) = delete;
    TrapManager& operator=(const TrapManager&) = delete;

    // Opens every enabled trap (TCP, or UDP when proto is "udp") and resets the start-up count.
    // Also raises the open-file limit so the connection limits can actually be reached.
    void startTraps();
    // Blocks until every trap counted by startTraps has reported its bind, or limit passes.
    void waitForTrapStartup(std::chrono::milliseconds limit);
    void markTrapStartup();

    // Start or stop one configured trap by its port text. Starting binds at once (the status
    // is written before the call returns) and runs the accept or receive loop on the
    // io_context; a start on a running trap and a stop on a stopped one do nothing.
    void startSingleTrap(const std::string& port);
    void startUDPTrap(const std::string& port);
    void stopTrap(const std::string& port);
    // startUDPTrap or startSingleTrap by the trap's proto.
    void startTrap(const std::string& port);
    // Sets the trap's enabled flag, saves through the hook, then starts or stops it. Errors:
    // "unknown trap port", or the save's error (the trap is started or stopped regardless).
    Status setTrapEnabled(const std::string& port, bool enabled);

    // A watchdog on a port without a listener: the kernel filter reports touches instead.
    void armWatchdog(const std::string& port, bool flag);

    void setTrapStatus(const std::string& port, bool running, const std::string& error, bool watchdog);
    // The whole status table, read under trapStatusMu in one pass.
    std::map<std::string, trapRuntime> trapStatusSnapshot() const;
    trapRuntime trapStatus(const std::string& port) const;

    // The trap watchdog worker: wakes every 30 s until the shutdown signal. Blocks.
    void startWatchdogLoop(const ShutdownSignal& shutdown);

    // Closes every listener (shutdown).
    void stopAll();

    // Connections accepted (TCP) and datagrams received (UDP) per port since start.
    std::map<std::string, uint64_t> trapTouchCounts() const;
    // Ends every trap connection from this address (key form) that holds a per-trap slot,
    // whatever its emulator is doing, and frees the slots. Does not wait: each connection
    // closes on its own thread. With security.trap_close_banned set, a connection whose
    // source is already banned (TrapHooks::isBanned) when it takes its slot also ends right
    // after its event, so a ban that lands during a preamble frees the slot too.
    void closeConnectionsFrom(const std::string& address);

    // Connections refused at the trap's max_conns since start; 0 for an unknown port.
    uint64_t trapRefusals(const std::string& port) const;

    // Connections between accept and close, for tests and benchmarks.
    int64_t openConnections() const;
    // Connections holding a global slot.
    int64_t globalSlotsInUse() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Raises the soft open-file limit to the hard limit (and both toward 1 Mi when privileged).
void raiseOpenFileLimit();

}  // namespace vg
