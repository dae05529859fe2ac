// Server-side WebSocket framing: the frames the server writes, and its checks of client frames.
#include <gtest/gtest.h>

#include "net/ws_frame.hpp"

namespace ws = vg::net::ws;

namespace {

// A client frame: masked with a fixed key unless told otherwise.
std::string clientFrame(uint8_t first, std::string_view payload, bool masked = true, int forceLenBytes = 0) {
    // The first byte is passed raw, so tests can set FIN, the reserved bits and the opcode freely.
    std::string f(1, static_cast<char>(first));
    const uint64_t n = payload.size();
    const char m = masked ? static_cast<char>(0x80) : 0;
    // A forceLenBytes of 2 or 8 picks a wider length form than needed. For example, 200 bytes with
    // 8 gives 0xFF (mask bit | 127) followed by eight bytes ending 0x00 0xC8.
    if (n < 126 && forceLenBytes == 0) {
        f.push_back(static_cast<char>(m | n));
    } else if (n <= 0xFFFF && forceLenBytes != 8) {
        f.push_back(static_cast<char>(m | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(static_cast<char>(m | 127));
        for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xFF));
    }
    const char key[4] = {0x0a, 0x1b, 0x2c, 0x3d};
    if (masked) f.append(key, 4);
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ (masked ? key[i % 4] : 0)));
    return f;
}

// The cases sit on the length boundaries: 125 is the last 7-bit length, 126 and 65535 bound the
// 16-bit form, and 65536 is the first 64-bit one. The "prefix" shows appendFrame appends after
// existing content.
TEST(WsFrame, ServerFramesUseTheShortestLengthForm) {
    struct Case {
        size_t size;
        std::string header;
    } cases[] = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& c : cases) {
        std::string out = "prefix";
        const std::string payload(c.size, 'x');
        ws::appendFrame(out, ws::Text, payload);
        EXPECT_EQ(out.size(), 6 + ws::frameSize(c.size)) << c.size;
        EXPECT_EQ(out.substr(6, c.header.size()), c.header) << c.size;
        EXPECT_EQ(out.substr(6 + c.header.size()), payload) << c.size;
    }
    // A close payload is the code in two big-endian bytes: 1002 is 0x03EA.
    EXPECT_EQ(ws::closePayload(1002), std::string("\x03\xea"));
}

TEST(WsFrame, ReaderWaitsForWholeFramesAndUnmasksControlPayloads) {
    const std::string ping = clientFrame(0x89, "are you there");
    const std::string text = clientFrame(0x81, std::string(300, 't'));
    const std::string both = ping + text;
    ws::FrameReader r(1024);
    // Every prefix shorter than the ping gives NeedMore. consumed then shows the reader stops at
    // the frame boundary even though the text frame follows.
    for (size_t n = 0; n < ping.size(); ++n) EXPECT_EQ(r.next(std::string_view(both).substr(0, n)).status, ws::ParsedFrame::NeedMore) << n;
    auto f = r.next(both);
    ASSERT_EQ(f.status, ws::ParsedFrame::Frame);
    EXPECT_EQ(f.opcode, ws::Ping);
    EXPECT_EQ(f.payload, "are you there");
    EXPECT_EQ(f.consumed, ping.size());
    std::string_view rest = std::string_view(both).substr(f.consumed);
    EXPECT_EQ(r.next(rest.substr(0, rest.size() - 1)).status, ws::ParsedFrame::NeedMore);
    auto t = r.next(rest);
    ASSERT_EQ(t.status, ws::ParsedFrame::Frame);
    EXPECT_EQ(t.opcode, ws::Text);
    // The 300-byte text frame uses the 16-bit length form, and its payload comes back empty, since
    // only control payloads are returned.
    EXPECT_TRUE(t.payload.empty()) << "data is dropped, not copied";
    EXPECT_EQ(t.consumed, text.size());
}

TEST(WsFrame, FragmentedMessagesAllowInterleavedControlFrames) {
    ws::FrameReader r(100);
    const std::string frames[] = {clientFrame(0x01, std::string(40, 'a')), clientFrame(0x89, "p"),
                                  clientFrame(0x00, std::string(40, 'b')), clientFrame(0x80, std::string(20, 'c'))};
    // With a limit of 100, the fragments total 40 + 40 + 20 = 100 and are accepted. The ping
    // between them neither counts toward the limit nor ends the message.
    for (const auto& f : frames) EXPECT_EQ(r.next(f).status, ws::ParsedFrame::Frame);
    // The message ended, so a new one may begin.
    EXPECT_EQ(r.next(clientFrame(0x82, "next")).status, ws::ParsedFrame::Frame);
}

TEST(WsFrame, ReaderRefusesProtocolViolations) {
    struct Case {
        const char* name;
        std::vector<std::string> frames;  // all but the last are accepted
        uint16_t code;
    } cases[] = {
        {"unmasked", {clientFrame(0x81, "hi", false)}, ws::kCloseProtocolError},
        {"reserved bit", {clientFrame(0xC1, "hi")}, ws::kCloseProtocolError},
        {"unknown data opcode", {clientFrame(0x83, "hi")}, ws::kCloseProtocolError},
        {"unknown control opcode", {clientFrame(0x8B, "")}, ws::kCloseProtocolError},
        {"fragmented ping", {clientFrame(0x09, "p")}, ws::kCloseProtocolError},
        {"ping over 125 bytes", {clientFrame(0x89, std::string(126, 'p'))}, ws::kCloseProtocolError},
        {"continuation first", {clientFrame(0x80, "x")}, ws::kCloseProtocolError},
        {"new message inside a fragmented one", {clientFrame(0x01, "x"), clientFrame(0x81, "y")}, ws::kCloseProtocolError},
        {"close with one byte", {clientFrame(0x88, "\x03")}, ws::kCloseProtocolError},
        {"close code 1005", {clientFrame(0x88, "\x03\xed")}, ws::kCloseProtocolError},
        {"message over the limit", {clientFrame(0x81, std::string(101, 'x'))}, ws::kCloseTooBig},
        {"fragments over the limit", {clientFrame(0x01, std::string(60, 'x')), clientFrame(0x80, std::string(41, 'x'))}, ws::kCloseTooBig},
        {"64-bit length with the top bit", {std::string("\x81\xff\x80\x00\x00\x00\x00\x00\x00\x01", 10) + "keyk"}, ws::kCloseProtocolError},
    };
    for (const auto& c : cases) {
        // Each case uses a fresh reader with a 100-byte limit. The fragment case totals 60 + 41 =
        // 101.
        ws::FrameReader r(100);
        for (size_t i = 0; i + 1 < c.frames.size(); ++i) ASSERT_EQ(r.next(c.frames[i]).status, ws::ParsedFrame::Frame) << c.name;
        // Decided from the header alone: the payload need not have arrived.
        const std::string& last = c.frames.back();
        // At most 14 bytes are given, the largest header (2 + 8 length + 4 mask), so each verdict
        // must come from the header alone.
        auto f = r.next(std::string_view(last).substr(0, std::min<size_t>(last.size(), 14)));
        EXPECT_EQ(f.status, ws::ParsedFrame::Fail) << c.name;
        EXPECT_EQ(f.failCode, c.code) << c.name;
    }
    // A too-long message is refused even when its length uses a wider form than needed.
    ws::FrameReader r(100);
    // The message is 200 bytes in the 64-bit form, and only its 14-byte header is passed.
    EXPECT_EQ(r.next(clientFrame(0x81, std::string(200, 'x'), true, 8).substr(0, 14)).failCode, ws::kCloseTooBig);
}

}  // namespace
