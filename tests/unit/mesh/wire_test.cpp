/*
 * Checks the mesh wire codecs against exact JSON text. Encoders are compared byte for byte,
 * including keys they leave out. Decoders are fed encoder output, input with unknown keys, and
 * input with the wrong JSON types. A wrong type must fail the whole decode. A value that is merely
 * unusable falls back to a default.
 */
#include <gtest/gtest.h>

#include "mesh/wire.hpp"
#include "util/timefmt.hpp"

using namespace vg;

namespace {
// Fixed instant shared by the encode and decode checks, so timestamps in the expected JSON stay
// constant.
const TimePoint kT = TimePoint(std::chrono::seconds(1'765'792'800));  // 2025-12-15T10:00:00Z
// Positional fields in the order the encoder writes them: schema_version, node_id, tenant_id,
// cluster_id, trusted_network_sharing, public_key, capabilities.
const PeerCapability kCap{"v2", "node_a", "t", "c", true, "PK", {"local_protection"}};
}  // namespace

TEST(MeshWire, BodiesByteForByte) {
    // An empty capability is still written in full: empty strings, false, and capabilities as null
    // rather than [].
    EXPECT_EQ(encodeJoinRequest("tok", "198.51.100.2:9000", {}),
              R"({"token":"tok","addr":"198.51.100.2:9000","capability":{"schema_version":"","node_id":"",)"
              R"("tenant_id":"","cluster_id":"","trusted_network_sharing":false,"public_key":"","capabilities":null}})");
    EXPECT_EQ(encodeHeartbeatRequest("198.51.100.2:9000", kCap, HeartbeatStats{2, 1, 2, {"198.51.100.2", "fe80::1"}}),
              R"({"addr":"198.51.100.2:9000","capability":{"schema_version":"v2","node_id":"node_a","tenant_id":"t",)"
              R"("cluster_id":"c","trusted_network_sharing":true,"public_key":"PK","capabilities":["local_protection"]},)"
              R"("stats":{"traps":2,"ifaces":1,"surface":2,"ips":["198.51.100.2","fe80::1"]}})");
    // With no stats the whole "stats" key is left out, not written as null.
    EXPECT_EQ(encodeHeartbeatRequest("", {}, std::nullopt).find("stats"), std::string::npos);
    EXPECT_EQ(encodeAllowRequest("203.0.113.5", kT, "ops <ok>", 1),
              R"({"ip":"203.0.113.5","observed_at":"2025-12-15T10:00:00Z","reason":"ops \u003cok\u003e","ttl_seconds":1})");
    // A ttl of 0 drops ttl_seconds from the body, while an empty reason is still written.
    EXPECT_EQ(encodeAllowRequest("203.0.113.5", kT, "", 0),
              R"({"ip":"203.0.113.5","observed_at":"2025-12-15T10:00:00Z","reason":""})");
    // Peer keys come out in sorted string order, so "…10:9000" precedes "…9:9000" ('1' < '9').
    // Each time is whole seconds since the epoch, so kT plus 5 s gives 1765792805.
    EXPECT_EQ(encodeHeartbeatReply({{"198.51.100.9:9000", kT}, {"198.51.100.10:9000", kT + std::chrono::seconds(5)}}),
              R"({"peers":{"198.51.100.10:9000":1765792805,"198.51.100.9:9000":1765792800},"status":"ok"})");
    EXPECT_EQ(encodeHeartbeatReply({}), R"({"peers":{},"status":"ok"})");
    EXPECT_EQ(encodePeerList({}), R"({"peers":[]})");
    EXPECT_EQ(encodeStatusOK(), R"({"status":"ok"})");

    BanSignal s;
    s.ip = "203.0.113.5";
    s.signature = "SIG";
    std::string ban = encodeBanRequest(s, kT);
    // rfind with position 0 tests that the body starts with this prefix; unset string fields are
    // still emitted empty.
    EXPECT_EQ(ban.rfind(R"({"schema_version":"","event_id":"","publisher_node_id":"","published_at":"",)"
                        R"("data_classification":"","signature":"SIG","capability":{)", 0), 0u) << ban;
    EXPECT_NE(ban.find(R"("event_type":"","interface":"","payload":"","observed_at":"2025-12-15T10:00:00Z"})"), std::string::npos);
}

TEST(MeshWire, DecodeRoundTripsAndIgnoresUnknownKeys) {
    BanSignal s;
    s.schema_version = "v2";
    s.ip = "203.0.113.5";
    // An ampersand and raw non-ASCII bytes must come back unchanged through encode then decode.
    s.reason = "x&y\xe2\x80\xa9";
    s.capability = kCap;
    auto ban = decodeBanRequest(encodeBanRequest(s, kT));
    ASSERT_TRUE(ban.isOk()) << ban.message();
    EXPECT_EQ(ban->signal, s);
    EXPECT_EQ(ban->observedAt, kT);

    // Unknown keys, at the top level and inside capability, are skipped even when they hold nested
    // arrays and objects.
    auto hb = decodeHeartbeatRequest(R"({"addr":"a","extra":[1,{"x":null}],"capability":{"node_id":"n","zz":1},"stats":{"traps":3}})");
    ASSERT_TRUE(hb.isOk()) << hb.message();
    EXPECT_EQ(hb->addr, "a");
    EXPECT_EQ(hb->capability.node_id, "n");
    ASSERT_TRUE(hb->stats.has_value());
    EXPECT_EQ(hb->stats->traps, 3);
    EXPECT_FALSE(decodeHeartbeatRequest(R"({"addr":"a"})")->stats.has_value());

    // A timestamp that does not parse becomes kZeroTime, and a negative ttl becomes 0, instead of
    // failing the decode.
    auto allow = decodeAllowRequest(R"({"ip":"203.0.113.5","observed_at":"yesterday","ttl_seconds":-4})");
    ASSERT_TRUE(allow.isOk());
    EXPECT_EQ(allow->observedAt, kZeroTime);
    EXPECT_EQ(allow->ttlSeconds, 0);
    EXPECT_EQ(decodeAllowRequest(R"({"ip":"x","ttl_seconds":90})")->ttlSeconds, 90);

    // Empty peer entries are kept, so the count stays 2.
    auto peers = decodePeerList(R"({"peers":["198.51.100.2:9000",""]})");
    ASSERT_TRUE(peers.isOk());
    EXPECT_EQ(peers->size(), 2u);
}

TEST(MeshWire, WrongShapesAreErrors) {
    // Every entry has a readable shape but a wrong type somewhere: a non-object top level,
    // truncated JSON, a string where a bool or list is expected, or a fractional integer.
    const char* bad[] = {
        "", "[]", "\"x\"", "null", "{", R"({"addr":1})", R"({"addr":true})", R"({"capability":"x"})",
        R"({"capability":{"trusted_network_sharing":"yes"}})", R"({"capability":{"capabilities":[1]}})",
        R"({"capability":{"capabilities":"a"}})", R"({"stats":{"traps":1.5}})", R"({"stats":[]})",
        R"({"stats":{"ips":"a"}})",
    };
    for (const char* b : bad) {
        EXPECT_FALSE(decodeHeartbeatRequest(b).isOk()) << b;
    }
    EXPECT_FALSE(decodeJoinRequest(R"({"token":"t","addr":"a","capability":{"node_id":5}})").isOk());
    EXPECT_FALSE(decodeBanRequest(R"({"ip":["203.0.113.5"]})").isOk());
    EXPECT_FALSE(decodeBanRequest(R"({"ip":"x","observed_at":7})").isOk());
    EXPECT_FALSE(decodeAllowRequest(R"({"ip":"x","ttl_seconds":1.9})").isOk());
    EXPECT_FALSE(decodeAllowRequest(R"({"ip":"x","ttl_seconds":"1"})").isOk());
    EXPECT_FALSE(decodePeerList(R"({"peers":{}})").isOk());
    // Null is "not set", as the peers' encoder writes an empty capability list.
    EXPECT_TRUE(decodeJoinRequest(R"({"token":null,"capability":{"capabilities":null}})").isOk());
    // 5000 nested brackets must be refused as an error.
    std::string deep(5000, '[');
    EXPECT_FALSE(decodeBanRequest(deep).isOk());
}
