// The ring-buffer reader: turns the kernel filter's records into events on the log queue.
#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "detect/event_pipeline.hpp"
#include "detect/kernel_record.hpp"
#include "detect/ringbuf_source.hpp"
#include "util/timefmt.hpp"

namespace vg {

void EventPipeline::signalRingbufStartup() {
    {
        std::lock_guard lk(ringbufStartMu_);
        ringbufStarted_ = true;
    }
    ringbufStartCv_.notify_all();
}

bool EventPipeline::waitForRingbufStartup(std::chrono::milliseconds timeout) {
    std::unique_lock lk(ringbufStartMu_);
    return ringbufStartCv_.wait_for(lk, timeout, [this] { return ringbufStarted_; });
}

void EventPipeline::startRingbufReader(RingbufSource* source, ShutdownSignal& shutdown) {
    if (source == nullptr) {
        logf("[RUNTIME] No ringbuf map available");
        signalRingbufStartup();
        return;
    }
    if (Status st = source->open(); !st) {
        logf("[RUNTIME] Failed to open ringbuf: {}", st.message());
        signalRingbufStartup();
        return;
    }
    shutdown.onTrigger([source] { source->close(); });

    logf("[RUNTIME] Ringbuf reader started");
    signalRingbufStartup();
    // The kernel already samples passed packets 1 in N (default 16); this reader applies
    // only the configured N, without a default of its own.
    const auto cfg = config_.get();
    PassSampler sampler(cfg->security.event_sample_n);
    const std::string node = cfg->node_name;

    // Event times have whole seconds: format each second once, not once per record (a
    // flood of drop records runs to hundreds of thousands per second).
    std::chrono::sys_seconds stampSecond{};
    std::string stamp;
    // Records are handed to the log worker in runs: one lock and one wake-up per run instead
    // of per record, so a flood does not make the worker (which preempts this thread) wake
    // for every single record. A run ends with each read or at kRunMax records.
    constexpr size_t kRunMax = 64;
    std::vector<Event> run;
    run.reserve(kRunMax);
    const auto onRecord = [&](std::span<const uint8_t> bytes) {
        auto rec = decodeKernelRecord(bytes);
        if (!rec) {
            ringbufLost.fetch_add(1, std::memory_order_relaxed);
            logf("[RUNTIME] Ringbuf decode error: {}", rec.message());
            return;
        }
        if (!sampler.keep(*rec)) return;
        const TimePoint now = clock_.now();
        if (const auto sec = std::chrono::floor<std::chrono::seconds>(now); sec != stampSecond || stamp.empty()) {
            stampSecond = sec;
            stamp = formatRFC3339Local(now);
        }
        run.push_back(kernelRecordToEvent(*rec, node, stamp));
        if (run.size() >= kRunMax) offerEvents(run);
    };
    for (;;) {
        Error err;
        const RingbufReadStatus st = source->read(onRecord, &err);
        if (!run.empty()) offerEvents(run);
        if (st == RingbufReadStatus::closed) break;
        if (st == RingbufReadStatus::failed) logf("[RUNTIME] Ringbuf read error: {}", err.msg);
    }
}

}  // namespace vg
