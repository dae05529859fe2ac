// The ban sequence, its log lines, the hooks it reaches, and the expiry workers.
#include <future>
#include <thread>
#include <utility>

#include "detect_fixture.hpp"

namespace vg::testing {
namespace {

using namespace std::chrono_literals;

// Fixed fingerprint strings, compared exactly as written.
const std::string kJA4 = "t13d1516h2_8daaf6152771_02713d6af862";
const std::string kJA3 = "e7d705a3286e19ea42f587b344ee6865";

// A local manual ban with a fixed target, category and reason; only the address and duration vary.
BanRequest manualBan(const std::string& ip, std::chrono::seconds d) {
    return BanRequest{.ip = ip, .target_ip = "198.51.100.1", .target = "manual", .service = "tcp",
                      .category = "MANUAL", .reason = "manual block", .interface = "ui", .duration = d};
}

class BanEngineTest : public DetectTest {
protected:
    // Applies a remote ban with metadata reason "remote" and category REMOTE_MESH, from one mesh
    // peer unless told otherwise.
    RemoteBanOutcome remote(const std::string& ip, std::chrono::seconds ttl, std::set<std::string> sources = {"peer-a:9000"},
                            RemoteBanOrigin origin = RemoteBanOrigin::Mesh) {
        return bans.applyRemoteBan(RemoteBanRequest{.ip = ip, .ttl = ttl, .sources = std::move(sources),
                                                    .meta = BanMeta{"", "", "remote", "REMOTE_MESH"},
                                                    .origin = origin});
    }
    // Records a fingerprint sighting for ip by pushing one trap event through the pipeline.
    // Raising trap_ban_hits to 1000 keeps that event from banning the address, so a later ban can
    // pick up the fingerprints seen.
    void seen(const std::string& ip, const std::string& ja4, const std::string& ja3) {
        Event e = event(ip, "443", "TRAP");
        e.ja4 = ja4;
        e.ja3 = ja3;
        config.update([](Config& c) { c.security.trap_ban_hits = 1000; });  // keep it a sighting
        pipeline.processEvent(e);
    }
};

TEST_F(BanEngineTest, BanReachesEveryTableKernelAndStore) {
    std::vector<std::string> applied;
    BanHooks hooks;
    // The hook checks the kernel from inside, proving it runs only after the kernel write.
    hooks.banApplied = [&](const std::string& a) {
        EXPECT_TRUE(kernel.has(a)) << "told only once the kernel has it";
        applied.push_back(a);
    };
    bans.setHooks(hooks);
    // The quoted, space-padded address is cleaned to its bare form before it becomes the key.
    bans.triggerBan(manualBan(" \"203.0.113.5\" ", 600s));
    EXPECT_EQ(applied, std::vector<std::string>{"203.0.113.5"});
    EXPECT_EQ(banSeconds("203.0.113.5"), 600);
    EXPECT_TRUE(kernel.has("203.0.113.5"));
    EXPECT_EQ(store.rows.at("203.0.113.5"), now() + 600s);
    // No fingerprints were seen for this address, so both stay empty in the metadata.
    EXPECT_EQ(bans.banMetaFor("203.0.113.5"), (BanMeta{"", "", "manual block", "MANUAL"}));
    EXPECT_TRUE(bans.isCurrentlyBanned("203.0.113.5"));
    // Lookup maps the IPv4-mapped form onto the stored IPv4 key.
    EXPECT_TRUE(bans.isCurrentlyBanned("::ffff:203.0.113.5"));
}

TEST_F(BanEngineTest, SecondBanReplacesTheExpiryEvenWhenShorter) {
    bans.triggerBan(manualBan("203.0.113.6", 5h));
    // The later, shorter ban overwrites the expiry in both the table and the store.
    bans.triggerBan(manualBan("203.0.113.6", 60s));
    EXPECT_EQ(banSeconds("203.0.113.6"), 60);
    EXPECT_EQ(store.rows.at("203.0.113.6"), now() + 60s);
}

TEST_F(BanEngineTest, AllowlistedAddressIsNeverBanned) {
    // Lockdown mode makes policyBan enforce any severity, so only the allowlist can stop these
    // bans.
    mode.SetMode(kLockdownMode);
    config.update([](Config& c) { c.security.whitelist = {"203.0.113.0/24"}; });
    allowlist.refreshWhitelistCIDRs(config.get()->security.whitelist);
    for (const std::string ip : {"10.0.0.1", "203.0.113.77", "::ffff:192.168.1.9"}) {
        bans.triggerBan(manualBan(ip, 1h));
        bans.policyBan(manualBan(ip, 1h), 3);
    }
    EXPECT_TRUE(bans.banSnapshot().empty());
    EXPECT_TRUE(kernel.banned.empty());
    // Refused bans do not add to the local threat count.
    EXPECT_EQ(bans.localThreatCount(), 0u);
}

TEST_F(BanEngineTest, LogLineNamesTheFingerprintsKnown) {
    struct Case {
        const char* ip;
        std::string ja4, ja3;
        const char* line;
    };
    // ja4= is written whenever a JA4 was seen, followed by ja3= even when empty. Without a JA4,
    // ja3= appears only if a JA3 was seen, and with neither both are left out.
    const std::vector<Case> cases = {
        {"203.0.113.10", kJA4, kJA3,
         "[BAN] 203.0.113.10 blocked (MANUAL) reason=manual block ja4=t13d1516h2_8daaf6152771_02713d6af862 "
         "ja3=e7d705a3286e19ea42f587b344ee6865"},
        {"203.0.113.11", kJA4, "",
         "[BAN] 203.0.113.11 blocked (MANUAL) reason=manual block ja4=t13d1516h2_8daaf6152771_02713d6af862 ja3="},
        {"203.0.113.12", "", kJA3,
         "[BAN] 203.0.113.12 blocked (MANUAL) reason=manual block ja3=e7d705a3286e19ea42f587b344ee6865"},
        {"203.0.113.13", "", "", "[BAN] 203.0.113.13 blocked (MANUAL) reason=manual block"},
    };
    for (const auto& c : cases) {
        seen(c.ip, c.ja4, c.ja3);
        bans.triggerBan(manualBan(c.ip, 1h));
        EXPECT_TRUE(logs.contains(c.line)) << c.line;
        EXPECT_EQ(bans.banMetaFor(c.ip)->ja4, c.ja4);
        EXPECT_EQ(bans.banMetaFor(c.ip)->ja3, c.ja3);
    }
}

TEST_F(BanEngineTest, BannedAddressFingerprintIsBannedOnSightForTheBanDuration) {
    // Enforce mode lets a fingerprint match ban on sight.
    mode.SetMode(kEnforceMode);
    // The spaces around the JA4 are trimmed before it is recorded, so the bare string below still
    // matches.
    seen("203.0.113.20", "  " + kJA4 + " ", "");
    bans.triggerBan(manualBan("203.0.113.20", 5h));

    Event other = event("198.18.0.9", "443");
    other.ja4 = kJA4;
    // A different address showing the banned address's JA4 is banned for the same 5 h, under
    // category JA4_MATCH.
    pipeline.processEvent(other);
    EXPECT_EQ(banSeconds("198.18.0.9"), 5 * 3600);
    EXPECT_EQ(bans.banMetaFor("198.18.0.9")->category, "JA4_MATCH");

    // The JA4 listing lapses together with the ban that put it there.
    clock.advance(5h);
    EXPECT_FALSE(blocklists.isJA4Blacklisted(kJA4)) << "listed only as long as the ban";
}

TEST_F(BanEngineTest, SharingDisabledSkipsMeshAndExchange) {
    int published = 0, broadcasts = 0;
    // The mesh hook is empty, and by default the trusted mesh is off, so publishing is skipped
    // with "sharing disabled". The consoles are still told once.
    bans.setHooks({.broadcastBans = [&] { ++broadcasts; },
                   .shareBanWithMesh = {},
                   .publishCorvaneBan = [&](const ExchangeBanFacts&) { ++published; },
                   .banApplied = {}});
    bans.triggerBan(manualBan("203.0.113.30", 1h));
    EXPECT_TRUE(logs.contains("[MESH] Skipping trusted network publish ip=203.0.113.30 err=sharing disabled"));
    EXPECT_EQ(published, 0);
    EXPECT_EQ(broadcasts, 1);
    EXPECT_TRUE(kernel.has("203.0.113.30")) << "the ban stays local";

    // With the trusted mesh on and no mesh wired, the exchange still gets the ban.
    config.update([](Config& c) { c.trusted_mesh_network_enabled = true; });
    // With the trusted mesh on, the exchange hook runs even though no mesh hook is set.
    bans.triggerBan(manualBan("203.0.113.31", 1h));
    EXPECT_EQ(published, 1);
}

TEST_F(BanEngineTest, MeshHookGetsTheSignalAndItsErrorStopsTheExchange) {
    std::vector<BanSignalFacts> signals;
    std::vector<ExchangeBanFacts> published;
    // A default Status counts as success, so the first ban reaches both hooks.
    Status meshResult;
    bans.setHooks({.broadcastBans = {},
                   .shareBanWithMesh = [&](const BanSignalFacts& s) { signals.push_back(s); return meshResult; },
                   .publishCorvaneBan = [&](const ExchangeBanFacts& f) { published.push_back(f); },
                   .banApplied = {}});
    seen("203.0.113.40", kJA4, "");
    BanRequest req = manualBan("203.0.113.40", 2h);
    // In the payload the tab becomes a space and the control byte becomes '.', giving "bad bot.".
    req.reason = "bad\tbot\x01";
    bans.triggerBan(req);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].ip, "203.0.113.40");
    EXPECT_EQ(signals[0].ja4, kJA4);
    // The signal carries event type MESH_INTEL, the ban's interface and the JA4 seen for the
    // address.
    EXPECT_EQ(signals[0].event_type, "MESH_INTEL");
    EXPECT_EQ(signals[0].payload, "bad bot.");
    EXPECT_EQ(signals[0].interface, "ui");
    ASSERT_EQ(published.size(), 1u);
    // The exchange facts carry the ban's own duration and the fingerprint seen.
    EXPECT_EQ(published[0].duration, 2h);
    EXPECT_EQ(published[0].meta.ja4, kJA4);

    // Once the mesh hook returns an error, the error is logged and the exchange hook is not
    // called.
    meshResult = Error{"identity unavailable"};
    bans.triggerBan(manualBan("203.0.113.41", 1h));
    EXPECT_TRUE(logs.contains("[MESH] Skipping trusted network publish ip=203.0.113.41 err=identity unavailable"));
    EXPECT_EQ(published.size(), 1u);
}

TEST_F(BanEngineTest, ExpiredBanIsNotCurrentBeforeTheSweepAndGoneAfterIt) {
    int broadcasts = 0;
    BanHooks hooks;
    hooks.broadcastBans = [&] { ++broadcasts; };
    bans.setHooks(hooks);
    bans.triggerBan(manualBan("203.0.113.50", 60s));
    bans.triggerBan(manualBan("203.0.113.51", 1h));
    // Resets the count so only broadcasts from the sweeps below are counted.
    broadcasts = 0;

    clock.advance(90s);
    // Expiry is checked against the clock at lookup, so the ban stops counting before any sweep
    // runs.
    EXPECT_FALSE(bans.isCurrentlyBanned("203.0.113.50"));
    EXPECT_TRUE(kernel.has("203.0.113.50")) << "the kernel drops it until the sweep";

    // The sweep removes the expired ban from kernel, store, metadata and table, keeps the
    // unexpired one, and broadcasts once.
    bans.expireBans();
    EXPECT_FALSE(kernel.has("203.0.113.50"));
    EXPECT_EQ(store.rows.count("203.0.113.50"), 0u);
    EXPECT_FALSE(bans.banMetaFor("203.0.113.50").has_value());
    EXPECT_EQ(bans.banSnapshot().count("203.0.113.50"), 0u);
    EXPECT_TRUE(kernel.has("203.0.113.51"));
    EXPECT_TRUE(bans.isCurrentlyBanned("203.0.113.51"));
    EXPECT_EQ(broadcasts, 1);

    bans.expireBans();  // nothing expired: the consoles are refreshed anyway
    EXPECT_EQ(broadcasts, 2);
}

TEST_F(BanEngineTest, BanSourceNamesPeersSortedThenLocal) {
    // Peers whose UI form is empty are left out of the source text.
    bans.setPeerUIForm([](const std::string& p) { return p == "ignored:9000" ? "" : p; });
    remote("203.0.113.60", 1h, {"peer-b:9000", "peer-a:9000", "ignored:9000"});
    // Peers are sorted and joined with '|' after a "mesh:" prefix.
    EXPECT_EQ(bans.banSourceForIP("203.0.113.60"), "mesh:peer-a:9000|peer-b:9000");

    bans.triggerBan(manualBan("203.0.113.61", 1h));
    EXPECT_EQ(bans.banSourceForIP("203.0.113.61"), "local");
    // Unknown and blank addresses give an empty source.
    EXPECT_EQ(bans.banSourceForIP("203.0.113.62"), "");
    EXPECT_EQ(bans.banSourceForIP("  "), "");

    // Expired bans, local or remote, report no source.
    clock.advance(2h);  // both expired
    EXPECT_EQ(bans.banSourceForIP("203.0.113.60"), "");
    EXPECT_EQ(bans.banSourceForIP("203.0.113.61"), "");
}

TEST_F(BanEngineTest, RemoteCleanupDropsExpiredRemoteBansTheirMeshMetaAndPeerAllows) {
    remote("203.0.113.70", 60s);
    remote("203.0.113.71", 60s);
    // The metadata for .71 is replaced by a local one, so cleanup keeps it while the remote ban
    // itself goes.
    bans.setBanMeta("203.0.113.71", BanMeta{"", "", "manual block", "MANUAL"});
    remote("203.0.113.72", 1h);
    allowlist.setRemoteAllow("198.18.0.1", now() + 60s);
    allowlist.setRemoteAllow("198.18.0.2", now() + 1h);

    clock.advance(61s);
    // At 61s the 60 s remote bans and the 60 s peer allow are past. Cleanup drops them with their
    // sources and mesh metadata, leaving .72 and 198.18.0.2.
    bans.cleanupRemoteBans();
    auto remote = bans.remoteBanSnapshot();
    EXPECT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote.count("203.0.113.72"), 1u);
    EXPECT_EQ(bans.remoteBanSourcesSnapshot().size(), 1u);
    EXPECT_FALSE(bans.banMetaFor("203.0.113.70").has_value());
    EXPECT_TRUE(bans.banMetaFor("203.0.113.71").has_value()) << "only mesh metadata goes";
    EXPECT_EQ(allowlist.remoteAllowSnapshot().size(), 1u);
}

TEST_F(BanEngineTest, ClearingRemoteBansKeepsTheBansAlreadyInForce) {
    remote("203.0.113.75", 1h);
    // Only the remote bookkeeping is cleared. The applied ban remains and now reports "local",
    // since no remote source is left.
    bans.clearRemoteBans();
    EXPECT_TRUE(bans.remoteBanSnapshot().empty());
    EXPECT_TRUE(bans.remoteBanSourcesSnapshot().empty());
    EXPECT_TRUE(bans.isCurrentlyBanned("203.0.113.75")) << "applied bans run out on their own";
    EXPECT_EQ(bans.banSourceForIP("203.0.113.75"), "local");
}

TEST_F(BanEngineTest, StartupReappliesStoredBansToTheKernel) {
    // setBanExpiry fills the table only; the kernel stays empty until the reapply.
    bans.setBanExpiry("203.0.113.80", now() + 1h);
    bans.setBanExpiry("2001:db8::1", permanentBanExpiry());
    EXPECT_TRUE(kernel.banned.empty());
    bans.reapplyBansToKernel();
    EXPECT_EQ(kernel.banned, (std::set<std::string>{"203.0.113.80", "2001:db8::1"}));
    EXPECT_TRUE(bans.isCurrentlyBanned("2001:db8::1"));
}

TEST_F(BanEngineTest, OperatorReleaseAndExtendReachTableKernelStoreAndConsoles) {
    int broadcasts = 0;
    BanHooks hooks;
    hooks.broadcastBans = [&] { ++broadcasts; };
    bans.setHooks(hooks);
    bans.triggerBan(manualBan("203.0.113.90", 1h));
    // Resets the count so only the extend and release calls below are counted.
    broadcasts = 0;

    // Extending never shortens; a permanent extension stays permanent.
    EXPECT_EQ(bans.extendBan("203.0.113.90", now() + 10min), now() + 1h);
    // The shorter request returns the existing expiry and leaves the store row unchanged.
    EXPECT_EQ(store.rows.at("203.0.113.90"), now() + 1h);
    EXPECT_EQ(bans.extendBan("203.0.113.90", permanentBanExpiry()), permanentBanExpiry());
    EXPECT_EQ(bans.extendBan("203.0.113.90", now() + 2h), permanentBanExpiry());
    EXPECT_EQ(store.rows.at("203.0.113.90"), permanentBanExpiry());
    EXPECT_EQ(bans.extendBan("203.0.113.91", now() + 2h), now() + 2h) << "an unknown address gets the expiry";
    EXPECT_EQ(bans.banCount(), 2u);
    // All four extendBan calls broadcast, including the one that changed nothing.
    EXPECT_EQ(broadcasts, 4);

    EXPECT_TRUE(bans.releaseBan("203.0.113.90"));
    EXPECT_FALSE(kernel.has("203.0.113.90"));
    EXPECT_EQ(store.rows.count("203.0.113.90"), 0u);
    EXPECT_FALSE(bans.banMetaFor("203.0.113.90").has_value());
    EXPECT_FALSE(bans.isCurrentlyBanned("203.0.113.90"));
    // The second release returns false, yet it still broadcasts: 4 + 2 = 6.
    EXPECT_FALSE(bans.releaseBan("203.0.113.90")) << "nothing left to release";
    EXPECT_EQ(bans.banCount(), 1u);
    EXPECT_EQ(broadcasts, 6);
}

TEST_F(BanEngineTest, ConsoleListCleansKeysDropsUnusableOnesAndFilters) {
    // Escaped quotes and spaces around the key are stripped in the console list.
    bans.setBanExpiry(" \\\"203.0.113.95\\\" ", now() + 1h);
    bans.setBanExpiry("203.0.113.96", now() + 1h);
    bans.setBanExpiry(" \"\" ", now() + 1h);  // cleans to nothing: deleted from the table
    // The filter sees cleaned keys; .96 is filtered out, leaving only .95.
    auto list = bans.consoleBanList([](const std::string& ip) { return ip != "203.0.113.96"; });
    EXPECT_EQ(list, (std::map<std::string, BanTime>{{"203.0.113.95", now() + 1h}}));
    // The entry that cleans to nothing is deleted, and the other two stay in the table.
    EXPECT_EQ(bans.banCount(), 2u);
}

TEST_F(BanEngineTest, RowsFollowTheTableWhenAnExpiredBanIsRenewed) {
    // The store sees the sweep's delete before the renewed ban's row, whatever the timing,
    // because both are handed over under banMutex.
    struct OrderedStore : BanStore {
        // Records persist and remove calls in the order they arrive.
        std::vector<std::string> ops;
        void persistBan(const std::string& a, BanTime) override { ops.push_back("persist " + a); }
        void removeBan(const std::string& a) override { ops.push_back("remove " + a); }
    } ordered;
    // A separate engine on the ordered store, sharing the fixture's other collaborators.
    BanEngine engine{config, clock, mode, allowlist, blocklists, kernel, ordered};
    engine.triggerBan(manualBan("203.0.113.97", 60s));
    clock.advance(90s);
    // By 90s the 60 s ban has expired, so the sweep and the renewal race over the same address.
    std::thread sweep([&] { engine.expireBans(); });
    std::thread renew([&] { engine.triggerBan(manualBan("203.0.113.97", 1h)); });
    sweep.join();
    renew.join();
    ASSERT_EQ(ordered.ops.front(), "persist 203.0.113.97");
    // Three calls mean the sweep deleted the expired row first, and the renewal's persist must
    // follow that delete.
    if (ordered.ops.size() == 3) {
        EXPECT_EQ(ordered.ops[1], "remove 203.0.113.97");
        EXPECT_EQ(ordered.ops[2], "persist 203.0.113.97");
    } else {
        EXPECT_EQ(ordered.ops.size(), 2u) << "renewed before the sweep looked: nothing to delete";
    }
    EXPECT_TRUE(engine.isCurrentlyBanned("203.0.113.97"));
    // Whichever ran first, the renewed ban must be in both the table and the kernel.
    EXPECT_TRUE(kernel.has("203.0.113.97")) << "the renewed ban lost its kernel entry";
}

TEST_F(BanEngineTest, OperationsRacingTheKernelWriteLeaveKernelAndTableAlike) {
    // `racing` runs on another thread while a ban's kernel write is in flight, then the write
    // lands. The wait is bounded: an engine that writes the kernel under banMutex makes the
    // racing operation wait for the write instead.
    struct RacingKernel : KernelBanMaps {
        // Taken by std::exchange on the first banIP, so only the first kernel write is raced.
        std::function<void()> racing;
        std::thread runner;
        FakeKernel map;
        // Runs the racing operation on another thread and waits up to 2 s for it, then completes
        // the write.
        Status banIP(const std::string& a) override {
            if (auto f = std::exchange(racing, nullptr)) {
                std::promise<void> done;
                runner = std::thread([&, f] {
                    f();
                    done.set_value();
                });
                done.get_future().wait_for(2s);
            }
            return map.banIP(a);
        }
        void unbanIP(const std::string& a) override { map.unbanIP(a); }
        size_t banMapCapacity() const override { return map.banMapCapacity(); }
        std::vector<std::string> localIfaceIPs() const override { return {}; }
    };
    const std::string ip = "203.0.113.98";
    auto local = [&](BanEngine& e, std::chrono::seconds d) { e.triggerBan(manualBan(ip, d)); };
    auto remoteBan = [&](BanEngine& e, std::chrono::seconds d) {
        EXPECT_EQ(e.applyRemoteBan(RemoteBanRequest{.ip = ip, .ttl = d, .sources = {"peer-a:9000"}, .meta = {},
                                                    .origin = RemoteBanOrigin::Mesh}),
                  RemoteBanOutcome::Applied);
    };
    auto release = [&](BanEngine& e) { EXPECT_TRUE(e.releaseBan(ip)); };
    auto allow = [&](BanEngine& e) { EXPECT_TRUE(e.applyAllowOverride(ip, "ops", 60s).has_value()); };
    auto renew = [&](BanEngine& e) { local(e, 2h); };
    struct Case {
        const char* name;
        std::function<void(BanEngine&, std::chrono::seconds)> ban;
        std::function<void(BanEngine&)> racing;
        bool bannedAfter;
    };
    // Each case gives the first ban, the operation racing its kernel write, and whether the
    // address must be banned once both finish.
    const Case cases[] = {
        {"local ban, release", local, release, false},
        {"local ban, renewal", local, renew, true},
        {"remote ban, release", remoteBan, release, false},
        {"remote ban, allow override", remoteBan, allow, false},
        {"remote ban, local renewal", remoteBan, renew, true},
    };
    for (const auto& c : cases) {
        RacingKernel kern;
        // A fresh allowlist per case, so one case's allow override cannot shield the address in
        // the next.
        Allowlist allow{config, clock};
        BanEngine engine{config, clock, mode, allow, blocklists, kern, store};
        kern.racing = [&] { c.racing(engine); };
        c.ban(engine, 1h);
        // Joins the racing thread so its operation has finished before the checks.
        kern.runner.join();
        EXPECT_EQ(engine.isCurrentlyBanned(ip), c.bannedAfter) << c.name;
        EXPECT_EQ(kern.map.has(ip), c.bannedAfter) << c.name << ": kernel and table disagree";
        // No remote kernel entry may remain: a release removes it, and a local renewal turns it
        // local.
        EXPECT_EQ(engine.remoteKernelEntries(false), 0u) << c.name << ": released or taken over by a local ban";
        if (std::string_view(c.name).ends_with("allow override")) {
            EXPECT_TRUE(engine.remoteBanSnapshot().empty()) << c.name;
        }
    }
}

TEST_F(BanEngineTest, RemoteBanTakesOnlySingleAddresses) {
    // Accepted inputs and their keys: trimmed, mapped IPv4 reduced to IPv4, IPv6 lowercased,
    // quotes stripped.
    const std::pair<const char*, const char*> applied[] = {
        {" ::ffff:203.0.113.7 ", "203.0.113.7"}, {"2001:DB8::7", "2001:db8::7"}, {"\"198.51.100.77\"", "198.51.100.77"}};
    for (auto [in, key] : applied) {
        EXPECT_EQ(remote(in, 1h), RemoteBanOutcome::Applied) << in;
        EXPECT_TRUE(bans.isCurrentlyBanned(key)) << in;
        EXPECT_TRUE(kernel.has(key)) << in;
        EXPECT_EQ(bans.remoteBanSnapshot().count(key), 1u) << in;
    }
    // Refused: empty, blank, networks, unspecified addresses, bracketed and scoped IPv6, host
    // names and two addresses in one string.
    const char* refused[] = {"", "  ", "0.0.0.0/0", "::/0", "203.0.113.0/24", "0.0.0.0", "::", "::ffff:0.0.0.0",
                             "[2001:db8::1]", "fe80::1%eth0", "example.org", "203.0.113.7 203.0.113.8"};
    for (const char* in : refused) EXPECT_EQ(remote(in, 1h), RemoteBanOutcome::NotAnAddress) << in;
    EXPECT_EQ(bans.banCount(), 3u);
    // Every refusal is counted under "not_an_address".
    EXPECT_EQ(bans.remoteBansRefused().at("not_an_address"), std::size(refused));
    // The console's rule is the same function.
    for (const char* in : refused) EXPECT_EQ(singleAddressKey(in), "") << in;
    EXPECT_EQ(singleAddressKey(" ::ffff:203.0.113.7 "), "203.0.113.7");
}

TEST_F(BanEngineTest, NoPathBansAProtectedOrOwnAddress) {
    config.update([](Config& c) {
        c.security.whitelist = {"203.0.113.0/28"};
        c.security.trusted_peers = {"198.51.100.20/32"};
    });
    allowlist.refreshWhitelistCIDRs(config.get()->security.whitelist);
    allowlist.refreshTrustedCIDRs(config.get()->security.trusted_peers);
    allowlist.setRemoteAllow("203.0.113.99", now() + 1h);
    kernel.own = {"198.51.100.1", "2001:db8::1"};
    mode.SetMode(kLockdownMode);
    // In order: base range, whitelist, trusted peer, remote allow, the host's own IPv4 and IPv6,
    // and the mapped form of its IPv4.
    const char* protectedAddrs[] = {"10.0.0.5",      "203.0.113.3",  "198.51.100.20", "203.0.113.99",
                                    "198.51.100.1",  "2001:db8::1",  "::ffff:198.51.100.1"};
    for (const char* ip : protectedAddrs) {
        EXPECT_EQ(remote(ip, 1h), RemoteBanOutcome::Protected) << ip;
        bans.triggerBan(manualBan(ip, 1h));
        bans.policyBan(manualBan(ip, 1h), 3);
    }
    EXPECT_EQ(bans.banCount(), 0u);
    EXPECT_TRUE(kernel.banned.empty());
    EXPECT_EQ(bans.localThreatCount(), 0u);
    // Each refused remote ban is counted under "protected".
    EXPECT_EQ(bans.remoteBansRefused().at("protected"), std::size(protectedAddrs));

    // Loopback is the host's own even when the base ranges are off.
    allowlist.initAllowlist({});
    bans.triggerBan(manualBan("127.0.0.9", 1h));
    bans.triggerBan(manualBan("::1", 1h));
    EXPECT_EQ(bans.banCount(), 0u);

    // The host's addresses are read at most once a second.
    const int listed = kernel.listings;
    // Five bans within the same second reuse the cached list of host addresses.
    for (int i = 0; i < 5; ++i) bans.triggerBan(manualBan("198.51.100.1", 1h));
    EXPECT_EQ(kernel.listings, listed);
    kernel.own = {};
    clock.advance(1s);
    // After a second the list is read again, now empty, so the address can be banned.
    bans.triggerBan(manualBan("198.51.100.1", 1h));
    EXPECT_EQ(kernel.listings, listed + 1);
    EXPECT_TRUE(bans.isCurrentlyBanned("198.51.100.1")) << "no longer ours";
}

TEST_F(BanEngineTest, RemoteBanFillsTheTablesButIsNeitherStoredNorShared) {
    int shared = 0, published = 0, told = 0;
    BanHooks hooks;
    hooks.shareBanWithMesh = [&](const BanSignalFacts&) -> Status {
        ++shared;
        return {};
    };
    hooks.publishCorvaneBan = [&](const ExchangeBanFacts&) { ++published; };
    hooks.broadcastBans = [&] { ++told; };
    bans.setHooks(hooks);
    const auto origin = RemoteBanOrigin::Exchange;
    ASSERT_EQ(bans.applyRemoteBan(RemoteBanRequest{.ip = "203.0.113.30", .ttl = 90s, .sources = {"corvane/x"},
                                                   .meta = BanMeta{kJA4, kJA3, "feed", "CORVANE_EXCHANGE"},
                                                   .origin = origin}),
              RemoteBanOutcome::Applied);
    EXPECT_EQ(banSeconds("203.0.113.30"), 90);
    // The remote table keeps the remote expiry alongside the main ban table.
    EXPECT_EQ(bans.remoteBanSnapshot().at("203.0.113.30"), now() + 90s);
    EXPECT_EQ(bans.remoteBanSourcesSnapshot().at("203.0.113.30"), std::set<std::string>{"corvane/x"});
    EXPECT_EQ(bans.banMetaFor("203.0.113.30"), (BanMeta{kJA4, kJA3, "feed", "CORVANE_EXCHANGE"}));
    EXPECT_TRUE(blocklists.isJA4Blacklisted(kJA4));
    EXPECT_TRUE(blocklists.isJA3Blacklisted(kJA3));
    EXPECT_TRUE(kernel.has("203.0.113.30"));
    // No store row: remote bans are not persisted.
    EXPECT_TRUE(store.rows.empty());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(shared + published, 0) << "a remote ban is never published as our own";
    clock.advance(91s);
    EXPECT_FALSE(blocklists.isJA4Blacklisted(kJA4)) << "fingerprints last the ban's time";

    // A remote report never shortens a ban, nor replaces a local ban's facts; a longer one
    // lengthens it.
    bans.triggerBan(manualBan("203.0.113.31", 5h));
    // A 60 s remote report on a 5 h local ban is still Applied, but the expiry and MANUAL metadata
    // stay.
    EXPECT_EQ(remote("203.0.113.31", 60s), RemoteBanOutcome::Applied);
    EXPECT_EQ(banSeconds("203.0.113.31"), 5 * 3600);
    EXPECT_EQ(bans.banMetaFor("203.0.113.31")->category, "MANUAL");
    // A longer 6 h report extends the same ban.
    EXPECT_EQ(remote("203.0.113.31", 6h), RemoteBanOutcome::Applied);
    EXPECT_EQ(banSeconds("203.0.113.31"), 6 * 3600);
    EXPECT_EQ(bans.remoteKernelEntries(false), 1u) << "203.0.113.30 only: a local ban stays local";
}

// Remote bans may take half of each kernel map; local bans keep the rest.
TEST_F(BanEngineTest, RemoteBansTakeAtMostHalfOfEachBanMap) {
    kernel.capacity = 8;
    // Capacity 8 gives a quota of 8 / 2 = 4 remote entries per map.
    EXPECT_EQ(bans.remoteBanQuota(), 4u);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(remote("203.0.113." + std::to_string(i), 1h), RemoteBanOutcome::Applied);
    EXPECT_EQ(remote("203.0.113.5", 1h), RemoteBanOutcome::QuotaFull);
    // Exchange bans count against the same quota as mesh bans.
    EXPECT_EQ(remote("203.0.113.6", 1h, {}, RemoteBanOrigin::Exchange), RemoteBanOutcome::QuotaFull);
    EXPECT_EQ(remote("203.0.113.1", 2h), RemoteBanOutcome::Applied) << "renewing a remote ban needs no room";
    EXPECT_EQ(remote("2001:db8::5", 1h), RemoteBanOutcome::Applied) << "the IPv6 map has its own share";
    EXPECT_FALSE(bans.isCurrentlyBanned("203.0.113.5"));
    EXPECT_EQ(bans.remoteBanSnapshot().count("203.0.113.5"), 0u);
    EXPECT_EQ(bans.remoteKernelEntries(false), 4u);
    EXPECT_EQ(bans.remoteKernelEntries(true), 1u);
    EXPECT_EQ(bans.remoteBansRefused().at("quota_full"), 2u);
    // Refusal logs are rate limited: this line reports one refusal (.5), and .6 is counted without
    // a line.
    EXPECT_EQ(logs.withPrefix("[BAN] remote ban refused for 203.0.113.5: remote bans hold their share (4) of the "
                              "IPv4 ban map (1 refused since the last report)")
                  .size(),
              1u);
    EXPECT_EQ(logs.withPrefix("[BAN] remote ban refused").size(), 1u) << "at most one line a minute";

    // Local bans always find room.
    for (int i = 10; i < 14; ++i) bans.triggerBan(manualBan("198.51.100." + std::to_string(i), 1h));
    for (int i = 10; i < 14; ++i) EXPECT_TRUE(kernel.has("198.51.100." + std::to_string(i)));
    EXPECT_TRUE(bans.bansNotInKernel().empty());

    // A local ban taking over a remote entry, a release and an expiry each give a slot back.
    bans.triggerBan(manualBan("203.0.113.2", 1h));
    bans.releaseBan("203.0.113.3");
    clock.advance(61min);
    bans.expireBans();  // 203.0.113.4 ran out; .1 was renewed for 2 h
    // After .2 is taken over, .3 is released and .4 expires, only .1 remains remote, so three more
    // fit.
    EXPECT_EQ(bans.remoteKernelEntries(false), 1u);
    for (int i = 20; i < 23; ++i) EXPECT_EQ(remote("203.0.113." + std::to_string(i), 1h), RemoteBanOutcome::Applied);
    EXPECT_EQ(remote("203.0.113.23", 1h), RemoteBanOutcome::QuotaFull);
    EXPECT_EQ(remote("203.0.113.24", 1h), RemoteBanOutcome::QuotaFull);
    // By now 61 minutes have passed, so .23 may log again. Its count of 2 covers .6 and .23; .24
    // is counted without a line.
    EXPECT_EQ(logs.withPrefix("[BAN] remote ban refused").size(), 2u);
    EXPECT_TRUE(logs.contains("[BAN] remote ban refused for 203.0.113.23: remote bans hold their share (4) of the "
                              "IPv4 ban map (2 refused since the last report)"));
}

TEST_F(BanEngineTest, BanThatDidNotReachTheKernelSaysSo) {
    // Every kernel write now fails.
    kernel.refuseAll = true;
    bans.triggerBan(manualBan("203.0.113.40", 1h));
    EXPECT_EQ(remote("203.0.113.41", 1h), RemoteBanOutcome::Applied);
    bans.triggerBan(manualBan("203.0.113.42", 1h));
    EXPECT_TRUE(bans.isCurrentlyBanned("203.0.113.40")) << "the ban stays in the table";
    // Local and remote bans alike stay in the table, marked as not in the kernel.
    EXPECT_EQ(bans.bansNotInKernel(), (std::set<std::string>{"203.0.113.40", "203.0.113.41", "203.0.113.42"}));
    EXPECT_EQ(bans.kernelBanFailureCount(), 3u);
    auto lines = logs.withPrefix("[BAN] kernel ban map write failed");
    // Three failures inside one minute produce a single line.
    ASSERT_EQ(lines.size(), 1u) << "at most one line a minute";
    EXPECT_EQ(lines[0].substr(lines[0].find("[BAN]")),
              "[BAN] kernel ban map write failed for 203.0.113.40: insert failed: map full (1 failed since the last "
              "report; the ban stays in the table)");

    clock.advance(60s);
    kernel.refuseAll = false;
    // A minute later writes succeed again. Rewriting .40 clears its mark, and releasing .41 clears
    // its mark too.
    bans.triggerBan(manualBan("203.0.113.40", 1h));  // a later write that lands clears the mark
    bans.releaseBan("203.0.113.41");
    EXPECT_EQ(bans.bansNotInKernel(), std::set<std::string>{"203.0.113.42"});
    kernel.refuseAll = true;
    // Only .42 is retried and fails. The line reports 3 since the last report: the two earlier
    // unlogged failures plus this one.
    bans.reapplyBansToKernel();  // a restart against a full map: one line for the whole run
    EXPECT_EQ(bans.kernelBanFailureCount(), 4u) << "203.0.113.42 only; .40 is already in";
    lines = logs.withPrefix("[BAN] kernel ban map write failed");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("(3 failed since the last report"), std::string::npos) << lines[1];
}

TEST(BanTimes, PermanentExpiryAndClampedAddition) {
    // permanentBanExpiry is a fixed Unix second, and fromUnixSeconds maps that same second back to
    // it.
    EXPECT_EQ(unixSeconds(permanentBanExpiry()), 253402300799);
    const BanTime t = fromUnixSeconds(1'700'000'000);
    EXPECT_EQ(addClamped(t, std::chrono::seconds(60)), t + std::chrono::seconds(60));
    // Any addition that overflows or passes the permanent expiry clamps to it, and adding to the
    // permanent expiry keeps it.
    EXPECT_EQ(addClamped(t, std::chrono::seconds::max()), permanentBanExpiry());
    EXPECT_EQ(addClamped(t, std::chrono::hours(24 * 365 * 300)), permanentBanExpiry()) << "past year 2262";
    EXPECT_EQ(addClamped(permanentBanExpiry(), std::chrono::seconds(1)), permanentBanExpiry());
    EXPECT_EQ(fromUnixSeconds(253402300799), permanentBanExpiry());
    EXPECT_EQ(unixSeconds(fromUnixSeconds(1'700'000'123)), 1'700'000'123);
}

TEST(EnforcementModes, ShouldEnforceAndDefaultDurations) {
    EnforcementMode m;
    // A new EnforcementMode starts in test mode.
    EXPECT_EQ(m.Mode(), kTestMode);
    struct Case {
        int mode, severity;
        bool enforce;
    };
    // Test mode never enforces. Enforce mode enforces severity 1 but not 0, lockdown enforces even
    // 0, and an unknown mode such as 7 does not enforce.
    for (auto c : {Case{kTestMode, 3, false}, Case{kEnforceMode, 1, true}, Case{kEnforceMode, 0, false},
                   Case{kLockdownMode, 0, true}, Case{7, 3, false}}) {
        m.SetMode(c.mode);
        EXPECT_EQ(m.shouldEnforce(c.severity), c.enforce) << c.mode << "/" << c.severity;
    }
    EXPECT_EQ(modeDefaultDuration(kTestMode), 60s);
    EXPECT_EQ(modeDefaultDuration(kEnforceMode), 5h);
    EXPECT_EQ(modeDefaultDuration(kLockdownMode), 24h);
    // An unknown mode falls back to 300 s.
    EXPECT_EQ(modeDefaultDuration(9), 300s);
}

}  // namespace
}  // namespace vg::testing
