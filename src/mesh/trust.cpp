/*
 * Turns ban and allow reports from mesh peers into trust scores, remote bans and allow overrides.
 * Each peer is keyed by its normalised address, and its record lives in an in-memory table under
 * trustMu. Changed records are queued in trustRows, and the row writer drains that queue into the
 * database off the report path. A report from a level-2 or level-3 peer bans at once. A report
 * from a level-1 peer waits in pendingByIP until two distinct identities above level 0 agree, or
 * until the cleanup expires it and penalises its sources. Allow reports take effect only from a
 * peer on the authoritative list.
 */
#include "mesh/trust.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "detect/periodic.hpp"
#include "fingerprint/tls_fingerprint.hpp"
#include "mesh/peers.hpp"
#include "net/url.hpp"
#include "store/database.hpp"
#include "util/ip.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg {

// Any number other than the three named constants, including out-of-range values, is shown as
// UNTRUSTED.
const char* trustLevelName(int level) {
    switch (level) {
        case kTrustAuthoritative: return "AUTHORITATIVE";
        case kTrustTrusted: return "TRUSTED";
        case kTrustFederated: return "FEDERATED";
        default: return "UNTRUSTED";
    }
}

std::string normalizePeerAddr(std::string_view peer) {
    std::string p = trimSpace(peer);
    if (p.empty()) return p;
    if (p.rfind("https://", 0) == 0) p.erase(0, 8);
    if (auto slash = p.find('/'); slash != std::string::npos) p.erase(slash);
    std::string port = "9000";
    if (auto hp = net::splitHostPort(p)) port = hp->second;
    const std::string host = peerHost(p);
    // An IPv6 peer is keyed bare, as the mesh reports it; brackets stay only around another port.
    if (host.find(':') != std::string::npos) return port.empty() || port == "9000" ? host : "[" + host + "]:" + port;
    return host + ":" + port;
}

std::string encodeTrustView(const TrustView& v) {
    JsonWriter w;
    w.beginObject()
        .field("peer", v.peer)
        .field("score", v.score)
        .field("level", v.level)
        .field("total", v.total)
        .field("valid", v.valid)
        .field("invalid", v.invalid)
        .field("last_report", v.last_report)
        .endObject();
    return w.take();
}

std::vector<std::string> mergePeers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto* list : {&a, &b})
        for (const auto& p : *list)
            if (seen.insert(p).second) out.push_back(p);
    return out;
}

TrustStore::TrustStore(ConfigStore& config, const EnforcementMode& mode, Database* db, TrustNodePort& node,
                       const Clock& clock)
    : config_(config), mode_(mode), db_(db), node_(node), clock_(clock) {}

// Blocks concurrent callers until the load finishes. A database row replaces any in-memory record
// with the same key that was created before the load.
void TrustStore::initTrustStore() {
    std::call_once(initOnce_, [this] {
        // With no database the once-flag is still consumed, so a later call never retries the
        // load.
        if (!db_) return;
        db_->loadPeerTrustFromDB([this](const PeerTrustRow& r) {
            std::lock_guard lk(trustMu);
            trustByPeer[r.peer] = PeerTrust{r.peer, r.score, r.total, r.valid, r.invalid, r.last_report};
        });
    });
}

void TrustStore::persistLocked(const PeerTrust& t) {
    // The overflow scratch record is not a real table entry, so it is never queued for the
    // database.
    if (!db_ || &t == &scratch_) return;
    bool wake = false;
    {
        std::lock_guard lk(trustRowMu);
        // The writer only sleeps on an empty queue; rows added while it writes wait for its
        // next look, so a burst of reports costs one wake-up, not one per report.
        wake = trustRows.empty();
        // Keyed by peer, so several updates before the next flush collapse into one write of the
        // newest version.
        trustRows[t.Peer] = t;
    }
    if (wake) trustRowCv.notify_one();
}

// The queue is swapped out under trustRowMu and written after that lock is released. Callers of
// persistLocked, which hold trustMu, therefore never wait on the database. trustRowApplyMu keeps
// an older batch from landing after a newer one.
void TrustStore::flushTrustRows() {
    if (!db_) return;
    std::lock_guard apply(trustRowApplyMu);
    std::map<std::string, PeerTrust> rows;
    {
        std::lock_guard lk(trustRowMu);
        rows.swap(trustRows);
    }
    for (const auto& [_, t] : rows)
        db_->persistPeerTrust(PeerTrustRow{t.Peer, t.Score, t.Total, t.Valid, t.Invalid, t.LastReport});
}

size_t TrustStore::pendingTrustRows() const {
    std::lock_guard lk(trustRowMu);
    return trustRows.size();
}

// The wait predicate also catches a notify sent before the wait began. On shutdown the loop keeps
// flushing until the queue is empty and only then returns.
void TrustStore::startTrustRowWriter(ShutdownSignal& shutdown) {
    shutdown.onTrigger([this] {
        {
            std::lock_guard lk(trustRowMu);
            trustRowStopping = true;
        }
        trustRowCv.notify_all();
    });
    for (;;) {
        {
            std::unique_lock lk(trustRowMu);
            trustRowCv.wait(lk, [this] { return trustRowStopping || !trustRows.empty(); });
            if (trustRowStopping && trustRows.empty()) return;
        }
        flushTrustRows();
    }
}

// A new peer starts at score 10 (level 0), or at 35 (level 1) when it is in the configured peer
// list. The returned reference is only valid while trustMu is held.
PeerTrust& TrustStore::recordLocked(const std::string& key) {
    auto it = trustByPeer.find(key);
    if (it != trustByPeer.end()) return it->second;
    double score = 10;
    for (const auto& p : config_.get()->mesh.peers)
        if (normalizePeerAddr(p) == key) {
            score = 35;
            break;
        }
    // An existing key was already returned above, so a full table blocks only new keys. The shared
    // scratch record is overwritten on every such call, and its changes are lost.
    if (trustByPeer.size() >= kMaxTrustRecords) {
        scratch_ = PeerTrust{key, score, 0, 0, 0, TimePoint{}};
        return scratch_;
    }
    auto& t = trustByPeer[key];
    t = PeerTrust{key, score, 0, 0, 0, TimePoint{}};
    persistLocked(t);
    return t;
}

// Returns a copy, so the caller can read it after the lock is released.
PeerTrust TrustStore::getOrCreateTrust(const std::string& peer) {
    const std::string key = normalizePeerAddr(peer);
    std::lock_guard lk(trustMu);
    return recordLocked(key);
}

bool TrustStore::isAuthoritativePeer(const std::string& peer) const {
    const std::string key = normalizePeerAddr(peer);
    if (key.empty()) return false;
    for (const auto& a : config_.get()->mesh.authoritative_peers)
        if (normalizePeerAddr(a) == key) return true;
    return false;
}

bool TrustStore::isLocalAuthoritative() const {
    auto cfg = config_.get();
    // Peers list this node by the address it heartbeats as, not by a wildcard it binds to.
    const std::string self = selfAddr(node_.advertisedAddr(), cfg->bind_ip, cfg->effectiveMeshPort());
    return isAuthoritativePeer(self) ||
           isAuthoritativePeer(net::joinHostPort(peerHost(self), std::to_string(cfg->effectiveMeshPort())));
}

// The list decides level 3 regardless of score. Otherwise, for example, a score of 49.9 is
// FEDERATED and 50 is TRUSTED.
int TrustStore::trustLevel(const PeerTrust& t) const {
    if (isAuthoritativePeer(t.Peer)) return kTrustAuthoritative;
    if (t.Score >= 50) return kTrustTrusted;
    if (t.Score >= 25) return kTrustFederated;
    return kTrustUntrusted;
}

// Exponential decay at 3% per day. After 10 idle days the factor is exp(-0.3), about 0.741, so a
// score of 60 falls to about 44.5, from TRUSTED to FEDERATED. A clock that moved backwards leaves
// the score unchanged.
void TrustStore::decayLocked(PeerTrust& t, TimePoint now) const {
    if (t.LastReport == TimePoint{}) return;
    const double days = std::chrono::duration<double>(now - t.LastReport).count() / 86400.0;
    if (days > 0) t.Score *= std::exp(-0.03 * days);
}

// Neutral 0.5 while no report is counted. Valid and Invalid are raised by validity updates, while
// Total is raised only by reports.
static double ratioOf(const PeerTrust& t) {
    return t.Total <= 0 ? 0.5 : static_cast<double>(t.Valid) / static_cast<double>(t.Total);
}

// Decay runs before the blend so idle time is charged first. Example: a fresh configured peer (35)
// reports within 100 ms. Total becomes 1 and the ratio is 0, so (0.8 × 35 + 0) × 1.1 = 30.8.
void TrustStore::updateTrustOnReport(const std::string& peer, double latencyFactor) {
    const std::string key = normalizePeerAddr(peer);
    const TimePoint now = clock_.now();
    std::lock_guard lk(trustMu);
    auto& t = recordLocked(key);
    decayLocked(t, now);
    t.Total += 1;
    t.Score = std::clamp((0.8 * t.Score + 0.2 * 100 * ratioOf(t)) * latencyFactor, 0.0, 100.0);
    t.LastReport = now;
    persistLocked(t);
}

// trustMu is taken per peer, so each peer's update is atomic but the list as a whole is not.
void TrustStore::updateTrustOnValidity(const std::vector<std::string>& peers, bool valid) {
    for (const auto& peer : peers) {
        const std::string key = normalizePeerAddr(peer);
        if (key.empty()) continue;  // a blank source is no peer to credit or blame
        const TimePoint now = clock_.now();
        std::lock_guard lk(trustMu);
        auto& t = recordLocked(key);
        decayLocked(t, now);
        (valid ? t.Valid : t.Invalid) += 1;
        // Example: score 28, Total 1 and Valid now 1 give a ratio of 1, so 0.8 × 28 + 20 = 42.4.
        // Total is left unchanged here.
        t.Score = std::clamp(0.8 * t.Score + 0.2 * 100 * ratioOf(t), 0.0, 100.0);
        t.LastReport = now;
        persistLocked(t);
    }
}

// Only the age of observedAt matters: at most 100 ms gives 1.1, more than 1 s gives 0.9, and
// anything in between gives 1.0.
double TrustStore::latencyScore(TimePoint observedAt) const {
    if (observedAt == kZeroTime) return 1.0;
    const TimePoint now = clock_.now();
    // A time the reporter puts in the future proves no speed.
    if (observedAt > now) return 1.0;
    const auto elapsed = now - observedAt;
    if (elapsed <= std::chrono::milliseconds(100)) return 1.1;
    if (elapsed > std::chrono::seconds(1)) return 0.9;
    return 1.0;
}

// Sources are copied under pendingMu and scored after it is released, so pendingMu and trustMu are
// never held together. Level-0 sources do not count. Two peer keys with the same certificate form
// one identity.
bool TrustStore::corroborated(const std::string& ip) {
    std::map<std::string, std::string> sources;  // peer key → identity
    {
        std::lock_guard lk(pendingMu);
        auto it = pendingByIP.find(ip);
        if (it == pendingByIP.end()) return false;
        for (const auto& [peer, _] : it->second.Sources) {
            auto cert = it->second.SourceCerts.find(peer);
            sources[peer] = cert != it->second.SourceCerts.end() && !cert->second.empty() ? "cert:" + cert->second
                                                                                           : "peer:" + peer;
        }
    }
    std::set<std::string> identities;
    for (const auto& [peer, identity] : sources)
        if (trustLevel(getOrCreateTrust(peer)) > kTrustUntrusted) identities.insert(identity);
    return identities.size() >= 2;
}

// Peers come in key order, not in arrival order.
std::vector<std::string> TrustStore::pendingPeers(const std::string& ip) const {
    std::lock_guard lk(pendingMu);
    std::vector<std::string> out;
    auto it = pendingByIP.find(ip);
    if (it != pendingByIP.end())
        for (const auto& [peer, _] : it->second.Sources) out.push_back(peer);
    return out;
}

std::optional<PendingBan> TrustStore::pendingFor(const std::string& ip) const {
    std::lock_guard lk(pendingMu);
    auto it = pendingByIP.find(ip);
    if (it == pendingByIP.end()) return std::nullopt;
    return it->second;
}

void TrustStore::removePending(const std::string& ip) {
    std::lock_guard lk(pendingMu);
    pendingByIP.erase(ip);
}

// The report is counted and scored before the peer's level is read, so this very report can carry
// the peer across a threshold. Level 2 and 3 ban at once, level 0 only logs, and level 1 waits for
// corroboration.
void TrustStore::handleRemoteReport(const std::string& rawPeer, const std::string& certFingerprint,
                                    TimePoint observedAt, const BanSignal& received) {
    initTrustStore();
    const std::string peer = normalizePeerAddr(rawPeer);
    const std::string ip = normalizeIPKey(received.ip);
    // An empty address key drops the report before any counter or score changes.
    if (ip.empty()) return;
    // What is kept of the report (pending entry, ban reason, logs) is cut like a payload.
    BanSignal signal = received;
    signal.reason = remoteText(received.reason);
    signal.ja4 = receivedJA4(received.ja4);
    meshThreats.fetch_add(1);
    updateTrustOnReport(peer, latencyScore(observedAt));
    const int level = trustLevel(getOrCreateTrust(peer));

    // Checked before any pending entry is made: a protected address is never banned, so
    // waiting for corroboration would only penalise the reporter when the entry expires.
    if (level > kTrustUntrusted && node_.isProtectedAddress(ip)) {
        logf("[MESH][BTL] remote ban refused for protected address peer={} ip={}", peer, ip);
        return;
    }

    if (level >= kTrustTrusted) {
        // The reporter comes first, followed by any level-1 sources already waiting for this
        // address, so all of them are credited if the ban applies.
        applyRemoteBan(ip, signal.reason, mergePeers({peer}, pendingPeers(ip)), signal.ja4, signal.ja3);
        removePending(ip);
        return;
    }
    if (level == kTrustUntrusted) {
        logf("[MESH][BTL] L0 observe only peer={} ip={}", peer, ip);
        return;
    }
    {
        std::lock_guard lk(pendingMu);
        // A full table refuses only new addresses; an existing entry still gains sources.
        if (!pendingByIP.contains(ip) && pendingByIP.size() >= kMaxPendingBans) {
            logf("[MESH][BTL] pending table full, report not kept peer={} ip={}", peer, ip);
            return;
        }
        auto [it, created] = pendingByIP.try_emplace(ip);
        PendingBan& p = it->second;
        // Reason and FirstSeen come from the first report only, so later sources never extend the
        // 600 s window. Later reports can only fill fingerprints that are still empty.
        if (created) {
            p.IP = ip;
            p.Reason = signal.reason;
            p.JA4 = signal.ja4;
            p.JA3 = signal.ja3;
            p.FirstSeen = clock_.now();
        }
        if (p.JA4.empty()) p.JA4 = signal.ja4;
        if (p.JA3.empty()) p.JA3 = signal.ja3;
        p.Sources[peer] = clock_.now();
        // A later report from the same peer key replaces its time and certificate.
        p.SourceCerts[peer] = certFingerprint;
    }
    if (!corroborated(ip)) return;
    std::string ja4 = signal.ja4, ja3 = signal.ja3;
    // If another thread removed the entry in the meantime, this report's own fingerprints are
    // used.
    if (auto p = pendingFor(ip)) {
        ja4 = p->JA4;
        ja3 = p->JA3;
    }
    // The pending entry is removed whatever the outcome, so a refused ban does not expire later
    // and penalise its sources.
    applyRemoteBan(ip, signal.reason, pendingPeers(ip), ja4, ja3);
    removePending(ip);
}

// Test mode gives 60 s, enforce 5 h, lockdown 24 h, and any other mode 300 s.
std::chrono::seconds TrustStore::modeBanTTL() const {
    switch (mode_.Mode()) {
        case kTestMode: return std::chrono::seconds(60);
        case kEnforceMode: return std::chrono::hours(5);
        case kLockdownMode: return std::chrono::hours(24);
        default: return std::chrono::seconds(300);
    }
}

bool TrustStore::applyRemoteBan(const std::string& ip, const std::string& reason,
                                const std::vector<std::string>& peers, const std::string& ja4,
                                const std::string& ja3) {
    return applyRemoteBanWithTTL(ip, reason, peers, ja4, ja3, modeBanTTL(), "REMOTE_MESH");
}

// A TTL of zero or less falls back to the mode's TTL. Peer keys are normalised, and blank ones are
// dropped before they reach the node. The set also removes duplicates.
bool TrustStore::applyRemoteBanWithTTL(const std::string& rawIp, const std::string& reason,
                                       const std::vector<std::string>& peers, const std::string& ja4,
                                       const std::string& ja3, std::chrono::seconds ttl,
                                       const std::string& category) {
    const std::string ip = normalizeIPKey(rawIp);
    if (ip.empty()) return false;
    if (ttl <= std::chrono::seconds(0)) ttl = modeBanTTL();
    RemoteBanRequest req{.ip = ip,
                         .ttl = ttl,
                         .sources = {},
                         .meta = BanMeta{normalizeJA4(ja4), normalizeJA3Key(ja3), reason, category},
                         .origin = RemoteBanOrigin::Mesh};
    for (const auto& p : peers)
        if (auto k = normalizePeerAddr(p); !k.empty()) req.sources.insert(std::move(k));
    const RemoteBanOutcome outcome = node_.applyRemoteBan(req);
    // The address and reason came from a peer: never let a control byte into the log.
    const std::string shownIP = remoteText(ip), shownReason = remoteText(reason);
    switch (outcome) {
        case RemoteBanOutcome::Applied:
            // Only a ban in force proves its sources right.
            updateTrustOnValidity(peers, true);
            logf("[MESH][BTL] remote ban applied ip={} reason={}", shownIP, shownReason);
            return true;
        case RemoteBanOutcome::Protected:
            logf("[MESH][BTL] remote ban refused for protected address ip={}", shownIP);
            return false;
        case RemoteBanOutcome::NotAnAddress:
            logf("[MESH][BTL] remote ban refused, not a single address ip={}", shownIP);
            return false;
        case RemoteBanOutcome::QuotaFull:
            logf("[MESH][BTL] remote ban refused, remote bans hold their share of the ban map ip={}", shownIP);
            return false;
    }
    // Reached only for an outcome value that none of the cases name.
    return false;
}

// The reporter is scored even when its allow is ignored. Level 3 requires the authoritative list,
// so a high score alone never honours an allow.
void TrustStore::handleRemoteAllowReport(const std::string& rawPeer, const std::string& rawIp,
                                         const std::string& reason, TimePoint observedAt,
                                         std::chrono::seconds ttl) {
    initTrustStore();
    const std::string peer = normalizePeerAddr(rawPeer);
    const std::string ip = normalizeIPKey(rawIp);
    if (ip.empty()) return;
    updateTrustOnReport(peer, latencyScore(observedAt));
    if (trustLevel(getOrCreateTrust(peer)) == kTrustAuthoritative) {
        node_.allowIP(ip, reason, ttl);
        updateTrustOnValidity({peer}, true);
        return;
    }
    logf("[MESH][BTL] ignore allow from non-authoritative peer={} ip={}", peer, remoteText(ip));
}

void TrustStore::startTrustCleanup(const ShutdownSignal& shutdown) {
    runEvery(shutdown, std::chrono::seconds(60), [this] { expirePending(); });
}

// Expiry is measured from FirstSeen. A peer that is a source of several expired entries appears
// once per entry in losers and is penalised that many times. The penalties run after pendingMu is
// released.
void TrustStore::expirePending() {
    std::vector<std::string> losers;
    const TimePoint cutoff = clock_.now() - kCorroborationWindow;
    {
        std::lock_guard lk(pendingMu);
        for (auto it = pendingByIP.begin(); it != pendingByIP.end();) {
            if (it->second.FirstSeen < cutoff) {
                for (const auto& [peer, _] : it->second.Sources) losers.push_back(peer);
                it = pendingByIP.erase(it);
            } else {
                ++it;
            }
        }
    }
    updateTrustOnValidity(losers, false);
}

// Seeding first lists configured and live peers even if they never reported, and each seeded peer
// gets a record that is also queued for the database.
std::vector<TrustView> TrustStore::trustSnapshot() {
    initTrustStore();
    seedTrustPeers();
    std::vector<TrustView> out;
    std::lock_guard lk(trustMu);
    for (const auto& [_, t] : trustByPeer) {
        TrustView v{t.Peer, t.Score, trustLevelName(trustLevel(t)), t.Total, t.Valid, t.Invalid, ""};
        if (t.LastReport != TimePoint{}) v.last_report = formatRFC3339Local(t.LastReport);
        out.push_back(std::move(v));
    }
    return out;
}

void TrustStore::seedTrustPeers() {
    for (const auto& p : config_.get()->mesh.peers)
        if (!trimSpace(p).empty()) getOrCreateTrust(p);
    // Skipping blank entries avoids creating a record under the empty key, which is what
    // normalisation returns for them.
    for (const auto& p : node_.activeMeshPeers())
        if (!trimSpace(p).empty()) getOrCreateTrust(p);
}

// Level 3 sets score 100, but trustLevel reports AUTHORITATIVE only for listed peers, so an
// unlisted peer shows TRUSTED. LastReport is set to now, so decay restarts from this moment even
// for an out-of-range level.
void TrustStore::setTrustLevel(const std::string& peer, int level) {
    const std::string key = normalizePeerAddr(peer);
    if (key.empty()) return;
    static constexpr double kScores[] = {0, 30, 60, 100};
    std::lock_guard lk(trustMu);
    auto& t = recordLocked(key);
    if (level >= 0 && level <= 3) t.Score = kScores[level];
    t.LastReport = clock_.now();
    persistLocked(t);
}

// The key is stored normalised. A blank or already listed peer returns true without saving.
bool TrustStore::addAuthoritativePeer(const std::string& peer) {
    const std::string key = normalizePeerAddr(peer);
    if (key.empty() || isAuthoritativePeer(key)) return true;
    config_.update([&](Config& c) { c.mesh.authoritative_peers.push_back(key); });
    return node_.saveConfig();
}

// Every listed spelling that normalises to the key is removed. With nothing removed, no save
// happens and the result is true.
bool TrustStore::removeAuthoritativePeer(const std::string& peer) {
    const std::string key = normalizePeerAddr(peer);
    if (key.empty() || config_.get()->mesh.authoritative_peers.empty()) return true;
    // Heartbeats of listed foreign-cluster peers land here every 10 s: write only a change.
    bool removed = false;
    config_.update([&](Config& c) {
        auto& list = c.mesh.authoritative_peers;
        removed = std::erase_if(list, [&](const std::string& a) { return normalizePeerAddr(a) == key; }) > 0;
    });
    return !removed || node_.saveConfig();
}

// Besides the record, the peer is dropped as a source from every pending entry, and entries left
// with no source are deleted. The two locks are taken one after the other, never together.
void TrustStore::removeTrust(const std::string& peer) {
    const std::string key = normalizePeerAddr(peer);
    if (key.empty()) return;
    {
        std::lock_guard lk(trustMu);
        trustByPeer.erase(key);
    }
    {
        std::lock_guard pending(pendingMu);
        for (auto& [_, p] : pendingByIP) {
            p.Sources.erase(key);
            p.SourceCerts.erase(key);
        }
        std::erase_if(pendingByIP, [](const auto& e) { return e.second.Sources.empty(); });
    }
    if (!db_) return;
    // Under the writer's lock, so a queued version of the record cannot land after the delete.
    std::lock_guard apply(trustRowApplyMu);
    {
        std::lock_guard lk(trustRowMu);
        trustRows.erase(key);
    }
    db_->deletePeerTrust(key);
}

size_t TrustStore::trustRecordCount() const {
    std::lock_guard lk(trustMu);
    return trustByPeer.size();
}

size_t TrustStore::pendingCount() const {
    std::lock_guard lk(pendingMu);
    return pendingByIP.size();
}

}  // namespace vg
