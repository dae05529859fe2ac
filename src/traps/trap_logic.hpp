// The decisions a trap makes about one touch that need no socket: which emulator answers a
// port, what the event's payload is, how long a tarpit holds, when the preamble read is
// complete, and the event record itself. Pure and thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/event.hpp"
#include "fingerprint/tls_fingerprint.hpp"
#include "util/clock.hpp"

namespace vg {

enum class Emulator { Generic, SSH, Telnet, FTP, SMTP, HTTP, Elastic, POP3, IMAP, SMB, MySQL, RDP, Postgres, Redis };

// Chosen by the exact port text, never by the trap's proto.
Emulator emulatorForPort(std::string_view port);

// Payload text of a touch that sent nothing within the preamble time ("ssh connect", ...).
std::string_view defaultTrapPayload(std::string_view port);

// The client's first bytes when it spoke, else the banner, else the port's default text.
std::string chooseTrapPayload(const std::string& sample, const std::string& banner, std::string_view port);

// How long a tarpitting trap holds the connection after its last output; zero when off.
std::chrono::nanoseconds tarpitDelay(const TrapState& trap);

// Preamble bounds from the security settings: bytes in [1, 65536] (4096 when unset) and a
// time-out in (0, 5 s] (750 ms when unset).
size_t preambleMaxBytes(const Config& cfg);
std::chrono::milliseconds preambleTimeout(const Config& cfg);

// Accumulates the preamble read piece by piece and says when to stop. On a JA3 port it keeps
// reading until a whole TLS handshake record is held (then fingerprints it), the record is
// seen not to be one, or it cannot fit in maxBytes; elsewhere the first piece is enough.
class PreambleCollector {
public:
    PreambleCollector(size_t maxBytes, bool wantJA3) : max_(maxBytes), wantJA3_(wantJA3) {}

    // Adds one piece; true when the preamble is complete.
    bool feed(std::string_view piece);

    const std::string& held() const { return held_; }
    const std::string& sample() const { return sample_; }
    const tlsFingerprints& fingerprints() const { return fp_; }
    bool full() const { return held_.size() >= max_; }

private:
    size_t max_;
    bool wantJA3_;
    std::string held_;
    std::string sample_;
    tlsFingerprints fp_;
};

// "127.0.0.1", "2001:db8::1": an IPv4-mapped IPv6 peer is written as plain IPv4.
std::string trapPeerHost(std::string_view addressText);

struct TrapTouch {
    std::string attacker;
    std::string port;
    std::string service;  // proto for TCP, "udp" for datagrams
    std::string payload;
    tlsFingerprints fp;
};

// The "TRAP" event of one touch, stamped with the clock's current local time.
Event buildTrapEvent(const TrapTouch& touch, const std::string& bindIP, const Clock& clock);

}  // namespace vg
