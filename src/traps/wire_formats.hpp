// Byte layouts and fixed texts the decoy services send. Pure functions on bytes: no I/O, safe
// from any thread. Scanners compare these byte for byte against real servers, so every length
// and flag here is deliberate.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vg {

// The mail host our SMTP decoy claims to be.
inline constexpr std::string_view kMailHostName = "mx2.harborline-freight.com";

inline constexpr std::string_view kSSHGreeting = "SSH-2.0-OpenSSH_8.4\r\n";
inline constexpr std::string_view kFTPGreeting = "220 FTP Service Ready\r\n";
inline constexpr std::string_view kPOP3Greeting = "+OK POP3 server ready\r\n";
inline constexpr std::string_view kIMAPGreeting = "* OK IMAP4rev1 Service Ready\r\n";
inline constexpr std::string_view kHTTPBadRequest =
    "HTTP/1.1 400 Bad Request\r\nServer: nginx/1.20.2\r\n\r\n";
inline constexpr std::string_view kElasticBody =
    "{\"error\":\"missing authentication credentials\",\"status\":401}";
inline constexpr std::string_view kRedisPong = "+PONG\r\n";
inline constexpr std::string_view kRedisUnknown = "-ERR unknown command\r\n";
// TPKT (version 3, length 11) carrying an X.224 Connection Confirm, source reference 0x1234.
inline constexpr std::string_view kRDPConnectionConfirm{"\x03\x00\x00\x0b\x06\xd0\x00\x00\x12\x34\x00", 11};

// "220 <host> ESMTP Postfix\r\n"
std::string smtpGreeting();

// The whole 401 answer of the search-engine decoy: status, headers and the 59-byte body.
std::string elasticUnauthorized();

// MySQL 5.7 initial handshake (protocol 10), 82 bytes, with the given 20 challenge bytes.
std::string buildMySQLHandshake(const std::array<uint8_t, 20>& challenge);
// The same with 20 fresh bytes from the system's secure random source.
std::string buildMySQLHandshake();

// MySQL ERR packet, sequence number 2: 0xFF, code (LE), '#', 5-char SQL state, message.
std::string buildMySQLError(uint16_t code, std::string_view sqlState, std::string_view message);

// Postgres ErrorResponse: 'E', big-endian length, S/C/M fields, terminating zero.
std::string buildPostgresError(std::string_view severity, std::string_view code, std::string_view message);

// The REFUSED answer to a DNS query: header with the query's ID and flags (QR, RA, RCODE 5),
// followed by the query's first question. Empty when the datagram holds no complete question.
std::string buildDNSRefused(std::string_view request);

}  // namespace vg
