/*
 * Tests the federation signal layer: the canonical text of a BanSignal that signatures cover,
 * Ed25519 signing and verification against the openssl command line, peer capability validation
 * with audit counting, preparation of outgoing signals by classification level, and turning a
 * received signal into a mesh event. The Federation fixture wires a ConfigStore,
 * NodeIdentityStore, ClusterIdStore and FederationAudit into one FederationSignals, stored in a
 * temp directory, with sharing on and a cluster ID. Tests change settings and identity through
 * those stores, then read results back through the signals object and the audit counters.
 */
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "mesh/remote_signals.hpp"
#include "mesh/signals.hpp"
#include "support/log_capture.hpp"
#include "support/subprocess.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

using namespace vg;
using vgtest::TempDir;

namespace {

// Every field is set. The reason holds characters the canonical form must escape: HTML-sensitive
// signs, a control byte, quote, backslash, a line separator, an invalid byte and a newline. The
// capability's node_id is padded and its list unsorted, to exercise trimming and sorting.
BanSignal sampleSignal() {
    BanSignal s;
    s.schema_version = "v2";
    s.event_id = "e1";
    s.publisher_node_id = "node_p";
    s.published_at = "2026-12-15T10:00:00Z";
    s.data_classification = "L4";
    // The signature is left out of the canonical form, so any text here must not change it.
    s.signature = "not part of the signed form";
    // Field order: schema, node_id, tenant, cluster, sharing flag, public key, capability list.
    s.capability = {"v2", " node_p ", "t", "c", true, "PK", {"trusted_network_sharing", "local_protection"}};
    s.ip = "203.0.113.7";
    s.reason = "a<b>&c\x01\"\\\xe2\x80\xa8\xff\n";
    s.target_ip = "198.51.100.2";
    s.target = "22";
    s.service = "ssh";
    s.category = "trap";
    s.event_type = "MESH_INTEL";
    s.interface = "eth0";
    s.payload = "x\ty";
    return s;
}

// Written by hand from the rules: no signature, capability trimmed and sorted, the node's
// string escaping.
const char* kSampleCanonical =
    R"({"schema_version":"v2","event_id":"e1","publisher_node_id":"node_p","published_at":"2026-12-15T10:00:00Z",)"
    R"("data_classification":"L4","capability":{"schema_version":"v2","node_id":"node_p","tenant_id":"t",)"
    R"("cluster_id":"c","trusted_network_sharing":true,"public_key":"PK","capabilities":["local_protection",)"
    R"("trusted_network_sharing"]},"ip":"203.0.113.7","reason":"a\u003cb\u003e\u0026c\u0001\"\\\u2028\ufffd\n",)"
    R"("ja4":"","ja3":"","target_ip":"198.51.100.2","target":"22","service":"ssh","category":"trap",)"
    R"("event_type":"MESH_INTEL","interface":"eth0","payload":"x\ty"})";

// A node with its own identity key and cluster ID under a temp directory. All members share the
// manual clock, and signals reads the other stores on each call.
struct Federation {
    TempDir dir;
    ManualClock clock;
    ConfigStore config;
    NodeIdentityStore identity{dir / "identity.key"};
    ClusterIdStore cluster{dir / "cluster.id"};
    FederationAudit audit;
    FederationSignals signals{config, identity, cluster, audit, clock};

    // Sharing on, an identity created or loaded from identity.key, and cluster "blue", so prepare
    // and validate can succeed by default.
    Federation() {
        config.update([](Config& c) { c.trusted_mesh_network_enabled = true; });
        EXPECT_TRUE(identity.loadOrCreate().isOk());
        EXPECT_TRUE(cluster.SetClusterID("blue").isOk());
    }
    // The setting is stored as given; normalising it is left to prepareTrustedNetworkSignal.
    void setClassification(const std::string& v) {
        config.update([&](Config& c) { c.security.mesh_data_classification = v; });
    }
};

}  // namespace

// Output is compared byte for byte. An empty signal still writes every key: strings as "", the
// sharing flag as false and an empty capability list as null.
TEST(Canonical, FixedVectorsByteForByte) {
    EXPECT_EQ(canonicalBanSignal(sampleSignal()), kSampleCanonical);

    BanSignal empty;
    EXPECT_EQ(canonicalBanSignal(empty),
              R"({"schema_version":"","event_id":"","publisher_node_id":"","published_at":"","data_classification":"",)"
              R"("capability":{"schema_version":"","node_id":"","tenant_id":"","cluster_id":"",)"
              R"("trusted_network_sharing":false,"public_key":"","capabilities":null},"ip":"","reason":"","ja4":"",)"
              R"("ja3":"","target_ip":"","target":"","service":"","category":"","event_type":"","interface":"","payload":""})");
}

// The capability is trimmed and sorted before writing, and the signature is dropped. Signal fields
// are written as they are, so one extra blank changes the result.
TEST(Canonical, NormalisesTheCapabilityButNotTheSignal) {
    const std::string base = canonicalBanSignal(sampleSignal());
    auto reordered = sampleSignal();
    reordered.capability.capabilities = {"local_protection", "trusted_network_sharing"};
    reordered.capability.node_id = "node_p\t";
    reordered.signature = "different";
    EXPECT_EQ(canonicalBanSignal(reordered), base);

    auto blank = sampleSignal();
    blank.reason += " ";
    EXPECT_NE(canonicalBanSignal(blank), base);
    auto ip = sampleSignal();
    ip.ip = " 203.0.113.7";
    EXPECT_NE(canonicalBanSignal(ip), base);
}

// A signature made by the openssl command line over the canonical bytes verifies in the node,
// and the node's own signature of the same bytes is identical (Ed25519 is deterministic).
TEST(Signature, InteroperatesWithOpenSSLCommandLine) {
    TempDir dir;
    auto f = [&](const char* n) { return dir / n; };
    const BanSignal signal = sampleSignal();
    vgtest::spit(f("msg"), canonicalBanSignal(signal));
    // Generates an Ed25519 key and signs the canonical bytes raw. The last 32 bytes of the DER
    // public and private encodings are the raw public key and the seed.
    ASSERT_TRUE(vgtest::succeeds("(openssl genpkey -algorithm ed25519 -out " + f("k.pem") + " && openssl pkeyutl -sign -rawin -inkey " +
                                 f("k.pem") + " -in " + f("msg") + " -out " + f("sig") + " && openssl pkey -in " + f("k.pem") +
                                 " -pubout -outform DER | tail -c 32 > " + f("pub") + " && openssl pkey -in " + f("k.pem") +
                                 " -outform DER | tail -c 32 > " + f("seed") + ")"));
    auto bytes = [&](const char* n) {
        std::string s = vgtest::slurp(f(n));
        return Bytes(s.begin(), s.end());
    };
    Bytes pub = bytes("pub"), seed = bytes("seed"), sig = bytes("sig");
    ASSERT_EQ(pub.size(), 32u);
    ASSERT_EQ(seed.size(), 32u);
    ASSERT_EQ(sig.size(), 64u);

    BanSignal received = signal;
    // Padding around the base64 signature is trimmed before decoding, so it still verifies.
    received.signature = " " + base64Encode(sig) + "\n";
    EXPECT_TRUE(verifyBanSignalSignature(pub, received));

    auto ours = signBanSignal(seed, signal);
    ASSERT_TRUE(ours.isOk()) << ours.message();
    // A 64-byte signature in base64 is 22 groups of 4, which is 88 characters.
    EXPECT_EQ(*ours, base64Encode(sig));
    EXPECT_EQ(ours->size(), 88u);

    // Any signed field changed after signing breaks it; a reordered capability list does not.
    std::vector<std::function<void(BanSignal&)>> tamper = {
        [](BanSignal& s) { s.ip = "203.0.113.8"; },
        [](BanSignal& s) { s.reason += "!"; },
        [](BanSignal& s) { s.published_at = "2026-12-15T10:00:01Z"; },
        [](BanSignal& s) { s.capability.public_key = "PK2"; },
        [](BanSignal& s) { s.capability.trusted_network_sharing = false; },
        [](BanSignal& s) { s.capability.capabilities.pop_back(); },
        [](BanSignal& s) { s.payload.clear(); },
    };
    // Each edit changes a signed field, so every check must fail.
    for (size_t i = 0; i < tamper.size(); ++i) {
        BanSignal t = received;
        tamper[i](t);
        EXPECT_FALSE(verifyBanSignalSignature(pub, t)) << "tamper " << i;
    }
    // The capability list is sorted before verifying, so swapping its order keeps the signature
    // valid.
    BanSignal reordered = received;
    std::swap(reordered.capability.capabilities[0], reordered.capability.capabilities[1]);
    EXPECT_TRUE(verifyBanSignalSignature(pub, reordered));

    // Empty, blank, non-base64 and too-short signatures are each refused rather than throwing.
    for (const char* bad : {"", "   ", "not-base64!!", "AAAA"}) {
        BanSignal t = received;
        t.signature = bad;
        EXPECT_FALSE(verifyBanSignalSignature(pub, t)) << bad;
    }
    EXPECT_FALSE(verifyBanSignalSignature(Bytes(32, 0), received));
}

// Tenant and cluster both take the cluster ID, and the public key is the identity's key in base64.
// Turning sharing off drops "trusted_network_sharing" from the list and clears the flag.
TEST(Capability, CurrentReflectsIdentityClusterAndSetting) {
    Federation fx;
    auto c = fx.signals.currentPeerCapability();
    EXPECT_EQ(c.schema_version, "v2");
    EXPECT_EQ(c.node_id, fx.identity.currentNodeIdentity().NodeID);
    EXPECT_EQ(c.tenant_id, "blue");
    EXPECT_EQ(c.cluster_id, "blue");
    EXPECT_TRUE(c.trusted_network_sharing);
    EXPECT_EQ(c.public_key, base64Encode(fx.identity.currentNodeIdentity().PublicKey));
    EXPECT_EQ(c.capabilities, (std::vector<std::string>{"local_protection", "ja4_intelligence", "trusted_network_sharing"}));
    EXPECT_TRUE(fx.signals.validatePeerCapability(c).isOk());

    fx.config.update([](Config& cfg) { cfg.trusted_mesh_network_enabled = false; });
    c = fx.signals.currentPeerCapability();
    EXPECT_FALSE(c.trusted_network_sharing);
    EXPECT_EQ(c.capabilities, (std::vector<std::string>{"local_protection", "ja4_intelligence"}));
}

// Cases are ordered to show which check wins. Schema comes first, then node identity (even with
// sharing off), then sharing (even with a bad key), then key decoding, key length and whether the
// key matches the node ID. Each refusal is counted by reason and logged.
TEST(Capability, ValidationReasonsInOrderAndRecorded) {
    Federation fx;
    vgtest::LogCapture log;
    const PeerCapability good = fx.signals.currentPeerCapability();
    auto other = ed25519Generate();
    ASSERT_TRUE(other.isOk());

    struct Case {
        const char* what;
        std::function<void(PeerCapability&)> edit;
        const char* reason;
    };
    const Case cases[] = {
        {"blank before v2", [](PeerCapability& c) { c.schema_version = " v2"; }, "schema_mismatch"},
        {"everything wrong", [](PeerCapability& c) { c = {}; c.schema_version = "v1"; }, "schema_mismatch"},
        {"blank node id, sharing off", [](PeerCapability& c) { c.node_id = "  "; c.trusted_network_sharing = false; },
         "invalid_publisher_identity"},
        {"sharing off, bad key", [](PeerCapability& c) { c.trusted_network_sharing = false; c.public_key = "%%"; },
         "sharing_disabled"},
        {"key not base64", [](PeerCapability& c) { c.public_key = "%%"; }, "invalid_publisher_identity"},
        {"key 31 bytes", [](PeerCapability& c) { c.public_key = base64Encode(Bytes(31, 7)); }, "invalid_publisher_identity"},
        {"another node's key", [&](PeerCapability& c) { c.public_key = base64Encode(other->publicKey); },
         "invalid_publisher_identity"},
        {"padded node id", [](PeerCapability& c) { c.node_id = " " + c.node_id; }, "invalid_publisher_identity"},
    };
    for (const auto& tc : cases) {
        PeerCapability c = good;
        tc.edit(c);
        auto st = fx.signals.validatePeerCapability(c);
        ASSERT_FALSE(st.isOk()) << tc.what;
        EXPECT_EQ(st.message(), tc.reason) << tc.what;
        // The publisher is the sender's text: logged cut and cleaned like a payload.
        EXPECT_TRUE(log.contains("[MESH][AUDIT] rejected peer= publisher=" + sanitizePayload(c.node_id, 200) +
                                 " reason=" + tc.reason))
            << tc.what;
    }
    // A padded but otherwise good key is accepted: the key is trimmed, the ID is not.
    PeerCapability padded = good;
    // Blanks around the key are trimmed, while the padded node ID case above is refused.
    padded.public_key = " " + good.public_key + " ";
    EXPECT_TRUE(fx.signals.validatePeerCapability(padded).isOk());

    // Eight refusals: two schema_mismatch, five invalid_publisher_identity and one
    // sharing_disabled. The accepted padded key is not counted.
    EXPECT_EQ(fx.audit.rejected(), 8);
    auto reasons = fx.audit.federationRejectReasonsSnapshot();
    EXPECT_EQ(reasons["schema_mismatch"], 2);
    EXPECT_EQ(reasons["invalid_publisher_identity"], 5);
    EXPECT_EQ(reasons["sharing_disabled"], 1);
    fx.audit.recordFederationAccept("198.51.100.4:9000", "node_x");
    EXPECT_EQ(fx.audit.accepted(), 1);
    EXPECT_TRUE(log.contains("[MESH][AUDIT] accepted peer=198.51.100.4:9000 publisher=node_x"));
}

// The classification setting is trimmed and upper-cased. Empty or unknown values such as L5 fall
// back to L2. L1 clears reason, service and interface, and L1 and L2 also clear target_ip. The
// 300-byte payload is dropped at L1 and L2, cut to 120 at L3 and cut to 200 at L4.
TEST(Prepare, FillsClassifiesAndSigns) {
    Federation fx;
    BanSignal base;
    base.ip = "203.0.113.9";
    base.reason = "trap <ssh>";
    base.target_ip = "198.51.100.1";
    base.target = "22";
    base.service = "ssh";
    base.interface = "eth0";
    base.event_type = "MESH_INTEL";
    base.payload = std::string(300, 'p');

    struct Case {
        const char* setting;
        const char* level;
        size_t payload;
        bool details;
    };
    const Case cases[] = {
        {"", "L2", 0, true}, {" l1 ", "L1", 0, false}, {"L5", "L2", 0, true}, {"l3", "L3", 120, true}, {"L4", "L4", 200, true},
    };
    int64_t contributed = 0;
    for (const auto& tc : cases) {
        fx.setClassification(tc.setting);
        auto s = fx.signals.prepareTrustedNetworkSignal(base);
        ASSERT_TRUE(s.isOk()) << s.message();
        // Every successful prepare adds one to contributed.
        EXPECT_EQ(++contributed, fx.audit.contributed());
        EXPECT_EQ(s->data_classification, tc.level) << tc.setting;
        EXPECT_EQ(s->payload.size(), tc.payload) << tc.setting;
        EXPECT_EQ(s->reason.empty(), !tc.details) << tc.setting;
        EXPECT_EQ(s->service.empty(), !tc.details) << tc.setting;
        EXPECT_EQ(s->interface.empty(), !tc.details) << tc.setting;
        EXPECT_EQ(s->target_ip.empty(), std::string(tc.level) == "L1" || std::string(tc.level) == "L2") << tc.setting;
        EXPECT_EQ(s->schema_version, "v2");
        // Each prepared signal gets a 32-character event ID, this node's ID, the clock's time, the
        // current capability and a signature that verifies with the node's public key.
        EXPECT_EQ(s->event_id.size(), 32u);
        EXPECT_EQ(s->publisher_node_id, fx.identity.currentNodeIdentity().NodeID);
        EXPECT_EQ(s->published_at, "2023-11-14T22:13:20Z");
        EXPECT_EQ(s->capability, fx.signals.currentPeerCapability());
        EXPECT_TRUE(verifyBanSignalSignature(fx.identity.currentNodeIdentity().PublicKey, *s));
        EXPECT_TRUE(fx.signals.validatePeerCapability(s->capability).isOk());
    }
    fx.setClassification("L4");
    base.reason = "a<b";
    auto s = fx.signals.prepareTrustedNetworkSignal(base);
    ASSERT_TRUE(s.isOk());
    // The reason is escaped in the canonical form, and a second prepare gets a new event ID.
    EXPECT_NE(canonicalBanSignal(*s).find(R"("reason":"a\u003cb")"), std::string::npos);
    EXPECT_NE(fx.signals.prepareTrustedNetworkSignal(base)->event_id, s->event_id);
}

// Preparing refuses when sharing is off, then when the identity is empty, and neither refusal
// counts as a contribution.
TEST(Prepare, RefusesWhenSharingOffOrIdentityBroken) {
    Federation fx;
    fx.config.update([](Config& c) { c.trusted_mesh_network_enabled = false; });
    EXPECT_EQ(fx.signals.prepareTrustedNetworkSignal({}).message(), "sharing disabled");
    fx.config.update([](Config& c) { c.trusted_mesh_network_enabled = true; });
    fx.identity.setNodeIdentity({});
    EXPECT_EQ(fx.signals.prepareTrustedNetworkSignal({}).message(), "missing node id");
    EXPECT_EQ(fx.audit.contributed(), 0);
}

TEST(RemoteSignal, VerifiedAgainstThePublishersCapability) {
    Federation fx;
    vgtest::LogCapture log;
    BanSignal base;
    base.ip = "203.0.113.9";
    base.event_type = "MESH_INTEL";
    auto s = fx.signals.prepareTrustedNetworkSignal(base);
    ASSERT_TRUE(s.isOk());
    const std::string peer = "198.51.100.4:9000", pub = s->publisher_node_id;
    // A prepared signal verifies against its own capability and is logged as accepted with peer
    // and publisher.
    EXPECT_TRUE(verifyReceivedBanSignal(fx.signals, peer, *s).isOk());
    EXPECT_TRUE(log.contains("[MESH][AUDIT] accepted peer=" + peer + " publisher=" + pub));

    BanSignal altered = *s;
    altered.ip = "203.0.113.10";
    EXPECT_EQ(verifyReceivedBanSignal(fx.signals, peer, altered).message(), "invalid_signature");
    EXPECT_TRUE(log.contains("[MESH][AUDIT] rejected peer=" + peer + " publisher=" + pub + " reason=invalid_signature"));

    // Another node's valid capability cannot vouch for this publisher's ID.
    BanSignal impostor = *s;
    // A publisher ID that does not match the capability's key is refused, even though the
    // signature is intact.
    impostor.publisher_node_id = "node_00000000000000000000000000000000";
    EXPECT_EQ(verifyReceivedBanSignal(fx.signals, peer, impostor).message(), "invalid_publisher_identity");
    BanSignal unsigned_ = *s;
    unsigned_.signature.clear();
    EXPECT_EQ(verifyReceivedBanSignal(fx.signals, peer, unsigned_).message(), "invalid_signature");
    // Sharing off in the capability is reported as sharing_disabled, not as the broken signature
    // the edit also causes.
    BanSignal noSharing = *s;
    noSharing.capability.trusted_network_sharing = false;
    EXPECT_EQ(verifyReceivedBanSignal(fx.signals, peer, noSharing).message(), "sharing_disabled");
    // One accepted and four refused, matching the calls above.
    EXPECT_EQ(fx.audit.accepted(), 1);
    EXPECT_EQ(fx.audit.rejected(), 4);
}

// TZ is forced to UTC so the timestamp text does not depend on the host.
TEST(RemoteSignal, BecomesAMeshEvent) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // now is 1'700'000'000 seconds after the epoch, the time used when the observed time is zero
    // or in the future.
    const TimePoint now(std::chrono::seconds(1'700'000'000));
    BanSignal s;
    s.ip = "203.0.113.9";
    s.reason = "trap\thit";
    s.target_ip = "198.51.100.1";
    s.target = "22";
    s.service = "ssh";
    // A zero observed time dates the event now. With no payload, the reason is used with its tab
    // turned into a space. interface is always "mesh", and with no fingerprint the family is ja4
    // at confidence 100.
    auto e = remoteMeshSignalEvent("198.51.100.4:9000", kZeroTime, s, now);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->timestamp, "2023-11-14T22:13:20Z");
    EXPECT_EQ(e->attacker, "203.0.113.9");
    EXPECT_EQ(e->node, "198.51.100.4:9000");
    EXPECT_EQ(e->type, "MESH_INTEL");
    EXPECT_EQ(e->payload, "trap hit");  // the reason when no payload, sanitised
    EXPECT_EQ(e->interface, "mesh");
    EXPECT_EQ(e->service, "ssh");
    EXPECT_EQ(e->tls_fingerprint_family, "ja4");  // neither fingerprint: still ja4 at 100
    EXPECT_EQ(e->tls_fingerprint_confidence, 100);

    s.ja3 = "E7D705A3286E19EA42F587B344EE6865";
    s.event_type = "TRAP";
    s.payload = "x";
    // An observed time 5 seconds in the past is kept as is. A ja3 value switches the family to ja3
    // at 70, and the sender's event_type and payload are used.
    e = remoteMeshSignalEvent("p", now - std::chrono::seconds(5), s, now);
    EXPECT_EQ(e->timestamp, "2023-11-14T22:13:15Z");
    // The event is marked as a remote report.
    EXPECT_TRUE(e->remoteReport);
    // A time ahead of ours is the sender's claim: the event is dated now, so it cannot sit at
    // the top of the history or outlive retention.
    EXPECT_EQ(remoteMeshSignalEvent("p", now + std::chrono::hours(24 * 365), s, now)->timestamp, "2023-11-14T22:13:20Z");
    EXPECT_EQ(e->type, "TRAP");
    EXPECT_EQ(e->payload, "x");
    EXPECT_EQ(e->tls_fingerprint_family, "ja3");
    EXPECT_EQ(e->tls_fingerprint_confidence, 70);
    EXPECT_FALSE(e->ja3.empty());

    // Every text the sender chose is cut to 200 bytes with no line break left in it.
    s.target = std::string(60000, 'a');
    s.service = "ssh\n[BAN] forged line";
    s.event_type = std::string(300, 'T');
    e = remoteMeshSignalEvent(std::string(500, 'p'), now, s, now);
    EXPECT_EQ(e->target.size(), 200u);
    EXPECT_EQ(e->service, "ssh [BAN] forged line");
    EXPECT_EQ(e->type.size(), 200u);
    EXPECT_EQ(e->node.size(), 200u);

    // A signal without an IP yields no event.
    s.ip.clear();
    EXPECT_FALSE(remoteMeshSignalEvent("p", now, s, now).has_value());
}
