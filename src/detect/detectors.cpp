// The detectors of the event pipeline: which events deserve a ban, and for how long.
#include <algorithm>

#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "detect/event_pipeline.hpp"
#include "detect/periodic.hpp"
#include "util/ip.hpp"

namespace vg {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

// The duration of a detection: the rule's own in ENFORCE, 24 hours in LOCKDOWN. In TEST
// nothing is banned and the value is never used.
seconds detectionDuration(int mode, seconds enforceDuration) {
    // Only LOCKDOWN replaces the rule's duration, with a flat 24 hours. TEST, ENFORCE and any
    // other code pass enforceDuration through unchanged.
    return mode == kLockdownMode ? seconds(hours(24)) : enforceDuration;
}

// A configured window of zero or less falls back to 60 s. For example, scan_window_s = 0 gives a
// 60 s window.
seconds windowOf(int64_t configured) { return seconds(configured > 0 ? configured : 60); }

}  // namespace

void EventPipeline::analyzeEvent(const Event& e) {
    // Remote reports and allowlisted sources never reach any detector. The allowlist test repeats
    // processEvent's, so a direct call behaves the same way.
    if (e.remoteReport || allowlist_.isWhitelisted(e.attacker)) return;

    const auto cfg = config_.get();
    const int mode = bans_.mode().Mode();
    // Every ban from this method goes through this lambda. It attaches the event's target, service
    // and interface, adjusts the duration by mode in one place, and passes severity to policyBan
    // unchanged.
    auto ban = [&](int severity, const char* category, const char* reason, seconds enforceDuration) {
        bans_.policyBan(BanRequest{.ip = e.attacker,
                                   .target_ip = e.target_ip,
                                   .target = e.target,
                                   .service = e.service,
                                   .category = category,
                                   .reason = reason,
                                   .interface = e.interface,
                                   .duration = detectionDuration(mode, enforceDuration)},
                        severity);
    };

    // A target configured as a watchdog trap takes precedence over every other check. It bans at
    // severity 3 for 1 hour, and no scan or trap touch is recorded.
    if (auto trap = cfg->traps.find(e.target); trap != cfg->traps.end() && trap->second.watchdog) {
        ban(3, "WATCHDOG", "watchdog trap hit", hours(1));
        return;
    }
    // TRAP events ban only once recordTrapHit reports enough touches in its window. They are never
    // counted as scans or checked for entropy or fingerprints.
    if (e.type == "TRAP") {
        if (recordTrapHit(e.attacker)) ban(2, "TRAP_HIT", "honeypot trigger", hours(5));
        return;
    }

    // Every other event counts toward the port-scan detector first. A scan ban and a payload or
    // fingerprint ban can both result from the same event.
    recordScan(e.attacker, e.target);
    // These checks are ordered and exclusive: entropy above 4.5, then a JA4 match, then JA3. An
    // event therefore triggers at most one of these three bans.
    if (e.entropy > 4.5) {
        ban(1, "HIGH_ENTROPY", "payload anomaly", hours(5));
    } else if (!e.ja4.empty() && blocklists_.isJA4Blacklisted(e.ja4)) {
        logf("[JA4] matched ip={} ja4={}", e.attacker, e.ja4);
        ban(2, "JA4_MATCH", "blacklisted tls fingerprint", hours(5));
    } else if (!e.ja3.empty() && blocklists_.isJA3Blacklisted(e.ja3)) {
        logf("[JA3] matched ip={} ja3={}", e.attacker, e.ja3);
        ban(2, "JA3_MATCH", "legacy blacklisted tls fingerprint", hours(5));
    }
}

// The event's target is the port key. Distinct values seen within the window are counted per
// normalised address.
void EventPipeline::recordScan(std::string_view address, const std::string& port) {
    const std::string key = normalizeIPKey(address);
    // An address that is currently banned is skipped before the lock is taken, so its table stops
    // growing while the ban lasts.
    if (key.empty() || port.empty() || bans_.isCurrentlyBanned(key)) return;

    const auto cfg = config_.get();
    const seconds window = windowOf(cfg->security.scan_window_s);
    // A scan_ports of zero or less falls back to 10.
    const size_t threshold = cfg->security.scan_ports > 0 ? static_cast<size_t>(cfg->security.scan_ports) : 10;
    const TimePoint now = clock_.now();
    const TimePoint cutoff = now - window;

    std::lock_guard lk(scanMu);
    auto& ports = scanCounts.touch(key, now);
    ports[port] = now;
    // Entries older than the cutoff are dropped, but one exactly at the cutoff is kept. The port
    // just recorded always survives because it is stamped now.
    std::erase_if(ports, [&](const auto& kv) { return kv.second < cutoff; });
    // More than the threshold tells nothing more: keep the newest ones only.
    while (ports.size() > threshold)
        ports.erase(std::min_element(ports.begin(), ports.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; }));
    // The trim above keeps the size at most threshold, so the ban fires exactly when the size
    // equals it. With threshold 10, nine distinct ports return here and the tenth reaches the ban.
    if (ports.size() < threshold) return;

    // The ban goes to the normalised key, not the raw address, and names the configured bind
    // address as its target.
    const int mode = bans_.mode().Mode();
    // The table is kept: while the ban lasts the banned check above ignores the source.
    bans_.policyBan(BanRequest{.ip = key,
                               .target_ip = cfg->bind_ip,
                               .target = "multi-port",
                               .service = "tcp",
                               .category = "PORT_SCAN",
                               .reason = "multi-port scan",
                               .interface = "kernel",
                               .duration = detectionDuration(mode, hours(5))},
                    2);
}

// Returns true when the address has at least trap_ban_hits touches within the window, counting
// this one. With the default of 1, every touch returns true.
bool EventPipeline::recordTrapHit(std::string_view address) {
    const std::string key = normalizeIPKey(address);
    if (key.empty()) return false;

    const auto cfg = config_.get();
    const seconds window = windowOf(cfg->security.trap_ban_window_s);
    // A trap_ban_hits of zero or less falls back to 1.
    const size_t hits = cfg->security.trap_ban_hits > 0 ? static_cast<size_t>(cfg->security.trap_ban_hits) : 1;
    const TimePoint now = clock_.now();
    const TimePoint cutoff = now - window;

    std::lock_guard lk(trapMu);
    auto& touches = trapHitCounts.touch(key, now);
    // A touch exactly at the cutoff is dropped, because only strictly newer touches are kept. The
    // scan table, by contrast, keeps an entry equal to its cutoff.
    std::erase_if(touches, [&](TimePoint t) { return !(t > cutoff); });
    touches.push_back(now);
    // Only the newest `hits` touches can decide.
    if (touches.size() > hits) touches.erase(touches.begin(), touches.end() - static_cast<std::ptrdiff_t>(hits));
    return touches.size() >= hits;
}

// The windows are read from the current configuration on each pass, so a shortened window prunes
// more at the next run.
void EventPipeline::cleanupScanRecords() {
    const auto cfg = config_.get();
    const TimePoint now = clock_.now();
    {
        const TimePoint cutoff = now - windowOf(cfg->security.scan_window_s);
        std::lock_guard lk(scanMu);
        // Each port map is pruned in place, and the address is removed only when no port remains.
        // The second argument is ignored.
        scanCounts.eraseIf([&](std::map<std::string, TimePoint>& ports, TimePoint) {
            std::erase_if(ports, [&](const auto& kv) { return kv.second < cutoff; });
            return ports.empty();
        });
    }
    // Addresses that stopped touching traps would otherwise keep their lists for ever.
    const TimePoint cutoff = now - windowOf(cfg->security.trap_ban_window_s);
    std::lock_guard lk(trapMu);
    trapHitCounts.eraseIf([&](const std::vector<TimePoint>& touches, TimePoint) {
        // A trap list is removed only as a whole, once none of its touches is newer than the
        // cutoff. A list with a recent touch keeps its older entries until the next recordTrapHit
        // prunes them.
        return std::none_of(touches.begin(), touches.end(), [&](TimePoint t) { return t > cutoff; });
    });
}

size_t EventPipeline::scanRecordCount() {
    std::lock_guard lk(scanMu);
    return scanCounts.size();
}

size_t EventPipeline::trapRecordCount() {
    std::lock_guard lk(trapMu);
    return trapHitCounts.size();
}

void EventPipeline::startScanCleanup(ShutdownSignal& shutdown) {
    // Calls cleanupScanRecords every 5 minutes through runEvery until the shutdown signal.
    runEvery(shutdown, std::chrono::minutes(5), [this] { cleanupScanRecords(); });
}

}  // namespace vg
