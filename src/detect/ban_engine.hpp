// The ban engine: the local ban table with its metadata, the sequence that carries a ban to
// the kernel, the database, the consoles, the mesh and the exchange, the remote ban caches
// filled by the trust store, and the workers that expire them.
//
// Every change to the ban tables goes through the operations below; the consoles, the
// allow overrides and (later) the mesh call them rather than stitching table, kernel and
// database calls together themselves.
//
// Locks: banMutex before banMetaMu and remoteBanMu before banMetaMu where two are held.
// Ban rows are handed to the BanStore under banMutex (it only queues them), so rows are
// written in the table's order without any lock waiting for SQLite. Kernel deletes of the
// sweep and of a release happen under banMutex: a ban renewed meanwhile cannot lose its
// kernel entry while the table holds it. triggerBan writes the kernel and calls the hooks
// without a lock, then checks under banMutex that the table still holds the address and
// deletes the entry it wrote when a release or the sweep took the address out meanwhile. Nothing here takes scanMu, so detectors may call policyBan while holding it.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/config.hpp"
#include "detect/allowlist.hpp"
#include "detect/ban_ports.hpp"
#include "detect/ban_types.hpp"
#include "detect/enforcement_mode.hpp"
#include "detect/fingerprint_blocklists.hpp"
#include "util/clock.hpp"

namespace vg {

class ShutdownSignal;

class BanEngine {
public:
    BanEngine(ConfigStore& config, const Clock& clock, EnforcementMode& mode, Allowlist& allowlist,
              FingerprintBlocklists& blocklists, KernelBanMaps& kernel, BanStore& store, BanHooks hooks = {});

    // Fill in once at start-up, before any ban can be made.
    void setHooks(BanHooks hooks) { hooks_ = std::move(hooks); }

    EnforcementMode& mode() { return mode_; }

    // Entry for detections: counts the decision in localThreats (unless the address is
    // allowlisted) and bans when the mode enforces this severity.
    void policyBan(const BanRequest& req, int severity);
    // Carries out a ban (also the console's manual ban).
    void triggerBan(const BanRequest& req);
    // An operator's release: the local ban leaves the table, its metadata, the kernel and the
    // database, and the consoles are told. True when the table held the address.
    bool releaseBan(std::string_view address);
    // Sets the expiry of address to `wanted` unless it already lasts longer (a ban is never
    // shortened here; permanentBanExpiry() makes it permanent), stores the row and tells the
    // consoles. Returns the expiry in force.
    BanTime extendBan(const std::string& address, BanTime wanted);
    size_t banCount() const;
    size_t remoteBanCount() const;

    bool isCurrentlyBanned(std::string_view address) const;
    // "mesh:A|B" for an unexpired remote ban with sources, "local" for an unexpired local
    // ban, "" otherwise. peerUIForm maps a peer key to its console form (empty drops it);
    // without it the keys are used as they are.
    std::string banSourceForIP(std::string_view address) const;
    void setPeerUIForm(std::function<std::string(const std::string&)> f) { peerUIForm_ = std::move(f); }

    // --- table access for the database load, the consoles and the trust store ---
    // Sets (or replaces) the expiry of a normalised address without any other effect.
    void setBanExpiry(const std::string& address, BanTime expiry);
    void setBanMeta(const std::string& address, const BanMeta& meta);
    std::optional<BanMeta> banMetaFor(const std::string& address) const;
    std::map<std::string, BanTime> banSnapshot() const;
    std::map<std::string, BanMeta> banMetaSnapshot() const;
    // The ban list as the consoles show it: keys in their cleaned console form, entries whose
    // key cleans to nothing deleted from the table, and those `keep` refuses left out. keep
    // runs under banMutex (it may take remoteAllowMu, never banMutex).
    std::map<std::string, BanTime> consoleBanList(const std::function<bool(const std::string&)>& keep);
    // Deletes every ban entry (and its metadata) whose key normalises to the address;
    // true when one was deleted. Touches neither kernel nor database.
    bool eraseBan(std::string_view address);
    // Start-up: writes every address of the ban table into the kernel, under banMutex.
    void reapplyBansToKernel();

    // Remote ban cache (filled by the trust store).
    void setRemoteBan(const std::string& address, BanTime expiry, const std::set<std::string>& sources);
    // Deletes remote entries and sources whose key normalises to the address.
    void eraseRemoteBan(std::string_view address);
    // Empties the remote ban cache and its sources (trusted mesh switched off). Bans that
    // remote reports already put into the local table stay there until they expire.
    void clearRemoteBans();
    std::map<std::string, BanTime> remoteBanSnapshot() const;
    std::map<std::string, std::set<std::string>> remoteBanSourcesSnapshot() const;

    // --- workers: one step each, and the loops that run them until the shutdown signal ---
    void expireBans();         // kernel, database and tables; then broadcastBans
    void cleanupRemoteBans();  // remote bans, their REMOTE_MESH metadata, expired peer allows
    void startBanCleanup(ShutdownSignal& shutdown);        // every 60 s
    void startRemoteBanCleanup(ShutdownSignal& shutdown);  // every 5 min

    uint64_t localThreatCount() const { return localThreats.load(); }

    size_t activeBanCount() const;        // entries of the local ban table
    size_t activeRemoteBanCount() const;  // entries of the remote ban cache
    // Local bans carried out since start, by category.
    std::map<std::string, uint64_t> bansAppliedByCategory() const;
    // Set once at start-up, before any ban can be made; not owned.
    void setObserver(BanObserver* observer) { observer_ = observer; }

    // Policy decisions counted since start, in every mode.
    std::atomic<uint64_t> localThreats{0};

private:
    bool eraseBanLocked(const std::string& key);  // caller holds banMutex
    void shareBan(const BanRequest& req, const std::string& address, const BanMeta& meta);

    ConfigStore& config_;
    const Clock& clock_;
    EnforcementMode& mode_;
    Allowlist& allowlist_;
    FingerprintBlocklists& blocklists_;
    KernelBanMaps& kernel_;
    BanStore& store_;
    BanHooks hooks_;
    std::function<std::string(const std::string&)> peerUIForm_;
    BanObserver* observer_ = nullptr;

    mutable std::mutex banCountMu;
    std::map<std::string, uint64_t> bansApplied;  // by category

    mutable std::mutex banMutex;
    std::map<std::string, BanTime> banExpirations;
    mutable std::mutex banMetaMu;
    std::unordered_map<std::string, BanMeta> banMeta;
    mutable std::mutex remoteBanMu;
    std::unordered_map<std::string, BanTime> remoteBanCache;
    std::unordered_map<std::string, std::set<std::string>> remoteBanSources;
};

}  // namespace vg
