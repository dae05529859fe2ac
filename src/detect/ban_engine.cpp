#include "detect/ban_engine.hpp"

#include <algorithm>
#include <vector>

#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "detect/periodic.hpp"
#include "util/ip.hpp"
#include "util/text.hpp"

namespace vg {

namespace {
constexpr size_t kInitialCapacity = 4096;
constexpr int kSignalPayloadMax = 200;
}  // namespace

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

void BanEngine::policyBan(const BanRequest& req, int severity) {
    if (allowlist_.isWhitelisted(req.ip)) return;
    localThreats.fetch_add(1, std::memory_order_relaxed);
    if (mode_.shouldEnforce(severity)) triggerBan(req);
}

void BanEngine::triggerBan(const BanRequest& req) {
    const std::string address = normalizeIPKey(req.ip);
    if (address.empty() || allowlist_.isWhitelisted(address)) return;
    const auto decided = std::chrono::steady_clock::now();

    const BanTime expiry = addClamped(banNow(clock_), req.duration);
    {
        // The row is queued with the table change so the database sees bans, releases and
        // expiries of one address in the table's order; the write itself happens elsewhere.
        std::lock_guard lk(banMutex);
        banExpirations[address] = expiry;
        store_.persistBan(address, expiry);
    }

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

    kernel_.banIP(address);
    const auto toKernel = std::chrono::steady_clock::now() - decided;
    {
        // The write above runs without banMutex, so a release or the sweep may have taken the
        // address out of the table (and the kernel) before it landed. Settle it under the
        // lock: their kernel deletes run under it too, and a renewal meanwhile writes again.
        std::lock_guard lk(banMutex);
        if (!banExpirations.contains(address)) kernel_.unbanIP(address);
    }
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

    if (hooks_.broadcastBans) hooks_.broadcastBans();
    if (hooks_.banApplied) hooks_.banApplied(address);
    shareBan(req, address, meta);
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

BanTime BanEngine::extendBan(const std::string& address, BanTime wanted) {
    BanTime result = wanted;
    {
        std::lock_guard lk(banMutex);
        auto it = banExpirations.find(address);
        if (it != banExpirations.end() && it->second > wanted) result = it->second;
        banExpirations[address] = result;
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

std::map<std::string, BanTime> BanEngine::consoleBanList(const std::function<bool(const std::string&)>& keep) {
    std::map<std::string, BanTime> out;
    std::lock_guard lk(banMutex);
    for (auto it = banExpirations.begin(); it != banExpirations.end();) {
        std::string key = sanitizeIPStr(it->first);
        if (key.empty()) {
            it = banExpirations.erase(it);
            continue;
        }
        if (!keep || keep(key)) out[key] = it->second;
        ++it;
    }
    return out;
}

bool BanEngine::isCurrentlyBanned(std::string_view address) const {
    const std::string key = normalizeIPKey(address);
    if (key.empty()) return false;
    const BanTime now = banNow(clock_);
    std::lock_guard lk(banMutex);
    auto it = banExpirations.find(key);
    return it != banExpirations.end() && now < it->second;
}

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

void BanEngine::setBanExpiry(const std::string& address, BanTime expiry) {
    std::lock_guard lk(banMutex);
    banExpirations[address] = expiry;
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

bool BanEngine::eraseBanLocked(const std::string& key) {
    const size_t n = std::erase_if(banExpirations, [&](const auto& kv) { return normalizeIPKey(kv.first) == key; });
    std::lock_guard mk(banMetaMu);
    std::erase_if(banMeta, [&](const auto& kv) { return normalizeIPKey(kv.first) == key; });
    return n > 0;
}

void BanEngine::reapplyBansToKernel() {
    std::lock_guard lk(banMutex);
    for (const auto& [address, expiry] : banExpirations) kernel_.banIP(address);
}

void BanEngine::setRemoteBan(const std::string& address, BanTime expiry, const std::set<std::string>& sources) {
    std::lock_guard lk(remoteBanMu);
    remoteBanCache[address] = expiry;
    if (!sources.empty()) remoteBanSources[address] = sources;
}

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
            it = banExpirations.erase(it);
        }
    }
    if (hooks_.broadcastBans) hooks_.broadcastBans();
}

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
    runEvery(shutdown, std::chrono::seconds(60), [this] { expireBans(); });
}

void BanEngine::startRemoteBanCleanup(ShutdownSignal& shutdown) {
    runEvery(shutdown, std::chrono::minutes(5), [this] { cleanupRemoteBans(); });
}

}  // namespace vg
