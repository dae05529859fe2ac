// Signing of exchange requests and verification of the service's answers. Pure functions of
// their inputs (the clock and the secret are passed in), so every byte is testable.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/error.hpp"

namespace vg {

// Header names of a signed request, in the letter case the node writes them.
inline constexpr const char* kHeaderNodeId = "X-Vg-Node-Id";
inline constexpr const char* kHeaderTimestamp = "X-Vg-Timestamp";
inline constexpr const char* kHeaderNonce = "X-Vg-Nonce";
inline constexpr const char* kHeaderBodySHA256 = "X-Vg-Body-Sha256";
inline constexpr const char* kHeaderSignature = "X-Vg-Signature";

// Answer headers, looked up by their lower-case names.
inline constexpr const char* kRespTimestamp = "x-vg-response-timestamp";
inline constexpr const char* kRespBodySHA256 = "x-vg-response-body-sha256";
inline constexpr const char* kRespSignature = "x-vg-response-signature";

// Answer header names in lower case → value (the last one when repeated).
using ExchangeHeaders = std::map<std::string, std::string>;

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string exchangeBodyHash(std::string_view body);

// 32 lowercase hex digits of 16 random bytes; the Unix time in nanoseconds, in decimal, when
// the random source fails.
std::string exchangeNonce();

// HMAC-SHA256 (key: the shared secret) over method, path, timestamp, nonce and body joined by
// line feeds; lowercase hex.
std::string exchangeSignature(std::string_view secret, std::string_view method, std::string_view path,
                              std::string_view timestamp, std::string_view nonce, std::string_view body);

// HMAC-SHA256 over "response", status, timestamp and body hash joined by line feeds.
std::string exchangeResponseSignature(std::string_view secret, int status, std::string_view timestamp,
                                      std::string_view bodyHash);

// Checks an answer's three signature headers against the body and the node's clock. Errors
// are the bare reason words, first failing check wins.
Status verifyExchangeResponse(std::string_view secret, int status, const ExchangeHeaders& headers,
                              std::string_view body, TimePoint now);

// The base address as used: white space and trailing "/" removed.
std::string trimExchangeBaseURL(std::string_view base);

// Plain http is only acceptable to this host itself ("localhost", "127.0.0.1"); everything else,
// a base without a scheme included, must be https.
Status checkExchangeBaseScheme(std::string_view base);

}  // namespace vg
