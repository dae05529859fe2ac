#include "detect/event_pipeline.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstring>

#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "fingerprint/tls_fingerprint.hpp"
#include "util/ip.hpp"

namespace vg {

EventPipeline::EventPipeline(ConfigStore& config, const Clock& clock, Allowlist& allowlist,
                             FingerprintBlocklists& blocklists, BanEngine& bans, PipelineHooks hooks)
    : config_(config),
      clock_(clock),
      allowlist_(allowlist),
      blocklists_(blocklists),
      bans_(bans),
      hooks_(std::move(hooks)) {}

bool EventPipeline::offerEvent(Event e) {
    if (logChan_.tryPush(std::move(e))) return true;
    droppedTelemetry.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void EventPipeline::offerEvents(std::vector<Event>& events) {
    const size_t queued = logChan_.tryPushAll(events.begin(), events.end());
    if (queued < events.size()) droppedTelemetry.fetch_add(events.size() - queued, std::memory_order_relaxed);
    events.clear();
}

namespace {

// Bans are decided on the log worker, so a busy host must not keep it waiting for a core: an
// ordinary thread woken beside CPU-bound ones can wait out their whole time slice (several
// milliseconds). The lowest real-time priority puts it ahead of every ordinary thread. It runs
// only while producers hand it events, so it holds a core no longer than they keep it fed.
void raiseLogWorkerPriority() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); rc != 0)
        logf("[RUNTIME] Log worker keeps normal priority: {}", std::strerror(rc));
}

}  // namespace

void EventPipeline::startLogWorker(ShutdownSignal& shutdown) {
    logf("[RUNTIME] Log worker started");
    raiseLogWorkerPriority();
    // Closing the queue wakes the worker at once; events still queued are left unprocessed.
    shutdown.onTrigger([this] { logChan_.close(); });
    while (!shutdown.triggered()) {
        if (auto e = logChan_.popFor(std::chrono::seconds(1))) processEvent(*e);
    }
    logf("[RUNTIME] Log worker stopping");
}

void EventPipeline::processEvent(const Event& e) {
    if (allowlist_.isWhitelisted(e.attacker)) return;

    // A peer's report is its word, not our observation: it must not teach the detectors
    // anything (a later local ban would otherwise blocklist the fingerprints it named).
    if (!e.remoteReport) {
        if (!e.ja3.empty() || !e.ja4.empty()) {
            const std::string address = normalizeIPKey(e.attacker);
            if (!e.ja3.empty()) blocklists_.recordLastJA3(address, normalizeJA3Key(e.ja3));
            if (!e.ja4.empty()) blocklists_.recordLastJA4(address, normalizeJA4(e.ja4));
        }
        std::lock_guard lk(eventTypeMu);
        auto it = eventsByType.find(e.type);
        if (it == eventsByType.end()) {
            it = eventsByType.size() < kEventTypes ? eventsByType.emplace(e.type, 0).first
                                                   : eventsByType.try_emplace("other", 0).first;
        }
        ++it->second;
    }
    addEvent(e);
    if (hooks_.broadcastEvent) hooks_.broadcastEvent(e);
    if (!storeChan_.tryPush(e)) droppedDB.fetch_add(1, std::memory_order_relaxed);
    if (!e.remoteReport) analyzeEvent(e);
}

std::map<std::string, uint64_t> EventPipeline::eventCountsByType() const {
    std::lock_guard lk(eventTypeMu);
    return {eventsByType.begin(), eventsByType.end()};
}

void EventPipeline::startTelemetryMonitor(ShutdownSignal& shutdown) {
    logf("[RUNTIME] Telemetry monitor started");
    while (!shutdown.waitFor(std::chrono::seconds(10))) {
    }
}

}  // namespace vg
