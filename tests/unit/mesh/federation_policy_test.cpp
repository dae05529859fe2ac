/*
 * Tests the policy that accepts or refuses ban signals from other mesh nodes, and the switches
 * that turn federation and sharing on and off. The Federation fixture wires a publishing node
 * (cluster "red") and a receiving node (cluster "blue") to one ManualClock. Signals are therefore
 * signed by a real key, and time moves only when a test advances it. Signals pass payload,
 * identity, signature and time checks, a per-publisher replay cache and rate limits per publisher
 * and per delivering certificate. Each refusal is counted once, by reason, in the receiver's
 * audit. Further tests cover how listed foreign clusters map to trust levels and which switch
 * changes are saved and applied.
 */
#include <gtest/gtest.h>

#include <functional>

#include "mesh/federation_policy.hpp"
#include "mesh/mesh_tls.hpp"
#include "support/subprocess.hpp"
#include "unit/mesh/mesh_pki.hpp"
#include "unit/mesh/trust_fakes.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

using namespace vg;
using namespace std::chrono_literals;

namespace {

// When applyTrustedMeshNetworkPolicy is given the bare IP, the test expects it to appear in
// authoritative_peers in exactly this ip:port form.
const std::string kPeer = "198.51.100.30:9000";

// A publishing node and a receiving node on one movable clock.
struct Federation {
    vgtest::TempDir dir;
    // The same clock is handed to both signal builders, the trust store and the policy, so one
    // advance() ages replay entries, limiter entries and trust together.
    ManualClock clock;

    ConfigStore pubConfig;
    NodeIdentityStore pubIdentity{dir / "pub.key"};
    ClusterIdStore pubCluster{dir / "pub.cluster"};
    FederationAudit pubAudit;
    // Declared after the three stores and the audit it refers to, because members are constructed
    // in declaration order.
    FederationSignals publisher{pubConfig, pubIdentity, pubCluster, pubAudit, clock};

    ConfigStore config;
    NodeIdentityStore identity{dir / "own.key"};
    ClusterIdStore cluster{dir / "own.cluster"};
    FederationAudit audit;
    FederationSignals signals{config, identity, cluster, audit, clock};
    EnforcementMode mode;
    vgtest::FakeTrustNode trustNode;
    TrustStore trust{config, mode, nullptr, trustNode, clock};
    vgtest::FakeFederationNode node;
    // Constructed last, since it holds references to the receiver's config, signals, cluster
    // store, trust store and fake node.
    FederationPolicy policy{config, signals, cluster, trust, node, clock};

    Federation() {
        pubConfig.update([](Config& c) { c.trusted_mesh_network_enabled = true; });
        EXPECT_TRUE(pubIdentity.loadOrCreate().isOk());
        EXPECT_TRUE(pubCluster.SetClusterID("red").isOk());
        // A signing key must exist before prepareTrustedNetworkSignal can sign. The two differing
        // cluster IDs make the publisher a foreign cluster from the receiver's point of view.
        EXPECT_TRUE(cluster.SetClusterID("blue").isOk());
    }
    BanSignal signal(const std::string& ip = "203.0.113.9") {
        BanSignal base;
        base.ip = ip;
        base.reason = "trap touch";
        // Each call yields a signal that is not taken as a replay of an earlier one, as the test
        // accepting a second signal from the same publisher shows.
        auto s = publisher.prepareTrustedNetworkSignal(base);
        EXPECT_TRUE(s.isOk());
        return *s;
    }
    // Returns an empty string on acceptance, or the refusal reason. The certificate text is the
    // delivering peer's identity, and each distinct value gets its own rate allowance.
    std::string validate(const BanSignal& s, const std::string& cert = "") {
        auto st = policy.validateTrustedNetworkSignal(kPeer, cert, s);
        return st ? "" : st.error().msg;
    }
    // Signs s again with the publisher's key: a change the publisher itself made.
    void resign(BanSignal& s) {
        // Clearing first means the new signature is computed over the signal with an empty
        // signature field, not over the old one.
        s.signature.clear();
        s.signature = *signBanSignal(pubIdentity.currentNodeIdentity().PrivateKey, s);
    }
    // The tests expect zero for any of the three to leave its default in force: 120 per minute, a
    // burst of 20 per 10 s and a 300 s replay window. A negative window also falls back to 300 s.
    void setSecurity(int64_t perMin, int64_t burst, int64_t window) {
        config.update([&](Config& c) {
            c.security.mesh_event_rate_limit_per_min = perMin;
            c.security.mesh_event_burst = burst;
            c.security.mesh_replay_window_s = window;
        });
    }
};

}  // namespace

TEST(SignalValidation, EachRefusalHasItsReasonAndIsCountedOnce) {
    struct Row {
        const char* name;
        std::function<void(BanSignal&, TimePoint now)> spoil;
        const char* reason;
        bool signedByPublisher = false;  // the publisher signed the spoiled signal
    };
    // Rows that are not re-signed carry a broken signature, yet expect their own reason. Those
    // reasons are therefore found before the signature is verified. The first row, with both a
    // missing IP and a bad schema, reports invalid_payload. The time rows fall just outside the
    // default 300 s window on each side.
    const Row rows[] = {
        {"no ip, bad schema too", [](BanSignal& s, TimePoint) { s.ip = "", s.schema_version = "v1"; }, "invalid_payload"},
        {"schema", [](BanSignal& s, TimePoint) { s.schema_version = "v1"; }, "schema_mismatch"},
        {"capability without sharing",
         [](BanSignal& s, TimePoint) { s.capability.trusted_network_sharing = false; }, "sharing_disabled"},
        {"publisher is not the key's node",
         [](BanSignal& s, TimePoint) { s.publisher_node_id = "node_00000000000000000000000000000000"; },
         "invalid_publisher_identity"},
        {"no publisher", [](BanSignal& s, TimePoint) { s.publisher_node_id = ""; }, "invalid_publisher_identity"},
        {"time not RFC 3339", [](BanSignal& s, TimePoint) { s.published_at = "15/12/2026 10:00"; }, "invalid_payload"},
        {"six minutes old", [](BanSignal& s, TimePoint now) { s.published_at = formatRFC3339UTC(now - 6min); },
         "replay_detected", true},
        {"six minutes ahead", [](BanSignal& s, TimePoint now) { s.published_at = formatRFC3339UTC(now + 6min); },
         "replay_detected", true},
        {"no event id", [](BanSignal& s, TimePoint) { s.event_id = " "; }, "replay_detected"},
        {"event id of 65 bytes", [](BanSignal& s, TimePoint) { s.event_id = std::string(65, 'e'); }, "invalid_payload",
         true},
        {"a network, not an address", [](BanSignal& s, TimePoint) { s.ip = "0.0.0.0/0"; }, "invalid_payload", true},
        {"text, not an address", [](BanSignal& s, TimePoint) { s.ip = "everyone"; }, "invalid_payload", true},
        {"altered after signing", [](BanSignal& s, TimePoint) { s.ip = "203.0.113.10"; }, "invalid_signature"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh fixture per row keeps the audit counters and the replay and limiter state at
        // zero.
        Federation f;
        BanSignal s = f.signal();
        r.spoil(s, f.clock.now());
        if (r.signedByPublisher) f.resign(s);
        EXPECT_EQ(f.validate(s), r.reason);
        EXPECT_EQ(f.audit.rejected(), 1);
        EXPECT_EQ(f.audit.accepted(), 0);
        // The snapshot must hold only this reason with a count of 1, even where several fields are
        // wrong, as in the first row.
        EXPECT_EQ(f.audit.federationRejectReasonsSnapshot(), (std::map<std::string, int64_t>{{r.reason, 1}}));
    }
}

TEST(SignalValidation, AcceptedOnceThenReplayed) {
    Federation f;
    const BanSignal s = f.signal();
    EXPECT_EQ(f.validate(s), "");
    EXPECT_EQ(f.audit.accepted(), 1);
    // The identical signal is refused the second time, because its publisher and event ID are
    // already in the replay cache.
    EXPECT_EQ(f.validate(s), "replay_detected");
    EXPECT_EQ(f.validate(f.signal()), "");  // a new event of the same publisher
}

TEST(SignalValidation, AForgedCopyChangesNoState) {
    // Copies of a genuine signal with a wrong signature, raced ahead of it and beyond the
    // publisher's burst: neither the replay cache nor the limiters may hear of them.
    Federation f;
    // Sets a publisher burst of 1, with the per-minute limit and replay window left at their
    // defaults.
    f.setSecurity(0, 1, 0);
    const BanSignal genuine = f.signal();
    BanSignal forged = genuine;
    forged.reason = "forged";
    // Twenty-five forgeries, well past the burst of 1, are each refused for their signature and
    // never for rate. The signature is therefore checked before any limiter or cache entry is
    // made.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(f.validate(forged, "member"), "invalid_signature");
    EXPECT_EQ(f.policy.replayEntries(), 0u);
    EXPECT_EQ(f.policy.limiterKeys(), 0u);
    // The genuine signal is accepted on first delivery, so the forgeries neither spent its
    // allowance nor recorded its event ID.
    EXPECT_EQ(f.validate(genuine, "honest"), "");
    EXPECT_EQ(f.validate(genuine, "honest"), "replay_detected");
    EXPECT_EQ(f.validate(f.signal(), "honest"), "rate_limit_exceeded");  // burst of 1 spent by the genuine one
    // Advancing 10 s plus 1 ms takes the single use out of the 10-second burst window; at exactly
    // 10 s it would still count.
    f.clock.advance(10s + 1ms);
    EXPECT_EQ(f.validate(f.signal(), "honest"), "");
}

TEST(SignalValidation, EachDeliveringCertificateHasItsOwnAllowance) {
    Federation f;
    // The publisher's limits are raised out of the way, so only the per-certificate limit can
    // refuse.
    f.setSecurity(1000, 1000, 0);  // the publisher's own limit out of the way
    for (int i = 0; i < 20; ++i) ASSERT_EQ(f.validate(f.signal(), "member"), "") << i;
    EXPECT_EQ(f.validate(f.signal(), "member"), "rate_limit_exceeded");  // default burst 20 per 10 s
    // Another delivering certificate starts with a full allowance of its own.
    EXPECT_EQ(f.validate(f.signal(), "other"), "");
    f.config.update([](Config& c) { c.security.mesh_peer_burst = 1000; });
    // The clock never moves here. The 20 earlier acceptances plus these 100 make 120 for "member"
    // at a single instant, since the refused 21st is not counted.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(f.validate(f.signal(), "member"), "") << i;  // 120 in the minute
    EXPECT_EQ(f.validate(f.signal(), "member"), "rate_limit_exceeded");  // default 120 per minute
    // One millisecond past 60 s drops all 120 from the one-minute window.
    f.clock.advance(60s + 1ms);
    EXPECT_EQ(f.validate(f.signal(), "member"), "");
}

TEST(SignalFreshness, ReplayCacheIsCappedAndPrunedByAge) {
    Federation f;
    const TimePoint t0 = f.clock.now();
    for (size_t i = 0; i < kMaxReplayEntries; ++i)
        ASSERT_TRUE(f.policy.validateSignalFreshness("node_" + std::to_string(i % 5000), "e" + std::to_string(i), t0)
                        .isOk());
    // Once the cache holds kMaxReplayEntries entries, a new entry is refused with
    // rate_limit_exceeded instead of evicting an old one, and the size stays at the cap.
    EXPECT_EQ(f.policy.validateSignalFreshness("node_new", "e", t0).message(), "rate_limit_exceeded");
    EXPECT_EQ(f.policy.replayEntries(), kMaxReplayEntries);
    // At 301 s every entry is past the default 300 s window and is pruned, leaving only the newly
    // accepted one.
    f.clock.advance(301s);
    EXPECT_TRUE(f.policy.validateSignalFreshness("node_new", "e", f.clock.now()).isOk());
    EXPECT_EQ(f.policy.replayEntries(), 1u);
}

TEST(SignalRateLimit, LimiterKeysAreCappedAndIdleOnesDropped) {
    Federation f;
    for (size_t i = 0; i < kMaxLimiterKeys; ++i)
        ASSERT_TRUE(f.policy.enforceSignalRateLimit("node_" + std::to_string(i), kZeroTime).isOk());
    EXPECT_FALSE(f.policy.enforceSignalRateLimit("node_new", kZeroTime).isOk());
    // node_1 has used only 1 of its 20, so an existing key is still served while the key table is
    // full.
    EXPECT_TRUE(f.policy.enforceSignalRateLimit("node_1", kZeroTime).isOk());  // known keys keep their allowance
    f.clock.advance(61s);
    // After 61 s with no use, every old key is idle past one minute and is dropped, which frees
    // room for the new key.
    EXPECT_TRUE(f.policy.enforceSignalRateLimit("node_new", kZeroTime).isOk());
    EXPECT_EQ(f.policy.limiterKeys(), 1u);
}

TEST(SignalFreshness, ReplayWindow) {
    struct Row {
        int64_t window;
        std::chrono::seconds offset;
        bool ok;
    };
    // Window 0 or a negative window means 300 s, inclusive at both ends: -300 s passes and -301 s
    // fails. A window of 10 allows ±10 s, so -11 s and +11 s are refused.
    const Row rows[] = {{0, -300s, true}, {0, -301s, false}, {0, 300s, true}, {0, 301s, false},
                        {-5, -301s, false}, {10, -10s, true}, {10, -11s, false}, {10, 11s, false}};
    for (const auto& r : rows) {
        Federation f;
        f.setSecurity(0, 0, r.window);
        const TimePoint now = f.clock.now();
        EXPECT_EQ(f.policy.validateSignalFreshness("node_p", "e1", now + r.offset).isOk(), r.ok)
            << r.window << " " << r.offset.count();
    }

    Federation f;
    const TimePoint t0 = f.clock.now();
    EXPECT_TRUE(f.policy.validateSignalFreshness("node_p", "e1", t0).isOk());
    EXPECT_FALSE(f.policy.validateSignalFreshness("node_p", "e1", t0).isOk());
    // Replay is keyed per publisher, so a second publisher may reuse the same event ID.
    EXPECT_TRUE(f.policy.validateSignalFreshness("node_q", "e1", t0).isOk());  // per publisher
    // Once the first has left the window it is pruned and the ID is free again.
    f.clock.advance(301s);
    EXPECT_TRUE(f.policy.validateSignalFreshness("node_p", "e1", f.clock.now()).isOk());
}

TEST(SignalRate, BurstOfTwentyPerTenSeconds) {
    Federation f;
    const std::string pub = "node_p";
    // Twenty calls at one instant use up the default burst.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(f.policy.enforceSignalRateLimit(pub, kZeroTime).isOk()) << i;
    auto st = f.policy.enforceSignalRateLimit(pub, kZeroTime);
    ASSERT_FALSE(st.isOk());
    EXPECT_EQ(st.error().msg, "rate_limit_exceeded");
    EXPECT_TRUE(f.policy.enforceSignalRateLimit("node_q", kZeroTime).isOk());  // per publisher
    f.clock.advance(10s);
    EXPECT_FALSE(f.policy.enforceSignalRateLimit(pub, kZeroTime).isOk());  // the cutoff instant still counts
    // One millisecond later, the twenty entries at the old instant fall before the cutoff.
    f.clock.advance(1ms);
    EXPECT_TRUE(f.policy.enforceSignalRateLimit(pub, kZeroTime).isOk());
    // The receiver's clock counts, not the published time.
    EXPECT_TRUE(f.policy.enforceSignalRateLimit(pub, f.clock.now() - 1h).isOk());

    const TimePoint t0 = f.clock.now();
    // trimTimes keeps the times at or after the cutoff, in their given order. It filters the whole
    // list rather than stopping early, so t0-3s after t0 is dropped as well: {t0-2s, t0-1s, t0,
    // t0-3s} with cutoff t0-1s gives {t0-1s, t0}.
    EXPECT_EQ(trimTimes({t0 - 2s, t0 - 1s, t0, t0 - 3s}, t0 - 1s), (std::vector<TimePoint>{t0 - 1s, t0}));
}

TEST(SignalRate, PerMinuteLimitWithTheBurstRaised) {
    Federation f;
    // A burst of 1000 leaves the default 120 per minute as the binding limit.
    f.setSecurity(0, 1000, 0);
    for (int i = 0; i < 120; ++i) {
        ASSERT_TRUE(f.policy.enforceSignalRateLimit("node_p", kZeroTime).isOk()) << i;
        f.clock.advance(100ms);
    }
    // The 120 calls are spaced 100 ms apart, the last at 11.9 s, so the clock reads 12 s here.
    EXPECT_FALSE(f.policy.enforceSignalRateLimit("node_p", kZeroTime).isOk());  // the 121st, at 12 s
    f.clock.advance(48s);
    // Now at exactly 60 s after the first call, which still counts because the cutoff instant is
    // inclusive.
    EXPECT_FALSE(f.policy.enforceSignalRateLimit("node_p", kZeroTime).isOk());  // 60 s after the first
    f.clock.advance(1ms);
    EXPECT_TRUE(f.policy.enforceSignalRateLimit("node_p", kZeroTime).isOk());

    Federation g;
    // A per-minute limit of 3 applies even though the default burst of 20 is larger, so the fourth
    // call is refused.
    g.setSecurity(3, 0, 0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(g.policy.enforceSignalRateLimit("node_p", kZeroTime).isOk());
    EXPECT_FALSE(g.policy.enforceSignalRateLimit("node_p", kZeroTime).isOk());
}

TEST(TrustedNetworks, Normalised) {
    const std::string long129(129, 'a');
    const std::string long128(128, 'b');
    auto got = normalizeTrustedMeshNetworks({
        {" b ", 1}, {"c", 7}, {"a", 3}, {"-x", 3}, {long129, 3}, {"a", 0}, {"d_e.f:g-h", -1},
        {"", 2}, {"x y", 2}, {long128, 2}, {"é", 2},
    });
    // Names are trimmed. Empty names, names starting with '-', names longer than 128, and names
    // with a space or a non-ASCII letter are dropped, while '_', '.', ':' and '-' are allowed
    // inside. Levels are clamped to 0..3 (7 gives 3, -1 gives 0). The repeated "a" is kept once,
    // with level 3. The result is sorted by level, highest first, then by name.
    EXPECT_EQ(got, (std::vector<TrustedMeshNetwork>{{"a", 3}, {"c", 3}, {long128, 2}, {"b", 1}, {"d_e.f:g-h", 0}}));
}

TEST(TrustedNetworks, PeerOfAListedForeignClusterGetsItsLevel) {
    Federation f;
    f.config.update([](Config& c) {
        // The " red " at 3 and "red" at 0 collapse to one entry, so red is expected at level 3.
        c.mesh.trusted_networks = {{"green", 1}, {" red ", 3}, {"blue", 3}, {"red", 0}};
    });
    // The asked-for cluster name is trimmed before lookup, and a blank one finds no entry.
    EXPECT_EQ(f.policy.trustedMeshNetworkPolicy(" red ")->trust_level, 3);
    EXPECT_FALSE(f.policy.trustedMeshNetworkPolicy("  ").has_value());

    PeerCapability cap;
    cap.cluster_id = " red ";
    // Level 3 makes the peer authoritative, with score 100, and lists it among the authoritative
    // peers.
    f.policy.applyTrustedMeshNetworkPolicy("198.51.100.30", cap);
    EXPECT_EQ(f.config.get()->mesh.authoritative_peers, std::vector<std::string>{kPeer});
    EXPECT_EQ(f.trust.getOrCreateTrust(kPeer).Score, 100);
    EXPECT_EQ(f.trust.trustLevelOf(kPeer), kTrustAuthoritative);

    cap.cluster_id = "green";
    // Level 1 makes the peer federated with score 30, and removes it from the authoritative peers
    // again.
    f.policy.applyTrustedMeshNetworkPolicy(kPeer, cap);
    EXPECT_TRUE(f.config.get()->mesh.authoritative_peers.empty());
    EXPECT_EQ(f.trust.getOrCreateTrust(kPeer).Score, 30);
    EXPECT_EQ(f.trust.trustLevelOf(kPeer), kTrustFederated);

    // Own cluster (even though listed), an unlisted one, none: the earned score stays.
    for (const char* other : {"blue", "grey", " "}) {
        // A score is first earned through validity, then each unlisted, blank or own cluster must
        // leave it untouched. The own cluster counts even though "blue" is listed at level 3.
        f.trust.updateTrustOnValidity({kPeer}, true);
        const double earned = f.trust.getOrCreateTrust(kPeer).Score;
        cap.cluster_id = other;
        f.policy.applyTrustedMeshNetworkPolicy(kPeer, cap);
        EXPECT_EQ(f.trust.getOrCreateTrust(kPeer).Score, earned) << other;
    }
}

TEST(TrustedNetworks, APinnedNetworkGivesItsLevelOnlyToAMatchingCertificate) {
    vgtest::MeshPki pki, otherPki;
    ASSERT_TRUE(pki.ok() && otherPki.ok());
    ASSERT_TRUE(pki.leaf("member", "subjectAltName=IP:198.51.100.30\n"));
    ASSERT_TRUE(otherPki.leaf("foreign", "subjectAltName=IP:198.51.100.30\n"));
    const std::string member = vgtest::slurp(pki.path("member.pem"));
    const std::string foreign = vgtest::slurp(otherPki.path("foreign.pem"));
    // The fingerprint is compared as a 64-character hex string, the length of a SHA-256 digest in
    // hex.
    const std::string memberSha = inspectPeerCertificate(member).fingerprint;
    ASSERT_EQ(memberSha.size(), 64u);

    struct Row {
        const char* name;
        TrustedMeshNetwork entry;
        const std::string* pem;
        int level;
    };
    // Without a pin, the cluster claim alone grants the level. A fingerprint pin is matched after
    // trimming and without regard to case. A CA pin requires a certificate issued by that CA. An
    // unreadable CA file leaves the peer untrusted. Level 3 maps to authoritative and level 2 to
    // trusted.
    const std::vector<Row> rows = {
        {"unpinned: the claim is believed", {"red", 3}, &foreign, kTrustAuthoritative},
        {"fingerprint pin, other certificate", {"red", 3, {memberSha}, ""}, &foreign, kTrustUntrusted},
        {"fingerprint pin, matching (any case)", {"red", 3, {" " + toUpper(memberSha) + " "}, ""}, &member,
         kTrustAuthoritative},
        {"CA pin, certificate of another CA", {"red", 2, {}, otherPki.path("ca.pem")}, &member, kTrustUntrusted},
        {"CA pin, issued by it", {"red", 2, {}, otherPki.path("ca.pem")}, &foreign, kTrustTrusted},
        {"CA pin, unreadable file", {"red", 2, {}, pki.path("missing.pem")}, &member, kTrustUntrusted},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Federation f;
        f.config.update([&](Config& c) { c.mesh.trusted_networks = {r.entry}; });
        PeerCapability cap;
        cap.cluster_id = "red";
        // The third argument is the delivering peer's certificate PEM, which the pins are checked
        // against.
        f.policy.applyTrustedMeshNetworkPolicy(kPeer, cap, *r.pem);
        EXPECT_EQ(f.trust.trustLevelOf(kPeer), r.level);
    }
}

TEST(FederationSwitches, MeshParticipationSavesOnlyOnChangeAndAlwaysApplies) {
    Federation f;
    f.config.update([](Config& c) { c.mesh.peers = {"198.51.100.31", " ", "198.51.100.32"}; });
    // The return value reports whether the setting changed and was saved. Turning it off while
    // already off saves nothing, yet still clears remote state and peer tables and broadcasts once
    // each.
    EXPECT_FALSE(f.policy.setTrustedMeshNetwork(false));
    EXPECT_EQ(f.node.saves, 0);
    EXPECT_EQ(f.node.remoteClears, 1);  // already off: the remote state is cleared again
    EXPECT_EQ(f.node.peerClears, 1);
    EXPECT_EQ(f.node.banBroadcasts, 1);
    EXPECT_EQ(f.node.peerBroadcasts, 1);

    EXPECT_TRUE(f.policy.setTrustedMeshNetwork(true));
    EXPECT_TRUE(f.policy.trustedMeshNetworkEnabled());
    EXPECT_EQ(f.node.saves, 1);
    // Turning on connects to each configured peer, skipping the blank entry.
    EXPECT_EQ(f.node.connects, (std::vector<std::string>{"198.51.100.31", "198.51.100.32"}));
    EXPECT_EQ(f.node.remoteClears, 1);

    f.node.running = false;
    // Asked to turn on while already on, with the node stopped, it reports no change and makes no
    // new connection.
    EXPECT_FALSE(f.policy.setTrustedMeshNetwork(true));
    EXPECT_EQ(f.node.connects.size(), 2u);
    EXPECT_TRUE(f.policy.setTrustedMeshNetwork(false));
    EXPECT_EQ(f.node.saves, 2);
    EXPECT_EQ(f.node.remoteClears, 2);
    EXPECT_EQ(f.node.peerClears, 1);  // no server, no peer tables to clear
    // Turning off saves and clears remote state again, and the ban broadcast still goes out while
    // the node is stopped.
    EXPECT_EQ(f.node.banBroadcasts, 2);
}

TEST(FederationSwitches, SharingSwitchTurnsAConfiguredExchangeOn) {
    Federation f;
    EXPECT_TRUE(f.policy.setTrustedNetworkSharing(true));
    // Sharing is switched on and saved, but the exchange stays disabled because the fake node
    // reports none configured.
    EXPECT_FALSE(f.config.get()->exchange.enabled);  // not configured: left alone
    EXPECT_EQ(f.node.saves, 1);

    f.node.exchange = true;
    // With an exchange configured, a repeated request reports no change and saves nothing, yet the
    // exchange is still turned on.
    EXPECT_FALSE(f.policy.setTrustedNetworkSharing(true));  // unchanged: nothing saved
    EXPECT_TRUE(f.config.get()->exchange.enabled);
    EXPECT_EQ(f.node.saves, 1);

    // Turning sharing off saves and clears the sharing flag, but leaves the exchange enabled.
    EXPECT_TRUE(f.policy.setTrustedNetworkSharing(false));
    EXPECT_TRUE(f.config.get()->exchange.enabled);
    EXPECT_FALSE(f.config.get()->trusted_network_sharing_enabled);
    EXPECT_EQ(f.node.saves, 2);
}
