/*
 * Holds the ban table (address to expiry) under banMutex, per-address metadata under banMetaMu,
 * and a cache of peer-reported bans with their sources under remoteBanMu. Local bans go from
 * policyBan to triggerBan, which records the expiry and queues the database row under the lock,
 * then writes the kernel through banInKernel, which settles the result against the table under the
 * lock again. Peer bans go through applyRemoteBan, which counts the entries it owns per address
 * family against remoteBanQuota and never shortens an expiry. banMetaMu is taken inside banMutex
 * or remoteBanMu, never the other way round.
 */
#include "detect/ban_engine.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "detect/periodic.hpp"
#include "util/ip.hpp"
#include "util/text.hpp"

namespace vg {

namespace {
// Initial reserve for the hash maps, so the first few thousand bans cause no rehash.
constexpr size_t kInitialCapacity = 4096;
// Length limit passed to sanitizePayload for reason and peer text in log lines and mesh signal
// payloads.
constexpr int kSignalPayloadMax = 200;
// Minimum gap between two kernel-failure or quota log lines; events in between are summed into the
// next line.
constexpr std::chrono::seconds kReportEvery{60};
// Own interface addresses are listed again at most once per second.
constexpr std::chrono::seconds kOwnAddressesFresh{1};
// Used when an allow override arrives with a ttl of zero or less.
constexpr std::chrono::hours kDefaultAllowTTL{24};

bool isLoopback(const IPAddr& a) {
    static constexpr std::array<uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.v6 ? a.bytes == kV6Loopback : a.bytes[0] == 127;
}

// True only for text that parses as IPv6; anything else is counted against the IPv4 quota.
bool isV6Key(const std::string& key) {
    auto ip = parseIP(key);
    return ip && ip->v6;
}

// Peer- and feed-supplied text on its way into a log line.
std::string logText(std::string_view s) { return sanitizePayload(s, kSignalPayloadMax); }
}  // namespace

// The first call always reports. Later calls within 60 seconds only add n, and the next call after
// that returns the whole sum and resets it. For example, one failure each at 0 s, 10 s, 30 s and
// 70 s reports 1 at 0 s, nothing at 10 s or 30 s, then 3 at 70 s.
std::optional<uint64_t> BanEngine::ReportLimiter::take(TimePoint now, uint64_t n) {
    std::lock_guard lk(mu);
    pending += n;
    // A clock set back counts as a minute gone, so the lines never stop.
    if (reported && now >= last && now - last < kReportEvery) return std::nullopt;
    reported = true;
    last = now;
    return std::exchange(pending, 0);
}

BanEngine::BanEngine(ConfigStore& config, const Clock& clock, EnforcementMode& mode, Allowlist& allowlist,
                     FingerprintBlocklists& blocklists, KernelBanMaps& kernel, BanStore& store, BanHooks hooks)
    : config_(config),
      clock_(clock),
      mode_(mode),
      allowlist_(allowlist),
      blocklists_(blocklists),
      kernel_(kernel),
      store_(store),
      hooks_(std::move(hooks)) {
    banMeta.reserve(kInitialCapacity);
    remoteBanCache.reserve(kInitialCapacity);
    remoteBanSources.reserve(kInitialCapacity);
}

// Whitelisted and own addresses are neither counted nor banned; any other address is counted as a
// local threat even when the mode does not enforce this severity.
void BanEngine::policyBan(const BanRequest& req, int severity) {
    if (allowlist_.isWhitelisted(req.ip) || isOwnAddress(normalizeIPKey(req.ip))) return;
    localThreats.fetch_add(1, std::memory_order_relaxed);
    if (mode_.shouldEnforce(severity)) triggerBan(req);
}

void BanEngine::triggerBan(const BanRequest& req) {
    const std::string address = normalizeIPKey(req.ip);
    // Checked again on the normalised key, because triggerBan is also called directly and not only
    // through policyBan.
    if (address.empty() || allowlist_.isWhitelisted(address) || isOwnAddress(address)) return;
    const auto decided = std::chrono::steady_clock::now();

    const BanTime expiry = addClamped(banNow(clock_), req.duration);
    {
        // The row is queued with the table change so the database sees bans, releases and
        // expiries of one address in the table's order; the write itself happens elsewhere.
        std::lock_guard lk(banMutex);
        banExpirations[address] = expiry;
        forgetEntryLocked(address);  // a local ban takes over a remote entry (and rewrites the kernel)
        store_.persistBan(address, expiry);
    }

    // The metadata starts without fingerprints; the last JA4 and JA3 seen for the address, if any,
    // are blocklisted for the same duration and recorded.
    BanMeta meta{.ja4 = "", .ja3 = "", .reason = req.reason, .category = req.category};
    if (std::string ja4 = blocklists_.lastJA4ForIP(address); !ja4.empty()) {
        blocklists_.addJA4Blacklist(ja4, req.duration);
        meta.ja4 = std::move(ja4);
    }
    if (std::string ja3 = blocklists_.lastJA3ForIP(address); !ja3.empty()) {
        blocklists_.addJA3Blacklist(ja3, req.duration);
        meta.ja3 = std::move(ja3);
    }
    {
        std::lock_guard lk(banMetaMu);
        banMeta[address] = meta;
    }

    // Written after banMutex is released; banInKernel settles any release or sweep that ran in
    // between.
    banInKernel(address);
    // Time from the decision to the kernel write, reported per category to the observer.
    const auto toKernel = std::chrono::steady_clock::now() - decided;
    {
        std::lock_guard lk(banCountMu);
        ++bansApplied[meta.category];
    }
    if (observer_) observer_->banApplied(meta.category, toKernel);

    if (!meta.ja4.empty()) {
        logf("[BAN] {} blocked ({}) reason={} ja4={} ja3={}", address, meta.category, meta.reason, meta.ja4,
             meta.ja3);
    } else if (!meta.ja3.empty()) {
        logf("[BAN] {} blocked ({}) reason={} ja3={}", address, meta.category, meta.reason, meta.ja3);
    } else {
        logf("[BAN] {} blocked ({}) reason={}", address, meta.category, meta.reason);
    }

    // Hooks run in this order: broadcast, banApplied, then sharing with the mesh and the exchange.
    if (hooks_.broadcastBans) hooks_.broadcastBans();
    if (hooks_.banApplied) hooks_.banApplied(address);
    shareBan(req, address, meta);
}

void BanEngine::banInKernel(const std::string& key) {
    // A failed write leaves the ban in the table and marks it in notInKernel_, where
    // bansNotInKernel and reapplyBansToKernel see it.
    const Status written = kernel_.banIP(key);
    {
        // The write runs without banMutex, so a release or the sweep may have taken the
        // address out of the table (and the kernel) before it landed. Settle it under the
        // lock: their kernel deletes run under it too, and a renewal meanwhile writes again.
        std::lock_guard lk(banMutex);
        if (!banExpirations.contains(key)) {
            kernel_.unbanIP(key);
            return;
        }
        if (written)
            notInKernel_.erase(key);
        else
            notInKernel_.insert(key);
    }
    if (!written) reportKernelFailure(key, written.message(), 1);
}

// The failure counter always grows by n; the log line appears only when the limiter lets it
// through, carrying the count since the last line.
void BanEngine::reportKernelFailure(const std::string& key, const std::string& why, uint64_t n) {
    kernelFailures_.fetch_add(n, std::memory_order_relaxed);
    if (auto count = kernelReport_.take(banNow(clock_), n))
        logf("[BAN] kernel ban map write failed for {}: {} ({} failed since the last report; the ban stays in the "
             "table)",
             key, why, *count);
}

// Caller holds banMutex. Clears the kernel-failure mark and, when the key was owned by a remote
// ban, lowers that family's quota count, never below zero.
void BanEngine::forgetEntryLocked(const std::string& key) {
    notInKernel_.erase(key);
    if (remoteEntries_.erase(key) == 0) return;
    size_t& used = isV6Key(key) ? remoteV6_ : remoteV4_;
    if (used > 0) --used;
}

// Bumps the refusal counter for why and returns why unchanged, so callers can return the call
// directly; Applied counts nothing.
RemoteBanOutcome BanEngine::refuseRemote(RemoteBanOutcome why, const std::string& key) {
    switch (why) {
        case RemoteBanOutcome::NotAnAddress: refusedNotAddress_.fetch_add(1, std::memory_order_relaxed); break;
        case RemoteBanOutcome::Protected: refusedProtected_.fetch_add(1, std::memory_order_relaxed); break;
        case RemoteBanOutcome::QuotaFull:
            refusedQuota_.fetch_add(1, std::memory_order_relaxed);
            if (auto count = quotaReport_.take(banNow(clock_), 1))
                logf("[BAN] remote ban refused for {}: remote bans hold their share ({}) of the {} ban map ({} "
                     "refused since the last report)",
                     key, remoteBanQuota(), isV6Key(key) ? "IPv6" : "IPv4", *count);
            break;
        case RemoteBanOutcome::Applied: break;
    }
    return why;
}

RemoteBanOutcome BanEngine::applyRemoteBan(const RemoteBanRequest& req) {
    const std::string key = singleAddressKey(req.ip);
    if (key.empty()) return refuseRemote(RemoteBanOutcome::NotAnAddress, key);
    if (isProtectedAddress(key)) return refuseRemote(RemoteBanOutcome::Protected, key);
    // A ttl of zero or less falls back to the default duration of the current enforcement mode.
    const std::chrono::seconds ttl =
        req.ttl > std::chrono::seconds(0) ? req.ttl : modeDefaultDuration(mode_.Mode());
    const BanTime expiry = addClamped(banNow(clock_), ttl);
    const bool v6 = isV6Key(key);

    bool remoteOwned = false;
    {
        std::lock_guard lk(banMutex);
        // An allow override made since the check above takes the address out of the tables
        // after setting itself: seen here, the ban must not go back in.
        if (allowlist_.hasRemoteAllow(key)) return refuseRemote(RemoteBanOutcome::Protected, key);
        auto it = banExpirations.find(key);
        if (it == banExpirations.end()) {
            // The quota applies only to new entries. With the IPv4 count already at the quota, a
            // new IPv4 address is refused, while a renewal of an address already in the table
            // still goes through.
            size_t& used = v6 ? remoteV6_ : remoteV4_;
            if (used >= remoteBanQuota()) {
                // Logging takes no lock of ours, so it may run here.
                return refuseRemote(RemoteBanOutcome::QuotaFull, key);
            }
            banExpirations.emplace(key, expiry);
            remoteEntries_.insert(key);
            ++used;
            remoteOwned = true;
        } else {
            // Already in the table (and the kernel): never shortened, and a local ban stays local.
            remoteOwned = remoteEntries_.contains(key);
            // Only lengthens: a stored expiry later than the requested one is kept.
            if (it->second < expiry) it->second = expiry;
        }
    }
    {
        std::lock_guard lk(remoteBanMu);
        // The same re-check for the remote cache, which the override empties before the table.
        if (!allowlist_.hasRemoteAllow(key)) {
            // The cache keeps the later of the two expiries; a non-empty source set replaces the
            // previous one.
            BanTime& cached = remoteBanCache[key];
            if (cached < expiry) cached = expiry;
            if (!req.sources.empty()) remoteBanSources[key] = req.sources;
        }
    }
    // Metadata is written only when the table entry is remote-owned, so a local ban keeps its own
    // reason.
    if (remoteOwned) {
        std::lock_guard lk(banMetaMu);
        banMeta[key] = req.meta;
    }
    if (!req.meta.ja4.empty()) blocklists_.addJA4Blacklist(req.meta.ja4, ttl);
    if (!req.meta.ja3.empty()) blocklists_.addJA3Blacklist(req.meta.ja3, ttl);
    // The kernel is written even for an existing entry; banInKernel settles it against the table.
    banInKernel(key);
    if (hooks_.broadcastBans) hooks_.broadcastBans();
    return RemoteBanOutcome::Applied;
}

std::optional<BanEngine::AllowOverride> BanEngine::applyAllowOverride(const std::string& ip, const std::string& reason,
                                                                      std::chrono::seconds ttl) {
    // Reduced to a single-address key; otherwise the log line tells an empty input from one that
    // is not a single address.
    const std::string key = singleAddressKey(ip);
    if (key.empty()) {
        if (trimSpace(normalizeIPKey(ip)).empty())
            logf("[MESH][BTL] allow override ignored (empty ip)");
        else
            logf("[MESH][BTL] allow override ignored (not a single address) ip={}", logText(ip));
        return std::nullopt;
    }
    if (ttl <= std::chrono::seconds(0)) ttl = kDefaultAllowTTL;
    // Before the tables are emptied, so that a remote ban racing this sees the override.
    allowlist_.setRemoteAllow(key, addClamped(banNow(clock_), ttl));
    eraseRemoteBan(key);
    const bool removed = releaseBan(key);  // kernel, database, consoles
    logf("[MESH][BTL] allow override applied ip={} reason={} removed_from_memory={}", key, logText(reason), removed);
    return AllowOverride{key, ttl, removed};
}

// Whitelisted addresses and this host's own addresses, including loopback.
bool BanEngine::isProtectedAddress(std::string_view address) {
    const std::string key = normalizeIPKey(address);
    return allowlist_.isWhitelisted(key) || isOwnAddress(key);
}

// Loopback is answered without listing interfaces. Otherwise the cached set of normalised
// interface addresses is used while it is under a second old; a clock set back forces a fresh
// listing.
bool BanEngine::isOwnAddress(const std::string& key) {
    const auto ip = parseIP(key);
    if (!ip) return false;
    if (isLoopback(*ip)) return true;
    const TimePoint now = banNow(clock_);
    {
        std::lock_guard lk(ownMu_);
        if (ownRead_ && now >= ownReadAt_ && now - ownReadAt_ < kOwnAddressesFresh) return ownKeys_.contains(key);
    }
    // Listed without the lock held; a concurrent refresh just does the same work.
    std::set<std::string> keys;
    for (const auto& own : kernel_.localIfaceIPs())
        if (std::string k = normalizeIPKey(own); !k.empty()) keys.insert(std::move(k));
    const bool own = keys.contains(key);
    std::lock_guard lk(ownMu_);
    ownKeys_ = std::move(keys);
    ownReadAt_ = now;
    ownRead_ = true;
    return own;
}

// Read under banMutex because forgetEntryLocked and applyRemoteBan change these counts under it.
size_t BanEngine::remoteKernelEntries(bool v6) const {
    std::lock_guard lk(banMutex);
    return v6 ? remoteV6_ : remoteV4_;
}

// The three atomics are read one after another, so the values may come from slightly different
// moments.
std::map<std::string, uint64_t> BanEngine::remoteBansRefused() const {
    return {{remoteBanOutcomeName(RemoteBanOutcome::NotAnAddress), refusedNotAddress_.load()},
            {remoteBanOutcomeName(RemoteBanOutcome::Protected), refusedProtected_.load()},
            {remoteBanOutcomeName(RemoteBanOutcome::QuotaFull), refusedQuota_.load()}};
}

std::set<std::string> BanEngine::bansNotInKernel() const {
    std::lock_guard lk(banMutex);
    return notInKernel_;
}

size_t BanEngine::activeBanCount() const {
    std::lock_guard lk(banMutex);
    return banExpirations.size();
}

size_t BanEngine::activeRemoteBanCount() const {
    std::lock_guard lk(remoteBanMu);
    return remoteBanCache.size();
}

std::map<std::string, uint64_t> BanEngine::bansAppliedByCategory() const {
    std::lock_guard lk(banCountMu);
    return bansApplied;
}

void BanEngine::shareBan(const BanRequest& req, const std::string& address, const BanMeta& meta) {
    BanSignalFacts signal{
        .ip = address,
        .reason = meta.reason,
        .ja4 = meta.ja4,
        .ja3 = meta.ja3,
        .target_ip = req.target_ip,
        .target = req.target,
        .service = req.service,
        .category = meta.category,
        .interface = req.interface,
        .event_type = "MESH_INTEL",
        .payload = sanitizePayload(meta.reason, kSignalPayloadMax),
    };
    Status shared;
    if (hooks_.shareBanWithMesh) {
        shared = hooks_.shareBanWithMesh(signal);
    } else if (!config_.get()->trusted_mesh_network_enabled) {
        shared = Error{"sharing disabled"};
    }
    if (!shared) {
        // A ban the trusted network may not see must not reach the exchange either.
        logf("[MESH] Skipping trusted network publish ip={} err={}", address, shared.message());
        return;
    }
    if (hooks_.publishCorvaneBan) {
        hooks_.publishCorvaneBan(ExchangeBanFacts{
            .ip = address,
            .target_ip = req.target_ip,
            .target = req.target,
            .service = req.service,
            .duration = req.duration,
            .category = meta.category,
            .reason = meta.reason,
            .meta = meta,
        });
    }
}

// Removes every table entry whose normalised form matches. The kernel and store calls receive the
// caller's text as given, and they run even when nothing was in the table. The return value tells
// only whether a table entry went.
bool BanEngine::releaseBan(std::string_view address) {
    const std::string key = normalizeIPKey(address);
    if (key.empty()) return false;
    bool removed = false;
    {
        std::lock_guard lk(banMutex);
        removed = eraseBanLocked(key);
        const std::string given(address);
        kernel_.unbanIP(given);
        store_.removeBan(given);
    }
    if (hooks_.broadcastBans) hooks_.broadcastBans();
    return removed;
}

// Never shortens: with 12:00 stored and 11:00 wanted, 12:00 is persisted and returned. The address
// is used as given, without normalising, and a remote-owned entry becomes local.
BanTime BanEngine::extendBan(const std::string& address, BanTime wanted) {
    BanTime result = wanted;
    {
        std::lock_guard lk(banMutex);
        auto it = banExpirations.find(address);
        if (it != banExpirations.end() && it->second > wanted) result = it->second;
        banExpirations[address] = result;
        // The operator's ban now; its kernel mark stays (the extension does not write the kernel).
        if (remoteEntries_.erase(address) > 0) {
            size_t& used = isV6Key(address) ? remoteV6_ : remoteV4_;
            if (used > 0) --used;
        }
        store_.persistBan(address, result);
    }
    if (hooks_.broadcastBans) hooks_.broadcastBans();
    return result;
}

size_t BanEngine::banCount() const {
    std::lock_guard lk(banMutex);
    return banExpirations.size();
}

size_t BanEngine::remoteBanCount() const {
    std::lock_guard lk(remoteBanMu);
    return remoteBanCache.size();
}

// Entries whose key sanitizeIPStr empties are erased from the table as well. The result is keyed
// by the sanitised form, and keep filters it when given.
std::map<std::string, BanTime> BanEngine::consoleBanList(const std::function<bool(const std::string&)>& keep) {
    std::map<std::string, BanTime> out;
    std::lock_guard lk(banMutex);
    for (auto it = banExpirations.begin(); it != banExpirations.end();) {
        std::string key = sanitizeIPStr(it->first);
        if (key.empty()) {
            forgetEntryLocked(it->first);
            it = banExpirations.erase(it);
            continue;
        }
        if (!keep || keep(key)) out[key] = it->second;
        ++it;
    }
    return out;
}

// Banned only while now is strictly before the expiry; an expired entry still waiting for the
// sweep reports false.
bool BanEngine::isCurrentlyBanned(std::string_view address) const {
    const std::string key = normalizeIPKey(address);
    if (key.empty()) return false;
    const BanTime now = banNow(clock_);
    std::lock_guard lk(banMutex);
    auto it = banExpirations.find(key);
    return it != banExpirations.end() && now < it->second;
}

// An unexpired mesh ban with sources wins: "mesh:" followed by the sorted console forms joined by
// '|'. For example, forms "b" and "a" give "mesh:a|b". Otherwise an unexpired table entry gives
// "local", and anything else gives "".
std::string BanEngine::banSourceForIP(std::string_view address) const {
    const std::string key = normalizeIPKey(address);
    if (key.empty()) return "";
    const BanTime now = banNow(clock_);
    std::vector<std::string> peers;
    {
        std::lock_guard lk(remoteBanMu);
        auto it = remoteBanCache.find(key);
        auto src = remoteBanSources.find(key);
        if (it != remoteBanCache.end() && it->second > now && src != remoteBanSources.end()) {
            peers.assign(src->second.begin(), src->second.end());
        }
    }
    // Console forms are computed outside remoteBanMu: the mapping may take other locks.
    std::vector<std::string> forms;
    for (const auto& p : peers) {
        std::string f = peerUIForm_ ? peerUIForm_(p) : p;
        if (!f.empty()) forms.push_back(std::move(f));
    }
    if (!forms.empty()) {
        std::sort(forms.begin(), forms.end());
        std::string out = "mesh:";
        for (size_t i = 0; i < forms.size(); ++i) {
            if (i) out += '|';
            out += forms[i];
        }
        return out;
    }
    std::lock_guard lk(banMutex);
    auto it = banExpirations.find(key);
    if (it != banExpirations.end() && it->second > now) return "local";
    return "";
}

// Changes the table only: no store or kernel write, and the entry becomes local.
void BanEngine::setBanExpiry(const std::string& address, BanTime expiry) {
    std::lock_guard lk(banMutex);
    banExpirations[address] = expiry;
    forgetEntryLocked(address);
}

void BanEngine::setBanMeta(const std::string& address, const BanMeta& meta) {
    std::lock_guard lk(banMetaMu);
    banMeta[address] = meta;
}

std::optional<BanMeta> BanEngine::banMetaFor(const std::string& address) const {
    std::lock_guard lk(banMetaMu);
    auto it = banMeta.find(address);
    if (it == banMeta.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, BanTime> BanEngine::banSnapshot() const {
    std::lock_guard lk(banMutex);
    return banExpirations;
}

std::map<std::string, BanMeta> BanEngine::banMetaSnapshot() const {
    std::lock_guard lk(banMetaMu);
    return {banMeta.begin(), banMeta.end()};
}

bool BanEngine::eraseBan(std::string_view address) {
    const std::string key = normalizeIPKey(address);
    if (key.empty()) return false;
    std::lock_guard lk(banMutex);
    return eraseBanLocked(key);
}

// Caller holds banMutex. Matching by normalised form removes every differently written key for the
// same address, along with its metadata.
bool BanEngine::eraseBanLocked(const std::string& key) {
    const size_t n = std::erase_if(banExpirations, [&](const auto& kv) {
        if (normalizeIPKey(kv.first) != key) return false;
        forgetEntryLocked(kv.first);
        return true;
    });
    std::lock_guard mk(banMetaMu);
    std::erase_if(banMeta, [&](const auto& kv) { return normalizeIPKey(kv.first) == key; });
    return n > 0;
}

// Writes every table entry to the kernel under the lock; failures are summed into one report that
// names the first.
void BanEngine::reapplyBansToKernel() {
    uint64_t failed = 0;
    std::string firstKey, firstWhy;
    {
        std::lock_guard lk(banMutex);
        for (const auto& [address, expiry] : banExpirations) {
            const Status st = kernel_.banIP(address);
            if (st) {
                notInKernel_.erase(address);
                continue;
            }
            notInKernel_.insert(address);
            if (failed++ == 0) {
                firstKey = address;
                firstWhy = st.message();
            }
        }
    }
    if (failed > 0) reportKernelFailure(firstKey, firstWhy, failed);
}

// Matches by normalised form; the second pass also drops sources left without a cache entry.
void BanEngine::eraseRemoteBan(std::string_view address) {
    const std::string key = normalizeIPKey(address);
    if (key.empty()) return;
    std::lock_guard lk(remoteBanMu);
    for (auto it = remoteBanCache.begin(); it != remoteBanCache.end();) {
        if (normalizeIPKey(it->first) == key) {
            remoteBanSources.erase(it->first);
            it = remoteBanCache.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(remoteBanSources, [&](const auto& kv) { return normalizeIPKey(kv.first) == key; });
}

// Swaps fresh reserved maps in under the lock, so the old contents are destroyed after the lock is
// released.
void BanEngine::clearRemoteBans() {
    std::unordered_map<std::string, BanTime> cache;
    std::unordered_map<std::string, std::set<std::string>> sources;
    cache.reserve(kInitialCapacity);
    sources.reserve(kInitialCapacity);
    {
        std::lock_guard lk(remoteBanMu);
        remoteBanCache.swap(cache);
        remoteBanSources.swap(sources);
    }
}

std::map<std::string, BanTime> BanEngine::remoteBanSnapshot() const {
    std::lock_guard lk(remoteBanMu);
    return {remoteBanCache.begin(), remoteBanCache.end()};
}

std::map<std::string, std::set<std::string>> BanEngine::remoteBanSourcesSnapshot() const {
    std::lock_guard lk(remoteBanMu);
    return {remoteBanSources.begin(), remoteBanSources.end()};
}

void BanEngine::expireBans() {
    // Expired means the expiry is strictly before now.
    const BanTime now = banNow(clock_);
    {
        // The kernel delete happens under banMutex on purpose: a ban renewed for the same
        // address meanwhile cannot be undone by this sweep. The row delete is only queued.
        std::lock_guard lk(banMutex);
        for (auto it = banExpirations.begin(); it != banExpirations.end();) {
            if (!(it->second < now)) {
                ++it;
                continue;
            }
            kernel_.unbanIP(it->first);
            store_.removeBan(it->first);
            {
                std::lock_guard mk(banMetaMu);
                banMeta.erase(it->first);
            }
            forgetEntryLocked(it->first);
            it = banExpirations.erase(it);
        }
    }
    if (hooks_.broadcastBans) hooks_.broadcastBans();
}

// Drops expired cache entries with their sources, and their metadata only when its category is
// "REMOTE_MESH"; table entries are left to expireBans. Peer allows are pruned afterwards, outside
// remoteBanMu.
void BanEngine::cleanupRemoteBans() {
    const BanTime now = banNow(clock_);
    {
        std::lock_guard lk(remoteBanMu);
        for (auto it = remoteBanCache.begin(); it != remoteBanCache.end();) {
            if (!(it->second < now)) {
                ++it;
                continue;
            }
            remoteBanSources.erase(it->first);
            {
                std::lock_guard mk(banMetaMu);
                auto m = banMeta.find(it->first);
                if (m != banMeta.end() && m->second.category == "REMOTE_MESH") banMeta.erase(m);
            }
            it = remoteBanCache.erase(it);
        }
    }
    allowlist_.pruneRemoteAllows();
}

void BanEngine::startBanCleanup(ShutdownSignal& shutdown) {
    // Hands expireBans to runEvery with a 60-second period until shutdown.
    runEvery(shutdown, std::chrono::seconds(60), [this] { expireBans(); });
}

void BanEngine::startRemoteBanCleanup(ShutdownSignal& shutdown) {
    // Hands cleanupRemoteBans to runEvery with a five-minute period until shutdown.
    runEvery(shutdown, std::chrono::minutes(5), [this] { cleanupRemoteBans(); });
}

}  // namespace vg
