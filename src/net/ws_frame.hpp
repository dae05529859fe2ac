// WebSocket framing (RFC 6455, no extensions) for the server side: frames to clients are
// written unmasked and whole; frames from clients must be masked and are checked here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vg::net::ws {

enum Opcode : uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

// Close status codes the server sends.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseTooBig = 1009;

// Bytes one final, unmasked frame with this payload takes on the wire.
size_t frameSize(size_t payloadSize);
// Appends such a frame to out.
void appendFrame(std::string& out, Opcode opcode, std::string_view payload);
// The payload of a close frame carrying code.
std::string closePayload(uint16_t code);

struct ParsedFrame {
    enum Status { NeedMore, Frame, Fail };
    Status status = NeedMore;
    size_t consumed = 0;     // bytes of input the frame took (Frame only)
    uint8_t opcode = 0;
    bool fin = false;
    std::string payload;     // unmasked; filled for control frames only, data is discarded
    uint16_t failCode = 0;   // the close code to answer a Fail with
};

// Reads client frames from the front of a byte stream. Data messages (text, binary and their
// continuations) are checked for order and size and then dropped; control frames come back
// with their payload.
class FrameReader {
public:
    explicit FrameReader(size_t maxMessage) : maxMessage_(maxMessage) {}
    // Looks at the front of data. NeedMore until one whole frame is there; Fail on a protocol
    // violation or a message longer than maxMessage (decided from the header, before the
    // payload arrives, so a reader never buffers more than one allowed frame).
    ParsedFrame next(std::string_view data);

private:
    size_t maxMessage_;
    bool inMessage_ = false;   // a fragmented data message has begun
    uint64_t messageSize_ = 0;
};

}  // namespace vg::net::ws
