/*
 * Maps a trap port to its emulator and default payload text, chooses the payload an event carries,
 * and clamps the tarpit and preamble settings. PreambleCollector is fed each read piece in turn
 * and reports when to stop reading, and it fingerprints a complete TLS ClientHello on JA3 ports.
 * buildTrapEvent then combines a TrapTouch with the bind address and the clock into one event.
 */
#include "traps/trap_logic.hpp"

#include <array>
#include <utility>

#include "util/ip.hpp"
#include "util/text.hpp"
#include "util/timefmt.hpp"

namespace vg {

namespace {

// Byte and time-out bounds for preamble reads, used when the security settings leave them unset or
// set them too high.
constexpr size_t kPreambleDefaultBytes = 4096;
constexpr size_t kPreambleMaxBytes = 65536;
constexpr std::chrono::milliseconds kPreambleDefaultTimeout{750};
constexpr std::chrono::milliseconds kPreambleMaxTimeout{5000};
constexpr std::chrono::seconds kTarpitDefault{10};
constexpr int kSampleLimit = 200;

}  // namespace

Emulator emulatorForPort(std::string_view port) {
    static constexpr std::array<std::pair<std::string_view, Emulator>, 15> table{{
        {"21", Emulator::FTP},     {"22", Emulator::SSH},        {"23", Emulator::Telnet},
        {"25", Emulator::SMTP},    {"80", Emulator::HTTP},       {"443", Emulator::HTTP},
        {"8080", Emulator::HTTP},  {"9200", Emulator::Elastic},  {"110", Emulator::POP3},
        {"143", Emulator::IMAP},   {"445", Emulator::SMB},       {"3306", Emulator::MySQL},
        {"3389", Emulator::RDP},   {"5432", Emulator::Postgres}, {"6379", Emulator::Redis},
    }};
    // Linear scan for an exact text match, so "022" or " 22" gets Generic; "53" has a payload text
    // below but no emulator here.
    for (const auto& [p, e] : table) {
        if (p == port) return e;
    }
    return Emulator::Generic;
}

std::string_view defaultTrapPayload(std::string_view port) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> table{{
        {"21", "ftp connect"},     {"22", "ssh connect"},      {"23", "telnet connect"},
        {"25", "smtp connect"},    {"53", "dns query"},        {"80", "http request"},
        {"443", "https request"},  {"445", "smb connect"},     {"3306", "mysql connect"},
        {"3389", "rdp connect"},   {"5432", "postgres connect"}, {"6379", "redis connect"},
        {"8080", "http request"},  {"9200", "elastic connect"},
    }};
    for (const auto& [p, text] : table) {
        if (p == port) return text;
    }
    return "trap hit";
}

std::string chooseTrapPayload(const std::string& sample, const std::string& banner, std::string_view port) {
    // The sample wins whenever the client sent any byte, even if the trap has a banner.
    if (!sample.empty()) return sample;
    if (!banner.empty()) return banner;
    return std::string(defaultTrapPayload(port));
}

std::chrono::nanoseconds tarpitDelay(const TrapState& trap) {
    if (!trap.tarpit) return std::chrono::nanoseconds::zero();
    std::chrono::nanoseconds d = kTarpitDefault;
    // An unparseable delay keeps the 10 s default, while a parsed zero or negative delay turns the
    // tarpit off.
    if (!trap.tarpit_delay.empty()) {
        if (auto parsed = parseGoDuration(trap.tarpit_delay); parsed.isOk()) d = *parsed;
    }
    return d.count() > 0 ? d : std::chrono::nanoseconds::zero();
}

size_t preambleMaxBytes(const Config& cfg) {
    const int64_t v = cfg.security.ja3_max_bytes;
    // Example: 0 or less gives 4096, 100000 gives 65536, and 1500 stays 1500.
    if (v <= 0) return kPreambleDefaultBytes;
    return v > static_cast<int64_t>(kPreambleMaxBytes) ? kPreambleMaxBytes : static_cast<size_t>(v);
}

std::chrono::milliseconds preambleTimeout(const Config& cfg) {
    const int64_t v = cfg.security.ja3_timeout_ms;
    if (v <= 0) return kPreambleDefaultTimeout;
    return v > kPreambleMaxTimeout.count() ? kPreambleMaxTimeout : std::chrono::milliseconds(v);
}

bool PreambleCollector::feed(std::string_view piece) {
    if (piece.empty()) return full();
    // The min guards against underflow, so bytes past max_ are dropped rather than stored.
    const size_t room = max_ - std::min(max_, held_.size());
    held_.append(piece.substr(0, room));
    // The sample is taken once, from the first non-empty piece, and later pieces never change it.
    if (sample_.empty()) sample_ = sanitizePayload(held_, kSampleLimit);
    if (!wantJA3_) return true;
    if (held_.size() >= 5) {
        if (static_cast<uint8_t>(held_[0]) != 22) return true;  // not a TLS handshake record
        // Bytes 3 and 4 hold the record length in big-endian order, plus the 5-byte header; for
        // example 0x01 0x00 gives 261.
        const size_t total = ((static_cast<size_t>(static_cast<uint8_t>(held_[3])) << 8) |
                              static_cast<uint8_t>(held_[4])) + 5;
        // A record that can never fit ends the read at once instead of waiting for the time-out.
        if (total > max_) return true;
        if (held_.size() >= total) {
            fp_ = computeTLSFingerprintsFromClientHello(std::string_view(held_).substr(0, total));
            return true;
        }
    }
    // Under 5 bytes or a partial record, reading goes on until the buffer is full.
    return full();
}

std::string trapPeerHost(std::string_view addressText) {
    // Text that does not parse as an IP is returned unchanged.
    if (auto ip = parseIP(addressText)) return ip->unmapped().toString();
    return std::string(addressText);
}

Event buildTrapEvent(const TrapTouch& touch, const std::string& bindIP, const Clock& clock) {
    Event ev;
    ev.timestamp = formatRFC3339Local(clock.now());
    ev.attacker = touch.attacker;
    ev.target_ip = bindIP;
    ev.target = touch.port;
    ev.service = touch.service;
    ev.type = "TRAP";
    ev.payload = touch.payload;
    // Entropy is measured over the chosen payload, so a silent client's value comes from the
    // banner or default text.
    ev.entropy = calculateEntropy(touch.payload);
    ev.interface = "trap";
    ev.ja4 = touch.fp.JA4;
    ev.ja3 = touch.fp.JA3;
    ev.tls_fingerprint_family = touch.fp.Family;
    ev.tls_fingerprint_version = touch.fp.Version;
    ev.tls_fingerprint_confidence = touch.fp.Confidence;
    return ev;
}

}  // namespace vg
