// The ban engine: the local ban table with its metadata, the sequence that carries a ban to
// the kernel, the database, the consoles, the mesh and the exchange, the bans reported by
// peers and the exchange, allow overrides, and the workers that expire them.
//
// Every change to the ban tables goes through the operations below; the consoles, the trust
// layer and the exchange client call them rather than stitching table, kernel and database
// calls together themselves.
//
// Locks: banMutex before banMetaMu and remoteBanMu before banMetaMu where two are held;
// banMutex and remoteBanMu may each be held while the allowlist's remoteAllowMu is taken.
// Ban rows are handed to the BanStore under banMutex (it only queues them), so rows are
// written in the table's order without any lock waiting for SQLite. Kernel deletes of the
// sweep and of a release happen under banMutex: a ban renewed meanwhile cannot lose its
// kernel entry while the table holds it. triggerBan writes the kernel and calls the hooks
// without a lock, then checks under banMutex that the table still holds the address and
// deletes the entry it wrote when a release or the sweep took the address out meanwhile.
// applyRemoteBan does the same. An allow override is recorded before it empties the tables,
// and a remote ban re-checks it where it takes its table entry and its remote-cache entry,
// so neither order leaves a kernel entry or a remote entry that no table holds.
// Nothing here takes scanMu, so detectors may call policyBan while holding it.
//
// Room: remote bans (mesh and exchange) may hold at most half of each kernel ban map, so a
// flood of reports can never leave local detections without room. A kernel write that fails
// is kept in the table, marked as not in the kernel (console, metrics) and logged at most
// once a minute.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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
    // protected) and bans when the mode enforces this severity.
    void policyBan(const BanRequest& req, int severity);
    // Carries out a ban (also the console's manual ban). Allowlisted addresses and the host's
    // own are silently left alone.
    void triggerBan(const BanRequest& req);

    // A ban this node did not decide: a mesh report the trust layer accepted, or an exchange
    // feed record. In one step: the single-address rule, the protected-address check, the
    // remote share of the kernel map, the remote-ban cache (sources replaced when req.sources
    // is non-empty), the ban table (an existing ban is never shortened, and a local one keeps
    // its own metadata), the fingerprint blocklists for the ttl, the kernel write and the
    // consoles. Nothing is stored, shared with the mesh or published to the exchange.
    RemoteBanOutcome applyRemoteBan(const RemoteBanRequest& req);

    // An allow override (the console's or an authoritative peer's): the address is exempt until
    // now + ttl (saturating; ttl <= 0 means 24 hours) and leaves every ban table, the kernel and
    // the database; the consoles are told. The caller passes it to the mesh when it should.
    struct AllowOverride {
        std::string ip;             // the address key
        std::chrono::seconds ttl;   // as applied
        bool removedFromMemory;     // the ban table held the address
    };
    // nullopt (nothing changed) when ip is no single address.
    std::optional<AllowOverride> applyAllowOverride(const std::string& ip, const std::string& reason,
                                                    std::chrono::seconds ttl);

    // Allowlisted (base ranges, whitelist, trusted peers, an unexpired allow override under this
    // key) or one of the host's own addresses.
    bool isProtectedAddress(std::string_view address);
    // A loopback address or one of the host's interface addresses (key form). The interface
    // list is read through the kernel port at most once a second.
    bool isOwnAddress(const std::string& key);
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

    // Remote ban cache (filled by applyRemoteBan).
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

    // Remote bans each kernel ban map takes at most: half its capacity.
    size_t remoteBanQuota() const { return kernel_.banMapCapacity() / 2; }
    // Ban-table entries a remote ban put there (and no local ban took over), per map.
    size_t remoteKernelEntries(bool v6) const;
    // Remote bans refused since start, by outcome name ("not_an_address", "protected",
    // "quota_full").
    std::map<std::string, uint64_t> remoteBansRefused() const;
    // Addresses of the ban table whose latest kernel write failed.
    std::set<std::string> bansNotInKernel() const;
    // Kernel writes that failed since start.
    uint64_t kernelBanFailureCount() const { return kernelFailures_.load(); }
    // Set once at start-up, before any ban can be made; not owned.
    void setObserver(BanObserver* observer) { observer_ = observer; }

    // Policy decisions counted since start, in every mode.
    std::atomic<uint64_t> localThreats{0};

private:
    // Once a minute at most: the count since the last line, or nullopt to stay quiet.
    struct ReportLimiter {
        std::mutex mu;
        bool reported = false;
        TimePoint last{};
        uint64_t pending = 0;
        std::optional<uint64_t> take(TimePoint now, uint64_t n);
    };

    bool eraseBanLocked(const std::string& key);  // caller holds banMutex
    // The table no longer holds key: drop its remote and kernel marks. banMutex held.
    void forgetEntryLocked(const std::string& key);
    // Writes key into the kernel, then settles under banMutex: deleted again when a release
    // or the sweep took the address out meanwhile, marked when the write failed.
    void banInKernel(const std::string& key);
    void reportKernelFailure(const std::string& key, const std::string& why, uint64_t n);
    RemoteBanOutcome refuseRemote(RemoteBanOutcome why, const std::string& key);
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
    // Under banMutex: entries a remote ban created (per map count), and failed kernel writes.
    std::unordered_set<std::string> remoteEntries_;
    size_t remoteV4_ = 0;
    size_t remoteV6_ = 0;
    std::set<std::string> notInKernel_;

    std::atomic<uint64_t> kernelFailures_{0};
    std::atomic<uint64_t> refusedNotAddress_{0};
    std::atomic<uint64_t> refusedProtected_{0};
    std::atomic<uint64_t> refusedQuota_{0};
    ReportLimiter kernelReport_;
    ReportLimiter quotaReport_;

    std::mutex ownMu_;  // the host's own addresses, as keys
    std::set<std::string> ownKeys_;
    TimePoint ownReadAt_{};
    bool ownRead_ = false;

    mutable std::mutex remoteBanMu;
    std::unordered_map<std::string, BanTime> remoteBanCache;
    std::unordered_map<std::string, std::set<std::string>> remoteBanSources;
};

}  // namespace vg
