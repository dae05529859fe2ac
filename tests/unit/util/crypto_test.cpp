/*
 * Checks the hashing, HMAC, Ed25519, random, hex, base64 and constant-time comparison helpers
 * against fixed expected outputs and exact error texts. Fallible calls return a result that is
 * tested with isOk(), dereferenced for its value and asked for message() on failure, so each test
 * asserts success before using the value. The hex and base64 decoders report errors in Go's
 * wording, naming the offending byte or input offset. The cases pin both which input fails and
 * which message it yields.
 */
#include "util/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vg {
namespace {

// Decodes a fixed test vector. A bad literal records a non-fatal failure and yields empty bytes,
// so the later comparison fails instead of dereferencing an error result.
Bytes hex(std::string_view h) {
    auto r = hexDecode(h);
    EXPECT_TRUE(r.isOk()) << r.message();
    return r.isOk() ? *r : Bytes{};
}

TEST(Digest, KnownAnswers) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // sha256 returns the raw 32-byte digest, whose hex form must match the one-call hex helper.
    EXPECT_EQ(hexEncode(sha256("abc").data(), 32), sha256Hex("abc"));
}

TEST(Hmac, Rfc4231) {
    // The key is twenty 0x0b bytes, built with std::string's count constructor.
    EXPECT_EQ(hmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Keys longer than the block size are hashed first (RFC 4231 case 6).
    EXPECT_EQ(hmacSha256Hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    // An empty key is valid and differs from no HMAC at all.
    EXPECT_EQ(hmacSha256Hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// The seed is 32 bytes, the public key 32 and the signature 64; the message signed is empty.
TEST(Ed25519, Rfc8032Vector1) {
    Bytes seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    Bytes pub = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    Bytes sig = hex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
        "d25bf5f0595bbe24655141438e7a100b");
    auto derived = ed25519PublicFromSeed(seed);
    ASSERT_TRUE(derived.isOk()) << derived.message();
    EXPECT_EQ(*derived, pub);
    auto s = ed25519Sign(seed, "");
    ASSERT_TRUE(s.isOk()) << s.message();
    EXPECT_EQ(*s, sig);
    EXPECT_TRUE(ed25519Verify(pub, "", sig));
    // Changing the message to "x" must make the same signature fail.
    EXPECT_FALSE(ed25519Verify(pub, "x", sig));

    // The 64-byte seed||public form signs identically; a mismatched public half is refused.
    Bytes full = seed;
    // Appending the public key gives the 64-byte seed-then-public form, which ed25519Sign accepts
    // as well.
    full.insert(full.end(), pub.begin(), pub.end());
    EXPECT_EQ(*ed25519Sign(full, ""), sig);
    // Flipping the lowest bit of the last public-key byte makes that half disagree with the seed,
    // so signing must fail rather than use either half.
    full.back() ^= 1;
    EXPECT_FALSE(ed25519Sign(full, "").isOk());
}

TEST(Ed25519, GeneratedKeysRoundTripAndRejectTampering) {
    auto kp = ed25519Generate();
    ASSERT_TRUE(kp.isOk()) << kp.message();
    // Only the seed length is pinned here; the public key is checked by deriving it again from the
    // seed.
    EXPECT_EQ(kp->privateSeed.size(), 32u);
    EXPECT_EQ(*ed25519PublicFromSeed(kp->privateSeed), kp->publicKey);
    auto sig = ed25519Sign(kp->privateSeed, "ban 203.0.113.9");
    ASSERT_TRUE(sig.isOk());
    EXPECT_TRUE(ed25519Verify(kp->publicKey, "ban 203.0.113.9", *sig));

    Bytes bad = *sig;
    // A single flipped bit inside the signature must fail verification.
    bad[10] ^= 0x01;
    EXPECT_FALSE(ed25519Verify(kp->publicKey, "ban 203.0.113.9", bad));
    // A signature one byte short is rejected, and on the next line so is a 31-byte public key.
    EXPECT_FALSE(ed25519Verify(kp->publicKey, "ban 203.0.113.9", Bytes(sig->begin(), sig->end() - 1)));
    EXPECT_FALSE(ed25519Verify(Bytes(31, 1), "ban 203.0.113.9", *sig));
    auto other = ed25519Generate();
    // A signature made with one generated key must not verify under another.
    EXPECT_FALSE(ed25519Verify(other->publicKey, "ban 203.0.113.9", *sig));

    // A 31-byte seed and an empty seed are refused by signing and by derivation.
    EXPECT_FALSE(ed25519Sign(Bytes(31, 0), "m").isOk());
    EXPECT_FALSE(ed25519PublicFromSeed(Bytes{}).isOk());
}

TEST(Random, LengthAndVariety) {
    auto a = randomBytes(16), b = randomBytes(16);
    ASSERT_TRUE(a.isOk());
    ASSERT_TRUE(b.isOk());
    EXPECT_EQ(a->size(), 16u);
    // Two independent 16-byte draws collide with probability 2^-128, so equal output would point
    // to a repeating source.
    EXPECT_NE(*a, *b);
    // A zero-length request succeeds and returns no bytes.
    EXPECT_TRUE(randomBytes(0)->empty());
}

TEST(Hex, RoundTripAndErrors) {
    // Encoding is lowercase, while decoding accepts either case, as "FFaB" shows.
    EXPECT_EQ(hexEncode(std::string_view("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(hexEncode(Bytes{}), "");
    EXPECT_EQ(*hexDecode("00FFaB10"), (Bytes{0x00, 0xff, 0xab, 0x10}));
    EXPECT_TRUE(hexDecode("")->empty());

    struct Case {
        const char* in;
        const char* msg;
    };
    // The decoder reports an invalid character even when the length is also odd, as "0z0" shows. A
    // non-printable byte such as newline is named only by its code point.
    const Case bad[] = {
        {"abc", "encoding/hex: odd length hex string"},
        {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
        {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
        {"00 1", "encoding/hex: invalid byte: U+0020 ' '"},
        {"0z0", "encoding/hex: invalid byte: U+007A 'z'"},  // bad byte reported before odd length
        {"\n0", "encoding/hex: invalid byte: U+000A"},
    };
    for (const auto& c : bad) {
        auto r = hexDecode(c.in);
        ASSERT_FALSE(r.isOk()) << c.in;
        EXPECT_EQ(r.message(), c.msg);
    }
}

// Each vector is checked in both directions: it is encoded with padding, then decoded back to the
// plain text.
TEST(Base64, Rfc4648VectorsBothWays) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, enc] : vectors) {
        EXPECT_EQ(base64Encode(std::string_view(plain)), enc);
        auto d = base64Decode(enc);
        ASSERT_TRUE(d.isOk()) << enc << ": " << d.message();
        EXPECT_EQ(std::string(d->begin(), d->end()), plain);
    }
    // All 256 byte values must survive an encode and decode round trip.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(*base64Decode(base64Encode(all)), all);
    // Line breaks are ignored as Go's decoder does.
    EXPECT_EQ(*base64Decode("Zm9v\r\nYmFy\n"), (Bytes{'f', 'o', 'o', 'b', 'a', 'r'}));
}

TEST(Base64, RejectsMalformed) {
    struct Case {
        const char* in;
        const char* msg;
    };
    // Decoding uses the padded standard alphabet. The offset in each message is where decoding
    // gave up, for example byte 4 in "Zm9vYg", where the second four-character group is short, and
    // byte 4 in "Zg==Zg==", where data follows padding.
    const Case bad[] = {
        {"Zg", "illegal base64 data at input byte 0"},      // padding required
        {"Zm9vYg", "illegal base64 data at input byte 4"},
        {"Zg=", "illegal base64 data at input byte 3"},
        {"Zg=x", "illegal base64 data at input byte 2"},
        {"Z===", "illegal base64 data at input byte 1"},
        {"Zg==Zg==", "illegal base64 data at input byte 4"}, // data after padding
        {"Zm9v!", "illegal base64 data at input byte 4"},
        {"Zm 9v", "illegal base64 data at input byte 2"},
        {"Zm9v-_", "illegal base64 data at input byte 4"},   // URL alphabet refused
        {"=", "illegal base64 data at input byte 0"},
    };
    for (const auto& c : bad) {
        auto r = base64Decode(c.in);
        ASSERT_FALSE(r.isOk()) << c.in;
        EXPECT_EQ(r.message(), c.msg) << c.in;
    }
}

// Only identical contents compare equal; a shared prefix of a different length, as with
// "token-12", is unequal.
TEST(ConstantTimeEquals, ComparesWholeContents) {
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_TRUE(constantTimeEquals("token-123", "token-123"));
    EXPECT_FALSE(constantTimeEquals("token-123", "token-124"));
    EXPECT_FALSE(constantTimeEquals("token-123", "token-12"));
    EXPECT_FALSE(constantTimeEquals("", "a"));
}

}  // namespace
}  // namespace vg
