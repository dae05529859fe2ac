/*
 * Tests the node identity file. A first load creates a JSON v2 file with mode 0600 and a node_
 * prefixed ID, and later loads read it back without rewriting it. A legacy hex file is migrated to
 * v2, with its ID checked against one computed by the openssl command line. Broken files fail with
 * fixed messages and stay byte-for-byte as they were, and repair writes a fresh key on every call.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mesh/identity.hpp"
#include "support/subprocess.hpp"
#include "util/crypto.hpp"

using namespace vg;
using vgtest::TempDir;

namespace {

// The node ID that the legacy text `hex` must migrate to, computed with the openssl command
// line alone: seed = SHA-256 of the bytes, the Ed25519 key of that seed, SHA-256 of its public key.
std::string opensslLegacyNodeID(const TempDir& dir, const std::string& hex) {
    std::string d = dir.path();
    std::string esc;
    // Two hex digits become one octal escape. An odd trailing digit is dropped because i + 1 must
    // stay in range.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        char oct[8];
        std::snprintf(oct, sizeof oct, "\\%03o", std::stoi(hex.substr(i, 2), nullptr, 16));
        esc += oct;  // octal: dash's printf has no \x
    }
    // The pipeline keeps the first 16 bytes of the final hash and prints them as lowercase hex: 32
    // characters, or 37 with node_.
    std::string cmd = "printf '" + esc + "' | openssl dgst -sha256 -binary > " + d + "/seed && "
                      "(printf '\\060\\056\\002\\001\\000\\060\\005\\006\\003\\053\\145\\160\\004\\042\\004\\040'; cat " +
                      d + "/seed) > " + d + "/key.der && "
                      "openssl pkey -inform DER -in " + d + "/key.der -pubout -outform DER | tail -c 32 | "
                      "openssl dgst -sha256 -binary | head -c 16 | od -An -tx1 | tr -d ' \\n'";
    return "node_" + vgtest::capture(cmd);
}

}  // namespace

TEST(NodeIdentity, CreatesPrivateV2FileOnceAndReloadsIt) {
    TempDir dir;
    ManualClock clock;
    // ManualClock fixes created_at, so the file contents can be compared exactly.
    NodeIdentityStore store(dir / "identity.key", &clock);
    ASSERT_TRUE(store.loadOrCreate().isOk());
    auto id = store.currentNodeIdentity();
    EXPECT_TRUE(id.established());
    // 37 is 5 characters for node_ plus 32 for the hex digest.
    EXPECT_EQ(id.NodeID.size(), 37u);
    EXPECT_EQ(id.NodeID.rfind("node_", 0), 0u);
    EXPECT_EQ(vgtest::fileMode(dir / "identity.key"), 0600u);

    std::string first = vgtest::slurp(dir / "identity.key");
    auto j = nlohmann::json::parse(first);
    EXPECT_EQ(j["version"], "v2");
    EXPECT_EQ(j["node_id"], id.NodeID);
    // 44 and 88 are the padded base64 lengths of 32 and 64 bytes.
    EXPECT_EQ(j["public_key"].get<std::string>().size(), 44u);
    EXPECT_EQ(j["private_key"].get<std::string>().size(), 88u);
    EXPECT_EQ(j["created_at"], "2023-11-14T22:13:20Z");
    // Checks two-space indentation, with version written before node_id.
    EXPECT_NE(first.find("{\n  \"version\": \"v2\",\n  \"node_id\""), std::string::npos);

    // Advancing the clock would change created_at if the file were rewritten, so the byte
    // comparison below shows it was not.
    clock.advance(std::chrono::hours(1));
    NodeIdentityStore again(dir / "identity.key", &clock);
    ASSERT_TRUE(again.loadOrCreate().isOk());
    EXPECT_EQ(again.currentNodeIdentity().NodeID, id.NodeID);
    EXPECT_EQ(vgtest::slurp(dir / "identity.key"), first);  // not rewritten
}

TEST(NodeIdentity, LegacyHexMigratesToTheSameNodeEveryTime) {
    TempDir dir;
    // Mixed case, and the whitespace added when the file is written, must give the same ID as the
    // lowercase hex.
    const std::string legacy = "00ff10203040AbCd";
    std::string want = opensslLegacyNodeID(dir, "00ff10203040abcd");
    ASSERT_EQ(want.size(), 37u) << "openssl/xxd could not compute the expected ID";

    // The file is written back in legacy form each round, so two rounds show that migration is
    // deterministic rather than a fresh key.
    for (int round = 0; round < 2; ++round) {
        vgtest::spit(dir / "identity.key", "  " + legacy + "\n");
        NodeIdentityStore store(dir / "identity.key");
        ASSERT_TRUE(store.loadOrCreate().isOk());
        EXPECT_EQ(store.currentNodeIdentity().NodeID, want);
        auto j = nlohmann::json::parse(vgtest::slurp(dir / "identity.key"));
        EXPECT_EQ(j["version"], "v2");
        EXPECT_EQ(j["node_id"], want);
        EXPECT_EQ(vgtest::fileMode(dir / "identity.key"), 0600u);
    }
}

TEST(NodeIdentity, BrokenFilesFailAndStayAsTheyWere) {
    TempDir dir;
    NodeIdentityStore good(dir / "good.key");
    ASSERT_TRUE(good.loadOrCreate().isOk());
    auto valid = nlohmann::json::parse(vgtest::slurp(dir / "good.key"));
    // Returns a valid file with one field replaced, so each case breaks a single rule.
    auto edited = [&](const char* key, const std::string& value) {
        auto j = valid;
        j[key] = value;
        return j.dump(2);
    };
    auto otherKey = ed25519Generate();
    ASSERT_TRUE(otherKey.isOk());

    struct Case {
        std::string content, error;
        bool prefix = false;
    };
    const Case cases[] = {
        {" \n\t ", "empty identity file"},
        {edited("public_key", "not base64!"), "decode public key: ", true},
        {edited("private_key", "@@@@"), "decode private key: ", true},
        {edited("node_id", "node_00000000000000000000000000000000"), "node id mismatch"},
        {edited("node_id", "   "), "missing node id"},
        {edited("public_key", base64Encode(Bytes(31, 1))), "invalid public key"},
        {edited("private_key", base64Encode(otherKey->privateSeed)), "invalid private key"},
        {"not json and not hex", "invalid legacy identity format"},
        {"{\"version\":\"\"}", "invalid legacy identity format"},
        {"abc", "invalid legacy identity format"},  // odd-length hex
    };
    // Every case must fail, leave the file exactly as written, and leave the identity
    // unestablished.
    for (const auto& c : cases) {
        vgtest::spit(dir / "identity.key", c.content);
        NodeIdentityStore store(dir / "identity.key");
        auto st = store.loadOrCreate();
        ASSERT_FALSE(st.isOk()) << c.content;
        if (c.prefix) {
            // Prefix cases match only the start of the message, because the rest comes from the
            // decoder.
            EXPECT_EQ(st.message().rfind(c.error, 0), 0u) << st.message();
        } else {
            EXPECT_EQ(st.message(), c.error) << c.content;
        }
        EXPECT_EQ(vgtest::slurp(dir / "identity.key"), c.content);
        EXPECT_FALSE(store.currentNodeIdentity().established());
    }
}

TEST(NodeIdentity, ValidateChecksInOrder) {
    auto kp = ed25519Generate();
    ASSERT_TRUE(kp.isOk());
    Bytes priv = kp->privateSeed;
    // The 64-byte private key is the seed followed by the public key.
    priv.insert(priv.end(), kp->publicKey.begin(), kp->publicKey.end());
    std::string id = deriveNodeID(kp->publicKey);
    EXPECT_TRUE(validateNodeIdentity(id, kp->publicKey, priv).isOk());
    // The checks run in order: id present, public key, private key, then id match. Each call is
    // built to reach exactly one of them.
    EXPECT_EQ(validateNodeIdentity("", Bytes(3), Bytes(3)).message(), "missing node id");
    EXPECT_EQ(validateNodeIdentity("x", Bytes(3), Bytes(3)).message(), "invalid public key");
    EXPECT_EQ(validateNodeIdentity("x", kp->publicKey, Bytes(32)).message(), "invalid private key");
    EXPECT_EQ(validateNodeIdentity("x", kp->publicKey, priv).message(), "node id mismatch");
    // The private key's public half is not compared.
    Bytes mixed = kp->privateSeed;
    mixed.resize(64, 0xAB);
    EXPECT_TRUE(validateNodeIdentity(id, kp->publicKey, mixed).isOk());
}

TEST(NodeIdentity, RepairReplacesTheKeyEachTime) {
    TempDir dir;
    NodeIdentityStore store(dir / "identity.key");
    vgtest::spit(dir / "identity.key", "garbage that cannot load");
    // repair succeeds even on an unloadable file. Each call makes a new key, so the two IDs differ
    // and only the second one is on disk.
    ASSERT_TRUE(store.repair().isOk());
    std::string first = store.currentNodeIdentity().NodeID;
    ASSERT_TRUE(store.repair().isOk());
    std::string second = store.currentNodeIdentity().NodeID;
    EXPECT_NE(first, second);
    NodeIdentityStore reread(dir / "identity.key");
    ASSERT_TRUE(reread.loadOrCreate().isOk());
    EXPECT_EQ(reread.currentNodeIdentity().NodeID, second);
    EXPECT_EQ(vgtest::fileMode(dir / "identity.key"), 0600u);
}
