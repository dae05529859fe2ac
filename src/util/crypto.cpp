/*
 * Wraps OpenSSL digest, HMAC, Ed25519 and random calls behind Result and Error, and hand-codes the
 * hex and base64 codecs so their error texts follow Go's encoding packages. Failures go through
 * opensslError, which empties the OpenSSL error queue; ed25519Verify clears it instead, so a later
 * failure does not report a stale entry. Signing and public-key derivation load keys through the
 * shared privateKeyFromSeed, and the unique_ptr deleters free the EVP objects on every early
 * return.
 */
#include "util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <memory>

namespace vg {

namespace {

// Deleters that let unique_ptr free OpenSSL key and digest-context objects on every return path.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Takes the earliest queued OpenSSL error and clears the rest, so a later failure cannot report it
// again; with an empty queue the message is just what, otherwise "what: <OpenSSL text>".
Error opensslError(std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return Error{std::string(what)};
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return Error{fmt::format("{}: {}", what, buf)};
}

// N must equal the digest size of md: the callers below pass 32 for SHA-256 and 16 for MD5.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
    std::array<uint8_t, N> out{};
    unsigned int len = 0;
    // Only fails on allocation failure inside OpenSSL; the zeroed result then never matches.
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    return out;
}

// Go's ed25519 private keys are seed || public key; accept that form as well as the seed.
Result<PkeyPtr> privateKeyFromSeed(const Bytes& key) {
    if (key.size() != 32 && key.size() != 64) {
        return Error{fmt::format("ed25519: bad private key length: {}", key.size())};
    }
    // Only the first 32 bytes go to OpenSSL as the seed, for either accepted length.
    PkeyPtr pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32));
    if (!pk) return opensslError("ed25519: load private key");
    // In the 64-byte form, the public key derived from the seed must equal the trailing 32 bytes,
    // compared with CRYPTO_memcmp.
    if (key.size() == 64) {
        uint8_t pub[32];
        size_t len = sizeof pub;
        if (EVP_PKEY_get_raw_public_key(pk.get(), pub, &len) != 1 ||
            CRYPTO_memcmp(pub, key.data() + 32, 32) != 0) {
            return Error{"ed25519: private key does not match its public half"};
        }
    }
    return pk;
}

// Go's %#U of the byte taken as a rune: "U+0067 'g'".
Error invalidHexByte(char c) {
    auto b = static_cast<unsigned char>(c);
    std::string m = fmt::format("encoding/hex: invalid byte: U+{:04X}", b);
    // Printable ASCII is quoted as is; bytes from 0xA1 up, except 0xAD, are quoted as two-byte
    // UTF-8; anything else, such as a newline, gets only the code point, as in "U+000A".
    if (b >= 0x20 && b < 0x7F) {
        m += fmt::format(" '{}'", c);
    } else if (b >= 0xA1 && b != 0xAD) {  // printable Latin-1 runes, written as UTF-8
        m += " '";
        // Two-byte UTF-8 of a code point below 0x100: byte 0xE9 gives 0xC0|3 = 0xC3, then
        // 0x80|0x29 = 0xA9.
        m += static_cast<char>(0xC0 | b >> 6);
        m += static_cast<char>(0x80 | (b & 0x3F));
        m += "'";
    }
    return Error{std::move(m)};
}

// Standard alphabet: 'A'..'Z' are 0..25, 'a'..'z' 26..51, '0'..'9' 52..61, '+' 62, '/' 63; -1 for
// anything else, '=' included, which base64Decode handles itself.
int b64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::array<uint8_t, 32> sha256(std::string_view data) { return digest<32>(EVP_sha256(), data); }

std::string sha256Hex(std::string_view data) {
    auto d = sha256(data);
    return hexEncode(d.data(), d.size());
}

std::array<uint8_t, 32> hmacSha256(std::string_view key, std::string_view data) {
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    // An empty key is legal for HMAC; pass a valid pointer since OpenSSL treats null as "reuse".
    static const uint8_t kEmpty = 0;
    const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
    HMAC(EVP_sha256(), k, static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
    return out;
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
    auto d = hmacSha256(key, data);
    return hexEncode(d.data(), d.size());
}

std::string md5Hex(std::string_view data) {
    auto d = digest<16>(EVP_md5(), data);
    return hexEncode(d.data(), d.size());
}

Result<Bytes> randomBytes(size_t n) {
    Bytes out(n);
    // Zero bytes returns an empty vector without touching the random source.
    if (n == 0) return out;
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return opensslError("random source");
    return out;
}

std::string hexEncode(const uint8_t* data, size_t n) {
    // High nibble first, lowercase: byte 0xA5 becomes "a5".
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kHex[data[i] >> 4];
        out[2 * i + 1] = kHex[data[i] & 0xF];
    }
    return out;
}

Result<Bytes> hexDecode(std::string_view hex) {
    // Upper and lower case digits are both accepted; empty input yields empty bytes.
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(hex.size() / 2);
    size_t i = 0;
    for (; i + 1 < hex.size(); i += 2) {
        int hi = val(hex[i]), lo = val(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            // Names the first invalid character of the pair: in "zg" that is 'z'.
            return invalidHexByte(hi < 0 ? hex[i] : hex[i + 1]);
        }
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    // A lone trailing character is reported as an invalid byte if it is not hex, otherwise as odd
    // length: "abz" names 'z', "abc" is odd length.
    if (i < hex.size()) {
        if (val(hex[i]) < 0) return invalidHexByte(hex[i]);
        return Error{"encoding/hex: odd length hex string"};
    }
    return out;
}

std::string base64Encode(const uint8_t* data, size_t n) {
    // EVP_EncodeBlock writes four characters per three input bytes, padded, plus a terminating
    // NUL, hence the extra byte that the resize drops. For n = 5: 4*((5+2)/3)+1 = 9 bytes
    // allocated, 8 returned.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

// Standard alphabet with '=' padding required, like Go's base64.StdEncoding: CR and LF are
// skipped, anything else outside the alphabet (or misplaced padding) is an error naming the
// offset of the offending input byte.
Result<Bytes> base64Decode(std::string_view b64) {
    Bytes out;
    out.reserve(b64.size() / 4 * 3);
    // quantum holds up to four 6-bit values, have counts them, and quantumStart is the offset of
    // the first, reported when input ends mid-quantum.
    uint32_t quantum[4];
    int have = 0;
    size_t i = 0;
    size_t quantumStart = 0;
    auto illegal = [](size_t at) { return Error{fmt::format("illegal base64 data at input byte {}", at)}; };
    auto skipNewlines = [&] {
        while (i < b64.size() && (b64[i] == '\r' || b64[i] == '\n')) ++i;
    };
    for (;;) {
        skipNewlines();
        if (i >= b64.size()) break;
        unsigned char c = static_cast<unsigned char>(b64[i]);
        if (c == '=') {
            // Padding may only finish a quantum that already holds two or three symbols.
            if (have < 2) return illegal(i);
            ++i;
            // Two symbols need "==", three need a single "="; newlines may sit between or after
            // the padding, but nothing else may follow it.
            if (have == 2) {
                skipNewlines();
                if (i >= b64.size()) return illegal(b64.size());  // second '=' missing
                // Reported at i - 1, which is the first '=' when no newline lies between.
                if (b64[i] != '=') return illegal(i - 1);
                ++i;
            }
            skipNewlines();
            if (i < b64.size()) return illegal(i);
            // Two symbols yield one byte, three yield two: "QQ==" gives quantum {16, 16} and byte
            // 16<<2 | 16>>4 = 65.
            out.push_back(static_cast<uint8_t>(quantum[0] << 2 | quantum[1] >> 4));
            if (have == 3) out.push_back(static_cast<uint8_t>((quantum[1] & 0xF) << 4 | quantum[2] >> 2));
            return out;
        }
        int v = b64Value(c);
        if (v < 0) return illegal(i);
        if (have == 0) quantumStart = i;
        quantum[have++] = static_cast<uint32_t>(v);
        ++i;
        if (have == 4) {
            out.push_back(static_cast<uint8_t>(quantum[0] << 2 | quantum[1] >> 4));
            out.push_back(static_cast<uint8_t>((quantum[1] & 0xF) << 4 | quantum[2] >> 2));
            out.push_back(static_cast<uint8_t>((quantum[2] & 0x3) << 6 | quantum[3]));
            have = 0;
        }
    }
    if (have != 0) return illegal(quantumStart);  // unpadded tail
    return out;
}

// The seed is 32 fresh random bytes; the public key is derived from it, not generated separately.
Result<Ed25519KeyPair> ed25519Generate() {
    auto seed = randomBytes(32);
    if (!seed) return seed.error();
    auto pub = ed25519PublicFromSeed(*seed);
    if (!pub) return pub.error();
    return Ed25519KeyPair{std::move(*seed), std::move(*pub)};
}

Result<Bytes> ed25519PublicFromSeed(const Bytes& seed) {
    auto pk = privateKeyFromSeed(seed);
    if (!pk) return pk.error();
    Bytes pub(32);
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(pk->get(), pub.data(), &len) != 1 || len != 32) {
        return opensslError("ed25519: derive public key");
    }
    return pub;
}

Result<Bytes> ed25519Sign(const Bytes& seed, std::string_view message) {
    auto pk = privateKeyFromSeed(seed);
    if (!pk) return pk.error();
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, so the digest argument is null and signing is the one-shot
    // EVP_DigestSign.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pk->get()) != 1) {
        return opensslError("ed25519: sign init");
    }
    Bytes sig(64);
    size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        len != 64) {
        return opensslError("ed25519: sign");
    }
    return sig;
}

bool ed25519Verify(const Bytes& publicKey, std::string_view message, const Bytes& signature) {
    // Wrong sizes, unloadable keys and bad signatures all return false; each failure path clears
    // the OpenSSL error queue so a later opensslError does not report it.
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    PkeyPtr pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    if (!pk) {
        ERR_clear_error();
        return false;
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                              reinterpret_cast<const unsigned char*>(message.data()), message.size());
    if (rc != 1) ERR_clear_error();
    return rc == 1;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Unequal lengths return at once, so only the length can show in timing; empty strings skip
    // CRYPTO_memcmp.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vg
