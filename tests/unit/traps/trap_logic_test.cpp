/*
 * Tests the trap logic that needs no connection. It covers choosing an emulator from the port
 * text, picking the payload recorded for a hit, parsing the tarpit delay, and clamping preamble
 * limits from config. It also covers collecting the first client bytes with optional ClientHello
 * fingerprinting, and filling an Event from a touch. Each test drives one function with table
 * cases or a fixed clock, so no sockets are involved.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/client_hello_builder.hpp"
#include "traps/trap_logic.hpp"

namespace vg {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Dispatch, ByExactPortText) {
    struct Case {
        const char* port;
        Emulator e;
    } cases[] = {
        {"21", Emulator::FTP},     {"22", Emulator::SSH},          {"23", Emulator::Telnet},
        {"25", Emulator::SMTP},    {"80", Emulator::HTTP},         {"443", Emulator::HTTP},
        {"8080", Emulator::HTTP},  {"9200", Emulator::Elastic},    {"110", Emulator::POP3},
        {"143", Emulator::IMAP},   {"445", Emulator::SMB},         {"3306", Emulator::MySQL},
        {"3389", Emulator::RDP},   {"5432", Emulator::Postgres},   {"6379", Emulator::Redis},
        {"2222", Emulator::Generic}, {"022", Emulator::Generic},   {"", Emulator::Generic},
    };
    // Matching is on the exact text, so 022 and 2222 fall to Generic even though they contain 22.
    for (const auto& c : cases) EXPECT_EQ(emulatorForPort(c.port), c.e) << c.port;
}

// Order of choice: a captured sample wins, then a non-empty banner, then a fixed text for the
// port, and otherwise trap hit.
TEST(Payload, SampleThenBannerThenPortDefault) {
    EXPECT_EQ(chooseTrapPayload("GET / HTTP/1.1", "banner", "8080"), "GET / HTTP/1.1");
    EXPECT_EQ(chooseTrapPayload("", "SSH-2.0-x\r\n", "22"), "SSH-2.0-x\r\n");
    EXPECT_EQ(chooseTrapPayload("", "", "22"), "ssh connect");
    EXPECT_EQ(chooseTrapPayload("", "", "53"), "dns query");
    EXPECT_EQ(chooseTrapPayload("", "", "9200"), "elastic connect");
    EXPECT_EQ(chooseTrapPayload("", "", "110"), "trap hit");  // POP3 has an emulator but no text
    EXPECT_EQ(chooseTrapPayload("", "", "31337"), "trap hit");
}

// With tarpit off the delay is zero whatever the text. Empty or unparsable text gives 10 s, a
// negative value gives 0, and a compound text like 1m30s adds up to 90 s.
TEST(Tarpit, DelayFromDurationText) {
    struct Case {
        bool on;
        const char* delay;
        std::chrono::nanoseconds want;
    } cases[] = {
        {false, "5s", seconds(0)},   {true, "", seconds(10)},          {true, "bogus", seconds(10)},
        {true, "1m30s", seconds(90)}, {true, "250ms", milliseconds(250)}, {true, "-2s", seconds(0)},
        {true, "0", seconds(0)},
    };
    for (const auto& c : cases) {
        TrapState t;
        t.tarpit = c.on;
        t.tarpit_delay = c.delay;
        EXPECT_EQ(tarpitDelay(t), c.want) << c.delay;
    }
}

// Settings of zero or below take defaults of 4096 bytes and 750 ms. Values above 65536 bytes and
// 5000 ms are clamped to those caps, so 70000 and 9000 become 65536 and 5000.
TEST(Preamble, LimitsFromSettings) {
    struct Case {
        int64_t bytes, ms;
        size_t wantBytes;
        milliseconds wantMs;
    } cases[] = {
        {0, 0, 4096, milliseconds(750)},         {-5, -1, 4096, milliseconds(750)},
        {100, 10, 100, milliseconds(10)},        {65536, 5000, 65536, milliseconds(5000)},
        {70000, 9000, 65536, milliseconds(5000)},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.security.ja3_max_bytes = c.bytes;
        cfg.security.ja3_timeout_ms = c.ms;
        EXPECT_EQ(preambleMaxBytes(cfg), c.wantBytes);
        EXPECT_EQ(preambleTimeout(cfg), c.wantMs);
    }
}

TEST(Preamble, PlainPortStopsAfterFirstPiece) {
    // With false as the second argument there is no TLS parsing, so the first piece completes the
    // collector.
    PreambleCollector pc(4096, false);
    EXPECT_TRUE(pc.feed("GET / HTTP/1.1\r\nHost: x\r\n"));
    // In the sample each CR and LF becomes a space and trailing ones are dropped, giving two
    // spaces between the lines.
    EXPECT_EQ(pc.sample(), "GET / HTTP/1.1  Host: x");
    EXPECT_TRUE(pc.fingerprints().JA4.empty());
}

TEST(Preamble, ClientHelloReassembledFromPieces) {
    const std::string rec = test::clientHelloRecord();
    PreambleCollector pc(4096, true);
    // feed returns true only once enough bytes are held; here that means the record length given
    // in the header has been reached.
    EXPECT_FALSE(pc.feed(rec.substr(0, 3)));   // not even a record header
    EXPECT_FALSE(pc.feed(rec.substr(3, 20)));  // header says more is coming
    EXPECT_FALSE(pc.feed(rec.substr(23, rec.size() - 24)));
    // The last record byte arrives with extra bytes, which held keeps after the record, so only
    // the first rec.size() bytes are compared.
    EXPECT_TRUE(pc.feed(rec.substr(rec.size() - 1) + "trailing"));
    EXPECT_EQ(pc.held().substr(0, rec.size()), rec);
    const auto& fp = pc.fingerprints();
    EXPECT_EQ(fp.Family, "ja4");
    EXPECT_EQ(fp.Confidence, 100);
    // Only the lengths are checked: 36 characters for the JA4 text and 32 for the JA3 hash.
    EXPECT_EQ(fp.JA4.size(), 36u);
    EXPECT_EQ(fp.JA3.size(), 32u);
    // The same bytes in one piece give the same fingerprints.
    PreambleCollector whole(4096, true);
    EXPECT_TRUE(whole.feed(rec));
    // Fingerprints must not depend on how the bytes were split into pieces.
    EXPECT_EQ(whole.fingerprints(), fp);
}

TEST(Preamble, NoFingerprintWhenRecordCannotBeUsed) {
    const std::string big = test::clientHelloRecord(300);
    // The padded record announces more than the 200-byte limit, so the collector finishes after
    // 100 bytes and gives no fingerprints.
    PreambleCollector small(200, true);  // record longer than the byte limit
    EXPECT_TRUE(small.feed(big.substr(0, 100)));
    EXPECT_EQ(small.fingerprints(), tlsFingerprints{});

    PreambleCollector notTLS(4096, true);
    // Bytes that do not start a TLS handshake end collection at once and yield only a printable
    // sample.
    EXPECT_TRUE(notTLS.feed("SSH-2.0-client\r\n"));
    EXPECT_EQ(notTLS.fingerprints(), tlsFingerprints{});
    EXPECT_EQ(notTLS.sample(), "SSH-2.0-client");

    PreambleCollector capped(8, true);  // held bytes never exceed the limit
    // 23 bytes fed to an 8-byte collector leave exactly 8 held bytes.
    EXPECT_TRUE(capped.feed(std::string(3, '\x16') + std::string(20, 'x')));
    EXPECT_EQ(capped.held().size(), 8u);
}

TEST(Preamble, SampleIsPrintableAndBounded) {
    PreambleCollector pc(4096, false);
    // Control bytes become dots and a tab becomes a space; the 506 input bytes are cut to a
    // 200-character sample.
    pc.feed(std::string("\x01\x02" "ab\tc", 6) + std::string(500, 'z'));
    EXPECT_EQ(pc.sample().substr(0, 6), "..ab c");
    EXPECT_EQ(pc.sample().size(), 200u);
}

TEST(TrapEvent, FieldsOfATouch) {
    ManualClock clock(TimePoint(seconds(1'700'000'000)));
    // trapPeerHost strips the IPv4-mapped IPv6 prefix, while a plain IPv6 address passes
    // unchanged, as checked below.
    TrapTouch t{trapPeerHost("::ffff:198.51.100.7"), "22", "tcp", "ssh connect", {}};
    const Event ev = buildTrapEvent(t, "192.0.2.1", clock);
    EXPECT_EQ(ev.attacker, "198.51.100.7");
    EXPECT_EQ(ev.target_ip, "192.0.2.1");
    EXPECT_EQ(ev.target, "22");
    EXPECT_EQ(ev.service, "tcp");
    EXPECT_EQ(ev.type, "TRAP");
    EXPECT_EQ(ev.interface, "trap");
    EXPECT_EQ(ev.node, "");
    EXPECT_EQ(ev.payload, "ssh connect");
    // The entropy of the payload text only has to exceed 2.0; a touch without fingerprints gives
    // confidence 0.
    EXPECT_GT(ev.entropy, 2.0);
    EXPECT_EQ(ev.tls_fingerprint_confidence, 0);
    // The fixed ManualClock makes the timestamp text deterministic; only its year prefix is
    // checked.
    EXPECT_EQ(ev.timestamp.substr(0, 4), "2023");
    EXPECT_EQ(trapPeerHost("2001:db8::7"), "2001:db8::7");
}

}  // namespace
}  // namespace vg
