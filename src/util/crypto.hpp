// Thin OpenSSL wrappers: digests, HMAC, Ed25519, random bytes and encodings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vg {

using Bytes = std::vector<uint8_t>;

std::array<uint8_t, 32> sha256(std::string_view data);
std::string sha256Hex(std::string_view data);              // 64 lowercase hex digits
std::array<uint8_t, 32> hmacSha256(std::string_view key, std::string_view data);
std::string hmacSha256Hex(std::string_view key, std::string_view data);
std::string md5Hex(std::string_view data);                 // 32 lowercase hex digits

// Cryptographically secure random bytes; fails only when the system source fails.
Result<Bytes> randomBytes(size_t n);

std::string hexEncode(const uint8_t* data, size_t n);
inline std::string hexEncode(const Bytes& b) { return hexEncode(b.data(), b.size()); }
inline std::string hexEncode(std::string_view s) {
    return hexEncode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
Result<Bytes> hexDecode(std::string_view hex);
std::string base64Encode(const uint8_t* data, size_t n);   // standard alphabet, padded
inline std::string base64Encode(const Bytes& b) { return base64Encode(b.data(), b.size()); }
inline std::string base64Encode(std::string_view s) {
    return base64Encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
Result<Bytes> base64Decode(std::string_view b64);

// Ed25519 (RFC 8032). Private keys are the 32-byte seed; public keys 32 bytes; signatures 64.
struct Ed25519KeyPair {
    Bytes privateSeed;
    Bytes publicKey;
};
Result<Ed25519KeyPair> ed25519Generate();
Result<Bytes> ed25519PublicFromSeed(const Bytes& seed);
Result<Bytes> ed25519Sign(const Bytes& seed, std::string_view message);
bool ed25519Verify(const Bytes& publicKey, std::string_view message, const Bytes& signature);

// Constant-time comparison of two secrets (length may leak, contents do not).
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace vg
